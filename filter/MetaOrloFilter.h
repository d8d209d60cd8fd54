// The Orlo Metadata filter: an in-place transform that passes 8- and 16-bit PCM through
// unchanged while a PreAnalyser measures it, and the plug-in interfaces that drive it.
#pragma once

#include <windows.h>

#include "MetaDataAcquirer.h"
#include "transip.h"

class PreAnalyser;
struct IMediaDatabase;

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

    // Closes and releases the database, deletes the engine. After a successful commit and at
    // destruction, on the host's thread.
    void ReleaseResources();

private:
    MetaOrloFilter(LPUNKNOWN pUnk, HRESULT* phr);
    ~MetaOrloFilter() override;

    // Acquire's body, inside its exception boundary.
    LONG CommitRun();

    friend struct MetaOrloFilterProbe;  // white-box access for the tests

    // Guards m_pPreAnalyser and every call into it, so that Acquire waits for one Feed at most,
    // never for a delivery downstream. Taken after the filter and receive locks, and never held
    // across a call to a neighbour or the database.
    CCritSec m_csEngine;
    PreAnalyser* m_pPreAnalyser;
    WCHAR m_szTrackKey[260];
    LONG m_nDuration;
    IMediaDatabase* m_pDatabase;
    LONG m_nSampleRate;
    LONG m_nBitsPerSample;
    LONG m_nChannels;
};
