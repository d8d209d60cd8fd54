// The Orlo Metadata filter: an in-place transform that passes 8- and 16-bit PCM through
// unchanged while a PreAnalyser measures it, and the plug-in interfaces that drive it.
#pragma once

#include <windows.h>

#include "BlockCarry.h"
#include "MediaDatabase.h"
#include "MetaDataAcquirer.h"
#include "PreAnalyser.h"
#include "transip.h"

// After the DirectShow headers, as transfrm.h explains.
#include <memory>

class MetaOrloFilter : public CTransInPlaceFilter, public IMetaDataAcquirer, public IMetaDataAcquirerInfo {
public:
    // Create function of the module's factory template.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMetaDataAcquirer (AcquirerMethods.cpp)
    LONG STDMETHODCALLTYPE SetProperty(LONG kind, void* value) override;
    LONG STDMETHODCALLTYPE GetType(LONG* type) override;
    LONG STDMETHODCALLTYPE Acquire() override;

    // IMetaDataAcquirerInfo (AcquirerMethods.cpp)
    LONG STDMETHODCALLTYPE GetInfoString(LONG kind, LPWSTR buffer, ULONG* length) override;

    // CTransformFilter / CTransInPlaceFilter
    HRESULT CheckInputType(const CMediaType* pmt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT UndoStartStreaming() override;
    using CTransInPlaceFilter::Transform;
    HRESULT Transform(IMediaSample* pSample) override;
    // Where the stream breaks off or ends, a partly gathered block is dropped; then passed on.
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // Closes and releases the database, deletes the engine. After a successful commit and at
    // destruction, on the host's thread.
    void ReleaseResources();

private:
    MetaOrloFilter(LPUNKNOWN pUnk, HRESULT* phr);
    ~MetaOrloFilter() override;

    // Acquire's body, inside its exception boundary.
    LONG CommitRun();
    // Forgets a partly gathered block, under the engine lock.
    void DropCarry();

    friend struct MetaOrloFilterProbe;  // white-box access for the tests

    // Guards m_pPreAnalyser, m_carry and every call into them, so that Acquire waits for one
    // Feed at most, never for a delivery downstream. Taken after the filter and receive locks,
    // and never held across a call to a neighbour or the database.
    CCritSec m_csEngine;
    std::unique_ptr<PreAnalyser> m_pPreAnalyser;
    WCHAR m_szTrackKey[260];
    LONG m_nDuration;
    ComPtr<IMediaDatabase> m_pDatabase;
    LONG m_nSampleRate;
    LONG m_nBitsPerSample;
    LONG m_nChannels;
    // Buffers shorter than one block, gathered into whole blocks for the engine.
    BlockCarry m_carry;
};
