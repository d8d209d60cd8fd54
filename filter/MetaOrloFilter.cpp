// The Orlo Metadata filter: format capture, the engine's run lifecycle and sample feeding.
#include "MetaOrloFilter.h"

#include <new>

#include <mmreg.h>
#include <uuids.h>

#include "MediaDatabase.h"
#include "PreAnalyser.h"

MetaOrloFilter::MetaOrloFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CTransInPlaceFilter(nullptr, pUnk, CLSID_OrloMetadata, phr, true),
      m_pPreAnalyser(new (std::nothrow) PreAnalyser()), m_szTrackKey{}, m_nDuration(0), m_pDatabase(nullptr),
      m_nSampleRate(0), m_nBitsPerSample(0), m_nChannels(0)
{
}

MetaOrloFilter::~MetaOrloFilter() { ReleaseResources(); }

CUnknown* WINAPI MetaOrloFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    // The base constructors report through *phr; the class factory always passes one.
    HRESULT hrLocal = S_OK;
    if (!phr)
        phr = &hrLocal;
    MetaOrloFilter* pFilter = nullptr;
    const HRESULT hrNew = ComBoundary([&] {
        pFilter = new (std::nothrow) MetaOrloFilter(pUnk, phr);
        return S_OK;
    });
    if (FAILED(hrNew) || !pFilter) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    return static_cast<CTransInPlaceFilter*>(pFilter);
}

STDMETHODIMP MetaOrloFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    if (riid == IID_IMetaDataAcquirer)
        return GetInterface(static_cast<IMetaDataAcquirer*>(this), ppv);
    if (riid == IID_IMetaDataAcquirerInfo)
        return GetInterface(static_cast<IMetaDataAcquirerInfo*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
}

// The WAVEFORMATEX of a type, or null when the block is missing or too short to read.
static const WAVEFORMATEX* WaveFormat(const CMediaType* pmt)
{
    if (pmt->FormatLength() < sizeof(WAVEFORMATEX) || !pmt->Format())
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEX*>(pmt->Format());
}

HRESULT MetaOrloFilter::CheckInputType(const CMediaType* pmt)
{
    CHECK_POINTER(pmt);
    if (*pmt->Type() != MEDIATYPE_Audio)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (*pmt->FormatType() != FORMAT_WaveFormatEx)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const WAVEFORMATEX* pwfx = WaveFormat(pmt);
    if (!pwfx)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (pwfx->wFormatTag != WAVE_FORMAT_PCM)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (pwfx->wBitsPerSample != 8 && pwfx->wBitsPerSample != 16)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT MetaOrloFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    CHECK_POINTER(pmt);
    // The last type set, on whichever pin, gives the stream's format.
    if (const WAVEFORMATEX* pwfx = WaveFormat(pmt)) {
        m_nSampleRate = static_cast<LONG>(pwfx->nSamplesPerSec);
        m_nBitsPerSample = pwfx->wBitsPerSample;
        m_nChannels = pwfx->nChannels;
    }
    RETURN_IF_FAILED(CTransInPlaceFilter::SetMediaType(direction, pmt));

    if (!m_pInput->IsConnected() || !m_pOutput->IsConnected())
        return S_OK;

    // An output type other than the input's can only be passed through after the
    // upstream side has been connected again with it.
    if (direction == PINDIR_OUTPUT && *pmt != m_pInput->CurrentMediaType())
        ReconnectPin(m_pInput, nullptr);
    return S_OK;
}

HRESULT MetaOrloFilter::StartStreaming()
{
    // Runs under the filter and receive locks: no sample is being fed now.
    delete m_pPreAnalyser;
    m_pPreAnalyser = new (std::nothrow) PreAnalyser();
    // An engine that refuses its configuration stays idle and measures nothing.
    if (m_pPreAnalyser)
        m_pPreAnalyser->Configure(m_nSampleRate, m_nChannels, m_nBitsPerSample, m_nDuration);
    return CTransInPlaceFilter::StartStreaming();
}

HRESULT MetaOrloFilter::StopStreaming()
{
    // The host gives the duration again before every run; the measurements stay for Acquire.
    m_nDuration = 0;
    return CTransInPlaceFilter::StopStreaming();
}

HRESULT MetaOrloFilter::Transform(IMediaSample* pSample)
{
    // The stream never fails because of us: every sample goes on, measured or not.
    const long cbData = pSample->GetActualDataLength();
    if (cbData <= 0)
        return S_OK;
    BYTE* pbData = nullptr;
    if (pSample->GetPointer(&pbData) != S_OK || !pbData)
        return S_OK;
    if (!m_pPreAnalyser)
        return S_OK;
    m_pPreAnalyser->Feed(pbData, static_cast<int32_t>(cbData));
    return S_OK;
}

void MetaOrloFilter::ReleaseResources()
{
    if (m_pDatabase) {
        m_pDatabase->Close();
        m_pDatabase->Release();
        m_pDatabase = nullptr;
    }
    delete m_pPreAnalyser;
    m_pPreAnalyser = nullptr;
}
