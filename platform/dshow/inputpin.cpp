// CBaseInputPin: IMemInputPin, the allocator upstream notified, and the streaming checks.
#include "amfilter.h"

#include <cstring>

// Starts neither active nor flushing, so CheckStreaming refuses samples until Active has run.
CBaseInputPin::CBaseInputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                             LPCWSTR pId)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT, pId), m_bReadOnly(FALSE), m_bFlushing(FALSE),
      m_bActive(FALSE), m_SampleProps()
{
}

CBaseInputPin::~CBaseInputPin() = default;

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    if (riid == IID_IMemInputPin)
        return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator)
{
    CHECK_POINTER(ppAllocator);
    *ppAllocator = nullptr;
    CAutoLock lock(m_pLock);
    // Created on first request and then kept, so repeated calls return the same allocator until
    // NotifyAllocator replaces it or BreakConnect drops it.
    if (!m_pAllocator) {
        RETURN_IF_FAILED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                          m_pAllocator.ReleaseAndGetVoidAddressOf()));
    }
    return GetInterface(m_pAllocator.Get(), reinterpret_cast<void**>(ppAllocator));
}

// The allocator named here takes the place of one made by GetAllocator, and is the one Inactive
// later decommits.
STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    CHECK_POINTER(pAllocator);
    CAutoLock lock(m_pLock);
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/) { return E_NOTIMPL; }

// The gate for both Receive and EndOfStream. The order decides the answer: a pin that is inactive
// and also flushing reports VFW_E_WRONG_STATE, not S_FALSE. Since S_FALSE passes SUCCEEDED,
// callers must compare with S_OK.
HRESULT CBaseInputPin::CheckStreaming()
{
    if (!IsConnected())
        return VFW_E_NOT_CONNECTED;
    if (IsStopped() || !m_bActive)
        return VFW_E_WRONG_STATE;
    if (m_bFlushing)
        return S_FALSE;
    return S_OK;
}

// Checks the sample and fills m_SampleProps, but does nothing with the data. After S_OK the
// properties describe this sample, until the next call overwrites them.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample)
{
    CHECK_POINTER(pSample);
    return ComBoundary([&] {
        HRESULT hr = CheckStreaming();
        if (hr != S_OK)
            return hr;

        ComPtr<IMediaSample2> pSample2;
        if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, pSample2.ReleaseAndGetVoidAddressOf())) && pSample2) {
            RETURN_IF_FAILED(pSample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps)));
        } else {
            // An IMediaSample alone: gather the same properties one by one.
            AM_SAMPLE2_PROPERTIES& p = m_SampleProps;
            // The flags below are added with OR, and the member still holds the previous sample's
            // values, so it must be cleared first.
            std::memset(&p, 0, sizeof(p));
            p.cbData = sizeof(p);
            p.dwStreamId = AM_STREAM_MEDIA;
            // These queries answer no with S_FALSE, which SUCCEEDED would take for yes; hence the
            // comparison with S_OK.
            if (pSample->IsDiscontinuity() == S_OK)
                p.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
            if (pSample->IsPreroll() == S_OK)
                p.dwSampleFlags |= AM_SAMPLE_PREROLL;
            if (pSample->IsSyncPoint() == S_OK)
                p.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
            // A start without a stop comes back as VFW_S_NO_STOP_TIME, a success code, and sets
            // only AM_SAMPLE_TIMEVALID. Both times set both flags; a failure sets neither.
            const HRESULT hrTime = pSample->GetTime(&p.tStart, &p.tStop);
            if (SUCCEEDED(hrTime)) {
                p.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
                if (hrTime != VFW_S_NO_STOP_TIME)
                    p.dwSampleFlags |= AM_SAMPLE_STOPVALID;
            }
            AM_MEDIA_TYPE* pmt = nullptr;
            if (pSample->GetMediaType(&pmt) == S_OK && pmt) {
                p.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
                HRESULT hrType = S_OK;
                // GetMediaType gives the caller a copy to free. mt makes its own deep copy, so pmt
                // can be freed at once, before any return. p.pMediaType stays null, as the memset
                // left it.
                CMediaType mt(*pmt, &hrType);
                DeleteMediaType(pmt);
                if (FAILED(hrType) || CheckMediaType(&mt) != S_OK)
                    return VFW_E_INVALIDMEDIATYPE;
            }
            pSample->GetPointer(&p.pbBuffer);
            p.cbBuffer = pSample->GetSize();
            p.lActual = pSample->GetActualDataLength();
            // The type, if there was one, has been checked already, so the test below serves only
            // the IMediaSample2 path.
            return S_OK;
        }

        // A type carried on the sample must be one this pin would accept.
        if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) && m_SampleProps.pMediaType) {
            // The constructor writes hrType only on failure, so it must start as S_OK.
            HRESULT hrType = S_OK;
            CMediaType mt(*m_SampleProps.pMediaType, &hrType);
            if (FAILED(hrType) || CheckMediaType(&mt) != S_OK)
                return VFW_E_INVALIDMEDIATYPE;
        }
        return S_OK;
    });
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed)
{
    CHECK_POINTER(nSamplesProcessed);
    *nSamplesProcessed = 0;
    CHECK_POINTER(pSamples);
    HRESULT hr = S_OK;
    // Stops at the first result other than S_OK and returns it; the count covers only the samples
    // accepted before it. If the second of three gives S_FALSE, the count is 1 and the result
    // S_FALSE. With nSamples at 0 the result is S_OK.
    for (long i = 0; i < nSamples; i++) {
        hr = Receive(pSamples[i]);
        if (hr != S_OK)
            break;
        (*nSamplesProcessed)++;
    }
    return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

// Reports S_FALSE during a flush and an error when the pin is unconnected or inactive, by the same
// rules as for samples.
STDMETHODIMP CBaseInputPin::EndOfStream() { return CheckStreaming(); }

// Only the flag changes, without taking m_pLock. Receive and EndOfStream then answer S_FALSE until
// EndFlush or Inactive clears it.
STDMETHODIMP CBaseInputPin::BeginFlush()
{
    m_bFlushing = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush()
{
    m_bFlushing = FALSE;
    return S_OK;
}

HRESULT CBaseInputPin::Active()
{
    m_bActive = TRUE;
    return CBasePin::Active();
}

HRESULT CBaseInputPin::Inactive()
{
    // From here on samples are refused; a decommit also wakes an upstream thread waiting for a buffer.
    // A flush never ended ends here, or the next run would refuse every sample and its end of stream.
    m_bActive = FALSE;
    m_bFlushing = FALSE;
    if (m_pAllocator)
        m_pAllocator->Decommit();
    return CBasePin::Inactive();
}

HRESULT CBaseInputPin::BreakConnect()
{
    // Dropped so that the next connection does not inherit this one's allocator; GetAllocator will
    // create a new one when asked.
    m_pAllocator.Reset();
    m_bReadOnly = FALSE;
    return CBasePin::BreakConnect();
}
