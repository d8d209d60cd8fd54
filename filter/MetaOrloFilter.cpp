// The Orlo Metadata filter: format capture, the engine's run lifecycle and sample feeding.
#include "MetaOrloFilter.h"

#include <new>
#include <utility>

#include <mmreg.h>
#include <uuids.h>

MetaOrloFilter::MetaOrloFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CTransInPlaceFilter(nullptr, pUnk, CLSID_OrloMetadata, phr, true),
      m_pPreAnalyser(new (std::nothrow) PreAnalyser()), m_szTrackKey{}, m_nDuration(0), m_nSampleRate(0),
      m_nBitsPerSample(0), m_nChannels(0)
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

static_assert(sizeof(PCMWAVEFORMAT) == 16, "the PCM fields end at byte 16");

// The PCM fields of a type's format block, or null when the block is missing or too short to
// hold them. Every field read here ends at byte 16: the 16-byte PCM layout, without cbSize, is
// as valid as a WAVEFORMATEX.
static const PCMWAVEFORMAT* PcmFields(const CMediaType* pmt)
{
    if (pmt->FormatLength() < sizeof(PCMWAVEFORMAT) || !pmt->Format())
        return nullptr;
    return reinterpret_cast<const PCMWAVEFORMAT*>(pmt->Format());
}

HRESULT MetaOrloFilter::CheckInputType(const CMediaType* pmt)
{
    CHECK_POINTER(pmt);
    if (*pmt->Type() != MEDIATYPE_Audio)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (*pmt->FormatType() != FORMAT_WaveFormatEx)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const PCMWAVEFORMAT* pPcm = PcmFields(pmt);
    if (!pPcm)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (pPcm->wf.wFormatTag != WAVE_FORMAT_PCM)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (pPcm->wBitsPerSample != 8 && pPcm->wBitsPerSample != 16)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT MetaOrloFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    CHECK_POINTER(pmt);
    // The last type set, on whichever pin, gives the stream's format.
    if (const PCMWAVEFORMAT* pPcm = PcmFields(pmt)) {
        m_nSampleRate = static_cast<LONG>(pPcm->wf.nSamplesPerSec);
        m_nBitsPerSample = pPcm->wBitsPerSample;
        m_nChannels = pPcm->wf.nChannels;
    }
    RETURN_IF_FAILED(CTransInPlaceFilter::SetMediaType(direction, pmt));

    if (!m_pInput->IsConnected() || !m_pOutput->IsConnected())
        return S_OK;

    // An output type other than the input's can only be passed through after the
    // upstream side has been connected again with it: the graph's Reconnect (no type given).
    if (direction == PINDIR_OUTPUT && *pmt != m_pInput->CurrentMediaType())
        ReconnectPin(m_pInput.get(), nullptr);
    return S_OK;
}

HRESULT MetaOrloFilter::StartStreaming()
{
    // Runs under the filter and receive locks: no sample is being fed now. The new engine is
    // configured before it is shared, so the engine lock covers the swap alone.
    std::unique_ptr<PreAnalyser> pEngine(new (std::nothrow) PreAnalyser());
    // An engine that refuses its configuration stays idle and measures nothing.
    if (pEngine)
        pEngine->Configure(m_nSampleRate, m_nChannels, m_nBitsPerSample, m_nDuration);
    {
        CAutoLock lock(&m_csEngine);
        std::swap(pEngine, m_pPreAnalyser);
        m_carry.Start(m_nChannels, m_nBitsPerSample);
    }
    pEngine.reset();
    return CTransInPlaceFilter::StartStreaming();
}

HRESULT MetaOrloFilter::StopStreaming()
{
    // The host gives the duration again before every run; the measurements stay for Acquire.
    m_nDuration = 0;
    DropCarry();
    return CTransInPlaceFilter::StopStreaming();
}

HRESULT MetaOrloFilter::UndoStartStreaming()
{
    // The pause failed, so the graph never ran: the host's duration stays for the retried pause.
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
    CAutoLock lock(&m_csEngine);
    if (!m_pPreAnalyser)
        return S_OK;
    // A buffer of a block or more goes to the engine as it is; shorter ones are gathered.
    m_carry.Feed(*m_pPreAnalyser, pbData, static_cast<int32_t>(cbData));
    return S_OK;
}

void MetaOrloFilter::DropCarry()
{
    CAutoLock lock(&m_csEngine);
    m_carry.Drop();
}

HRESULT MetaOrloFilter::EndOfStream()
{
    DropCarry();
    return CTransInPlaceFilter::EndOfStream();
}

HRESULT MetaOrloFilter::BeginFlush()
{
    DropCarry();
    return CTransInPlaceFilter::BeginFlush();
}

HRESULT MetaOrloFilter::EndFlush()
{
    // Again here: a Receive already under way at BeginFlush may have gathered after the drop.
    DropCarry();
    return CTransInPlaceFilter::EndFlush();
}

HRESULT MetaOrloFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    DropCarry();
    return CTransInPlaceFilter::NewSegment(tStart, tStop, dRate);
}

void MetaOrloFilter::ReleaseResources()
{
    if (m_pDatabase) {
        m_pDatabase->Close();
        m_pDatabase.Reset();
    }
    std::unique_ptr<PreAnalyser> pEngine;
    {
        CAutoLock lock(&m_csEngine);
        std::swap(pEngine, m_pPreAnalyser);
    }
}
