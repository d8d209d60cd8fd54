// Shared fixtures of the filter tests: white-box access to the filter's state and what its
// engine measures (generated WAV files and Wine's graph come from the Windows test support).
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "MetaOrloFilter.h"
#include "PreAnalyser.h"
#include "TestGraph.h"
#include "WavFiles.h"

struct MetaOrloFilterProbe {
    static PreAnalyser* Engine(MetaOrloFilter* f) { return f->m_pPreAnalyser; }
    static const WCHAR* TrackKey(MetaOrloFilter* f) { return f->m_szTrackKey; }
    static LONG Duration(MetaOrloFilter* f) { return f->m_nDuration; }
    static LONG SampleRate(MetaOrloFilter* f) { return f->m_nSampleRate; }
    static LONG BitsPerSample(MetaOrloFilter* f) { return f->m_nBitsPerSample; }
    static LONG Channels(MetaOrloFilter* f) { return f->m_nChannels; }
    static IPin* InputPin(MetaOrloFilter* f) { return f->m_pInput; }
    static IPin* OutputPin(MetaOrloFilter* f) { return f->m_pOutput; }
};

// A filter made through its create function, as the class factory makes it; owns one
// reference on the filter's non-delegating side.
class FilterRef {
public:
    explicit FilterRef(LPUNKNOWN pOuter = nullptr);
    ~FilterRef();
    FilterRef(const FilterRef&) = delete;
    FilterRef& operator=(const FilterRef&) = delete;

    MetaOrloFilter* operator->() const { return m_pFilter; }
    MetaOrloFilter* Get() const { return m_pFilter; }
    CUnknown* Inner() const { return m_pInner; }
    IBaseFilter* Base() const;  // no added reference
    HRESULT CreateResult() const { return m_hrCreate; }

private:
    CUnknown* m_pInner = nullptr;
    MetaOrloFilter* m_pFilter = nullptr;
    HRESULT m_hrCreate = E_FAIL;
};

// Initialises COM for one test and checks on the way out that every base-layer object of
// the test is gone again.
class ComTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    LONG m_cObjectsAtStart = 0;
};

// What a fresh engine measures from the same bytes, fed in the same buffers.
LevelProfile ReferenceProfile(const std::vector<std::vector<uint8_t>>& buffers, LONG rate, LONG channels, LONG bits,
                              LONG duration);
// Finishes the filter's engine and copies out its profile; fails the test if there is no engine.
LevelProfile FinishedProfile(MetaOrloFilter* pFilter, int32_t* pFinishResult = nullptr);
