// CTransformFilter and its pins: state changes, stream events and the copy transform.
#include "transfrm.h"

#include <cstring>

// ---- Input pin ----

CTransformInputPin::CTransformInputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                       LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName, L"In"),
      m_pTransformFilter(pTransformFilter)
{
}

STDMETHODIMP CTransformInputPin::EndOfStream()
{
    const HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    // In order with Receive: after the sample being received, before any that follows.
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    return ComBoundary([&] { return m_pTransformFilter->EndOfStream(); });
}

STDMETHODIMP CTransformInputPin::BeginFlush()
{
    if (!IsConnected())
        return VFW_E_NOT_CONNECTED;
    // Refuse samples first, then let downstream release a Receive that may be waiting.
    CBaseInputPin::BeginFlush();
    return ComBoundary([&] { return m_pTransformFilter->BeginFlush(); });
}

STDMETHODIMP CTransformInputPin::EndFlush()
{
    if (!IsConnected())
        return VFW_E_NOT_CONNECTED;
    // Upstream has stopped sending before it ends the flush: no Receive is in progress.
    const HRESULT hr = ComBoundary([&] { return m_pTransformFilter->EndFlush(); });
    CBaseInputPin::EndFlush();
    return hr;
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CBasePin::NewSegment(tStart, tStop, dRate);
    return ComBoundary([&] { return m_pTransformFilter->NewSegment(tStart, tStop, dRate); });
}

STDMETHODIMP CTransformInputPin::Receive(IMediaSample* pSample)
{
    CHECK_POINTER(pSample);
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    if (!m_pTransformFilter->m_pOutput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    return ComBoundary([&] { return m_pTransformFilter->Receive(pSample); });
}

STDMETHODIMP CTransformInputPin::ReceiveCanBlock()
{
    // Unconnected, Receive returns at once; connected, it may wait for an output buffer.
    return m_pTransformFilter->m_pOutput->IsConnected() ? S_OK : S_FALSE;
}

HRESULT CTransformInputPin::CheckConnect(IPin* pPin)
{
    RETURN_IF_FAILED(CBaseInputPin::CheckConnect(pPin));
    return m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
}

HRESULT CTransformInputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_INPUT);
    return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin)
{
    RETURN_IF_FAILED(CBaseInputPin::CompleteConnect(pReceivePin));
    return m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* pmt)
{
    HRESULT hr = m_pTransformFilter->CheckInputType(pmt);
    if (hr != S_OK)
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    CTransformOutputPin* pOutput = m_pTransformFilter->m_pOutput;
    if (pOutput && pOutput->IsConnected()) {
        hr = m_pTransformFilter->CheckTransform(pmt, &pOutput->CurrentMediaType());
        if (hr != S_OK)
            return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    }
    return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* pmt)
{
    RETURN_IF_FAILED(CBaseInputPin::SetMediaType(pmt));
    return m_pTransformFilter->SetMediaType(PINDIR_INPUT, pmt);
}

// ---- Output pin ----

CTransformOutputPin::CTransformOutputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                         LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName, L"Out"),
      m_pTransformFilter(pTransformFilter),
      m_pPosition(nullptr)
{
    m_pPosition = new (std::nothrow)
        CPosPassThru(L"Output pin seeking", static_cast<IPin*>(this), phr, pTransformFilter->m_pInput);
    if (!m_pPosition && phr)
        *phr = E_OUTOFMEMORY;
}

CTransformOutputPin::~CTransformOutputPin() { delete m_pPosition; }

STDMETHODIMP CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && m_pPosition)
        return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter* /*pSender*/, Quality q)
{
    return ComBoundary([&] {
        const HRESULT hr = m_pTransformFilter->AlterQuality(q);
        if (hr != S_FALSE)
            return hr;
        IBaseFilter* pSelf = static_cast<IBaseFilter*>(m_pTransformFilter);
        if (m_pQSink)
            return m_pQSink->Notify(pSelf, q);
        // Not ours to handle: the upstream output pin may be able to.
        IPin* pUpstream = m_pTransformFilter->m_pInput ? m_pTransformFilter->m_pInput->GetConnected() : nullptr;
        if (!pUpstream)
            return VFW_E_NOT_FOUND;
        ComPtr<IQualityControl> pQC;
        if (FAILED(pUpstream->QueryInterface(IID_IQualityControl, pQC.ReleaseAndGetVoidAddressOf())) || !pQC)
            return VFW_E_NOT_FOUND;
        return pQC->Notify(pSelf, q);
    });
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin)
{
    // The output's types come from the input's.
    if (!m_pTransformFilter->m_pInput->IsConnected())
        return E_UNEXPECTED;
    RETURN_IF_FAILED(CBaseOutputPin::CheckConnect(pPin));
    return m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
}

