// White-box access to the Orlo Metadata filter's state, for its tests and benchmarks.
#pragma once

#include "MetaOrloFilter.h"
#include "PreAnalyser.h"

struct MetaOrloFilterProbe {
    static PreAnalyser* Engine(MetaOrloFilter* f) { return f->m_pPreAnalyser.get(); }
    // Replaces the filter's engine; the filter owns the new one.
    static void GiveEngine(MetaOrloFilter* f, PreAnalyser* pEngine) { f->m_pPreAnalyser.reset(pEngine); }
    static IMediaDatabase* Database(MetaOrloFilter* f) { return f->m_pDatabase.Get(); }
    static CCritSec& ReceiveLock(MetaOrloFilter* f) { return f->m_csReceive; }
    static CCritSec& EngineLock(MetaOrloFilter* f) { return f->m_csEngine; }
    static const WCHAR* TrackKey(MetaOrloFilter* f) { return f->m_szTrackKey; }
    static LONG Duration(MetaOrloFilter* f) { return f->m_nDuration; }
    static LONG SampleRate(MetaOrloFilter* f) { return f->m_nSampleRate; }
    static LONG BitsPerSample(MetaOrloFilter* f) { return f->m_nBitsPerSample; }
    static LONG Channels(MetaOrloFilter* f) { return f->m_nChannels; }
    static IPin* InputPin(MetaOrloFilter* f) { return f->m_pInput.get(); }
    static IPin* OutputPin(MetaOrloFilter* f) { return f->m_pOutput.get(); }
    static IMemAllocator* InputAllocator(MetaOrloFilter* f) { return f->m_pInput->PeekAllocator(); }
    static IMemAllocator* OutputAllocator(MetaOrloFilter* f) { return f->m_pOutput->PeekAllocator(); }
    // Receive copies each sample into an output buffer exactly when this is true.
    static bool CopiesSamples(MetaOrloFilter* f) { return f->UsingDifferentAllocators(); }
};