HRESULT CTransformOutputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
    return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin)
{
    RETURN_IF_FAILED(CBaseOutputPin::CompleteConnect(pReceivePin));
    return m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* pmt)
{
    CTransformInputPin* pInput = m_pTransformFilter->m_pInput;
    if (!pInput->IsConnected())
        return E_INVALIDARG;
    const HRESULT hr = m_pTransformFilter->CheckTransform(&pInput->CurrentMediaType(), pmt);
    if (hr != S_OK)
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* pmt)
{
    RETURN_IF_FAILED(CBaseOutputPin::SetMediaType(pmt));
    return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!m_pTransformFilter->m_pInput->IsConnected())
        return E_UNEXPECTED;
    return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}

// ---- Filter ----

CTransformFilter::CTransformFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid),
      m_bEOSDelivered(FALSE),
      m_bSampleSkipped(FALSE),
      m_bPinsCreated(false),
      m_pInput(nullptr),
      m_pOutput(nullptr)
{
}

CTransformFilter::~CTransformFilter()
{
    // The output's seeking refers to the input: output first.
    delete m_pOutput;
    delete m_pInput;
}

HRESULT CTransformFilter::Transform(IMediaSample* /*pIn*/, IMediaSample* /*pOut*/) { return E_UNEXPECTED; }

HRESULT CTransformFilter::CheckTransform(const CMediaType* /*mtIn*/, const CMediaType* /*mtOut*/) { return S_OK; }

HRESULT CTransformFilter::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop)
{
    CHECK_POINTER(pAllocator);
    CHECK_POINTER(pprop);
    ALLOCATOR_PROPERTIES want = *pprop;
    // Output buffers must hold whatever arrives in the input's.
    IMemAllocator* pInputAlloc = m_pInput ? m_pInput->PeekAllocator() : nullptr;
    ALLOCATOR_PROPERTIES in = {};
    if (pInputAlloc && SUCCEEDED(pInputAlloc->GetProperties(&in))) {
        if (in.cBuffers > want.cBuffers)
            want.cBuffers = in.cBuffers;
        if (in.cbBuffer > want.cbBuffer)
            want.cbBuffer = in.cbBuffer;
        if (in.cbAlign > want.cbAlign)
            want.cbAlign = in.cbAlign;
        if (in.cbPrefix > want.cbPrefix)
            want.cbPrefix = in.cbPrefix;
    }
    if (want.cBuffers < 1)
        want.cBuffers = 1;
    if (want.cbBuffer < 1)
        want.cbBuffer = 1;
    if (want.cbAlign < 1)
        want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    RETURN_IF_FAILED(pAllocator->SetProperties(&want, &actual));
    if (actual.cBuffers < want.cBuffers || actual.cbBuffer < want.cbBuffer)
        return E_FAIL;
    *pprop = actual;
    return S_OK;
}

HRESULT CTransformFilter::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/) { return E_UNEXPECTED; }

HRESULT CTransformFilter::StartStreaming() { return S_OK; }

HRESULT CTransformFilter::StopStreaming() { return S_OK; }

HRESULT CTransformFilter::AlterQuality(Quality /*q*/) { return S_FALSE; }

HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION /*direction*/, const CMediaType* /*pmt*/) { return S_OK; }

HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION /*dir*/, IPin* /*pPin*/) { return S_OK; }

HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION /*dir*/) { return S_OK; }

HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION /*direction*/, IPin* /*pReceivePin*/) { return S_OK; }

HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample)
{
    *ppOutSample = nullptr;
    const AM_SAMPLE2_PROPERTIES* const pProps = m_pInput->SampleProps();
    DWORD dwFlags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
    if (!(pProps->dwSampleFlags & AM_SAMPLE_SPLICEPOINT))
        dwFlags |= AM_GBF_NOTASYNCPOINT;
    REFERENCE_TIME tStart = pProps->tStart;
    REFERENCE_TIME tStop = pProps->tStop;
    const bool bStart = (pProps->dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
    const bool bStop = bStart && (pProps->dwSampleFlags & AM_SAMPLE_STOPVALID) != 0;
    IMediaSample* pOut = nullptr;
    RETURN_IF_FAILED(m_pOutput->GetDeliveryBuffer(&pOut, bStart ? &tStart : nullptr, bStop ? &tStop : nullptr, dwFlags));

    pOut->SetTime(bStart ? &tStart : nullptr, bStop ? &tStop : nullptr);
    pOut->SetSyncPoint((pProps->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) ? TRUE : FALSE);
    pOut->SetPreroll((pProps->dwSampleFlags & AM_SAMPLE_PREROLL) ? TRUE : FALSE);
    pOut->SetDiscontinuity((m_bSampleSkipped || (pProps->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY)) ? TRUE : FALSE);
    if (pProps->dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
        AM_MEDIA_TYPE* pmt = nullptr;
        if (pSample->GetMediaType(&pmt) == S_OK && pmt) {
            pOut->SetMediaType(pmt);
            DeleteMediaType(pmt);
        }
    }
    LONGLONG tMediaStart = 0;
    LONGLONG tMediaStop = 0;
    if (pSample->GetMediaTime(&tMediaStart, &tMediaStop) == S_OK)
        pOut->SetMediaTime(&tMediaStart, &tMediaStop);
    else
        pOut->SetMediaTime(nullptr, nullptr);
    *ppOutSample = pOut;
    return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* pSample)
{
    // Samples of another stream than the media stream are not ours to transform.
    if (m_pInput->SampleProps()->dwStreamId != AM_STREAM_MEDIA)
        return m_pOutput->Deliver(pSample);
    IMediaSample* pOut = nullptr;
    RETURN_IF_FAILED(InitializeOutputSample(pSample, &pOut));
    HRESULT hr = Transform(pSample, pOut);
    if (hr == S_OK) {
        m_bSampleSkipped = FALSE;
        hr = m_pOutput->Deliver(pOut);
    } else if (hr == S_FALSE) {
        // Dropped by the transform: not an error, and the next sample says so.
        m_bSampleSkipped = TRUE;
        hr = S_OK;
    }
    pOut->Release();
    return hr;
}

HRESULT CTransformFilter::EndOfStream() { return m_pOutput->DeliverEndOfStream(); }

HRESULT CTransformFilter::BeginFlush() { return m_pOutput->DeliverBeginFlush(); }

HRESULT CTransformFilter::EndFlush() { return m_pOutput->DeliverEndFlush(); }

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}

int CTransformFilter::GetPinCount() { return 2; }

CBasePin* CTransformFilter::GetPin(int n)
{
    if (!m_bPinsCreated) {
        CAutoLock lock(&m_csFilter);
        if (!m_bPinsCreated) {
            HRESULT hr = S_OK;
            m_pInput = new (std::nothrow) CTransformInputPin(L"Transform input", this, &hr, L"Input");
            if (m_pInput)
                m_pOutput = new (std::nothrow) CTransformOutputPin(L"Transform output", this, &hr, L"Output");
            if (!m_pInput || !m_pOutput || FAILED(hr)) {
                delete m_pOutput;
                delete m_pInput;
                m_pOutput = nullptr;
                m_pInput = nullptr;
                return nullptr;
            }
            m_bPinsCreated = true;
        }
    }
    if (n == 0)
        return m_pInput;
    if (n == 1)
        return m_pOutput;
    return nullptr;
}

STDMETHODIMP CTransformFilter::Stop()
{
    return ComBoundary([&] {
        CAutoLock lock(&m_csFilter);
        if (m_State == State_Stopped)
            return S_OK;
        m_bEOSDelivered = FALSE;
        if (!m_pInput || !m_pOutput || !m_pInput->IsConnected() || !m_pOutput->IsConnected())
            return CBaseFilter::Stop();

        // No new samples; then wake a Receive waiting for an output buffer, and wait it out.
        HRESULT hr = m_pInput->Inactive();
        if (IMemAllocator* pAlloc = m_pOutput->PeekAllocator())
            pAlloc->Decommit();
        {
            CAutoLock lockReceive(&m_csReceive);
            const HRESULT hrOut = m_pOutput->Inactive();
            if (SUCCEEDED(hr))
                hr = hrOut;
            const HRESULT hrStop = StopStreaming();
            if (SUCCEEDED(hr))
                hr = hrStop;
        }
        m_State = State_Stopped;
        return hr;
    });
}

STDMETHODIMP CTransformFilter::Pause()
{
    return ComBoundary([&] {
        CAutoLock lock(&m_csFilter);
        if (m_State == State_Paused)
            return S_OK;
        bool bStarted = false;
        if (!m_pInput || !m_pInput->IsConnected()) {
            // Nothing can ever arrive: let a connected downstream finish.
            if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
                m_pOutput->DeliverEndOfStream();
                m_bEOSDelivered = TRUE;
            }
        } else if (m_State == State_Stopped && m_pOutput->IsConnected()) {
            CAutoLock lockReceive(&m_csReceive);
            RETURN_IF_FAILED(StartStreaming());
            bStarted = true;
        }
        const HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr) && bStarted) {
            CAutoLock lockReceive(&m_csReceive);
            StopStreaming();
        }
        return hr;
    });
}
