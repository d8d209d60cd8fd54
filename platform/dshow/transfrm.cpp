// CTransformFilter: state changes with the streaming hooks, stream events and the copy transform.
#include "transfrm.h"

// Turns each input sample into a new output sample and keeps both pins in step with the filter's
// state. Receive obtains an output buffer, copies the sample's properties to it, calls Transform
// and delivers the result; stream events go straight to the output pin. Pause starts streaming and
// Stop ends it, taking m_csFilter first and m_csReceive inside it. m_bSampleSkipped carries a
// dropped sample over to the next one, and m_bEOSDelivered limits the end of stream sent without
// an input to one per stop.
CTransformFilter::CTransformFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid), m_bEOSDelivered(FALSE), m_bSampleSkipped(FALSE),
      m_bPinsCreated(false)
{
}

CTransformFilter::~CTransformFilter() = default;

// A derived class that copies samples must override this; otherwise each media sample fails with
// E_UNEXPECTED.
HRESULT CTransformFilter::Transform(IMediaSample* /*pIn*/, IMediaSample* /*pOut*/) { return E_UNEXPECTED; }

HRESULT CTransformFilter::CheckTransform(const CMediaType* /*mtIn*/, const CMediaType* /*mtOut*/) { return S_OK; }

HRESULT CTransformFilter::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop)
{
    CHECK_POINTER(pAllocator);
    CHECK_POINTER(pprop);
    // Starts from the downstream pin's wishes and raises each field to the input allocator's value
    // where that is larger. With 1 buffer of 1000 bytes wanted and 3 of 4096 on the input, 3 of
    // 4096 are requested.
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
    // An unconnected input and a peer without wishes leave zeros, which would describe an
    // allocator with no usable buffer.
    if (want.cBuffers < 1)
        want.cBuffers = 1;
    if (want.cbBuffer < 1)
        want.cbBuffer = 1;
    if (want.cbAlign < 1)
        want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    RETURN_IF_FAILED(pAllocator->SetProperties(&want, &actual));
    // SetProperties may succeed with less than was asked for; too few or too small buffers count
    // as failure, and the negotiation can then try another allocator.
    if (actual.cBuffers < want.cBuffers || actual.cbBuffer < want.cbBuffer)
        return E_FAIL;
    *pprop = actual;
    return S_OK;
}

HRESULT CTransformFilter::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/) { return E_UNEXPECTED; }

// Called from Pause with both locks held, before the base class changes state; a failure keeps the
// filter from pausing.
HRESULT CTransformFilter::StartStreaming() { return S_OK; }

HRESULT CTransformFilter::StopStreaming() { return S_OK; }

// Called when streaming started but the pause then failed. Override it if undoing a start differs
// from a normal stop.
HRESULT CTransformFilter::UndoStartStreaming() { return StopStreaming(); }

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
    // The allocator's flag is the negative of the sample's: it is set when the input is not a
    // splice point.
    if (!(pProps->dwSampleFlags & AM_SAMPLE_SPLICEPOINT))
        dwFlags |= AM_GBF_NOTASYNCPOINT;
    REFERENCE_TIME tStart = pProps->tStart;
    REFERENCE_TIME tStop = pProps->tStop;
    const bool bStart = (pProps->dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
    // A stop time counts only together with a start time; a sample flagged with a stop alone is
    // passed on without times.
    const bool bStop = bStart && (pProps->dwSampleFlags & AM_SAMPLE_STOPVALID) != 0;
    ComPtr<IMediaSample> pOut;
    RETURN_IF_FAILED(m_pOutput->GetDeliveryBuffer(pOut.ReleaseAndGetAddressOf(), bStart ? &tStart : nullptr,
                                                  bStop ? &tStop : nullptr, dwFlags));

    // The times given to GetDeliveryBuffer are only a hint to the allocator, so they are set on
    // the sample itself here.
    pOut->SetTime(bStart ? &tStart : nullptr, bStop ? &tStop : nullptr);
    // These properties are written whether true or false, because a reused buffer may still carry
    // those of its last sample.
    pOut->SetSyncPoint((pProps->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) ? TRUE : FALSE);
    pOut->SetPreroll((pProps->dwSampleFlags & AM_SAMPLE_PREROLL) ? TRUE : FALSE);
    // A dropped sample leaves a gap downstream, so the next one is marked even if the input itself
    // was continuous.
    pOut->SetDiscontinuity((m_bSampleSkipped || (pProps->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY)) ? TRUE : FALSE);
    if (pProps->dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
        AM_MEDIA_TYPE* pmt = nullptr;
        // GetMediaType hands over an allocated copy, which is freed below once the output sample
        // has been given the type.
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
    *ppOutSample = pOut.Detach();
    return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* pSample)
{
    // Samples of another stream than the media stream are not ours to transform.
    if (m_pInput->SampleProps()->dwStreamId != AM_STREAM_MEDIA)
        return m_pOutput->Deliver(pSample);
    ComPtr<IMediaSample> pOut;
    RETURN_IF_FAILED(InitializeOutputSample(pSample, pOut.ReleaseAndGetAddressOf()));
    // Transform runs first and its result decides whether pOut is delivered. Our reference to pOut
    // ends on return, so an undelivered buffer goes back to its allocator.
    return DeliverTransformed(Transform(pSample, pOut.Get()), pOut.Get());
}

// Maps Transform's result: S_OK delivers, S_FALSE drops the sample, and anything else is returned
// without changing the skip flag. If sample 1 gives S_FALSE and sample 2 S_OK, sample 2 goes out
// marked as a discontinuity and clears the flag.
HRESULT CTransformFilter::DeliverTransformed(HRESULT hrTransform, IMediaSample* pOut)
{
    HRESULT hr = hrTransform;
    if (hr == S_OK) {
        m_bSampleSkipped = FALSE;
        hr = m_pOutput->Deliver(pOut);
    } else if (hr == S_FALSE) {
        // Dropped by the transform: not an error, and the next sample says so.
        m_bSampleSkipped = TRUE;
        // S_FALSE must not reach the upstream filter, where it would mean that no more samples are
        // wanted.
        hr = S_OK;
    }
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
        // Tested again under the lock, since another thread may have created the pins while this
        // one waited.
        if (!m_bPinsCreated) {
            HRESULT hr = S_OK;
            m_pInput.reset(new (std::nothrow) CTransformInputPin(L"Transform input", this, &hr, L"Input"));
            if (m_pInput)
                m_pOutput.reset(new (std::nothrow) CTransformOutputPin(L"Transform output", this, &hr, L"Output"));
            // One hr serves both constructors. On failure both pins go, so either both exist or
            // neither does, and a later call tries again.
            if (!m_pInput || !m_pOutput || FAILED(hr)) {
                m_pOutput.reset();
                m_pInput.reset();
                return nullptr;
            }
            // Set last, because a caller that sees it true uses the pins without taking the lock.
            m_bPinsCreated = true;
        }
    }
    if (n == 0)
        return m_pInput.get();
    if (n == 1)
        return m_pOutput.get();
    return nullptr;
}

STDMETHODIMP CTransformFilter::Stop()
{
    return ComBoundary([&] {
        CAutoLock lock(&m_csFilter);
        if (m_State == State_Stopped)
            return S_OK;
        // Lets the next Pause without an input send end of stream again.
        m_bEOSDelivered = FALSE;
        // Streaming starts only with both pins connected, so otherwise there is no StopStreaming
        // to call.
        if (!m_pInput || !m_pOutput || !m_pInput->IsConnected() || !m_pOutput->IsConnected())
            return CBaseFilter::Stop();

        // No new samples; then wake a Receive waiting for an output buffer, and wait it out.
        HRESULT hr = m_pInput->Inactive();
        // Must come before m_csReceive is taken: a Receive waiting for a buffer under that lock
        // would never let it go.
        if (IMemAllocator* pAlloc = m_pOutput->PeekAllocator())
            pAlloc->Decommit();
        {
            CAutoLock lockReceive(&m_csReceive);
            const HRESULT hrOut = m_pOutput->Inactive();
            if (SUCCEEDED(hr))
                hr = hrOut;
            // Exceptions become a failure code here, so the state below is still set. Each step
            // runs regardless of earlier failures, and hr keeps the first one.
            const HRESULT hrStop = ComBoundary([&] { return StopStreaming(); });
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
        // Coming from the running state continues below, but streaming is not started a second
        // time.
        if (m_State == State_Paused)
            return S_OK;
        bool bStarted = false;
        if (!m_pInput || !m_pInput->IsConnected()) {
            // Nothing can ever arrive: let a connected downstream finish.
            if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
                // The result is ignored, and the flag stops repeats: pause, run and pause again
                // sends one end of stream.
                m_pOutput->DeliverEndOfStream();
                m_bEOSDelivered = TRUE;
            }
        } else if (m_State == State_Stopped && m_pOutput->IsConnected()) {
            CAutoLock lockReceive(&m_csReceive);
            RETURN_IF_FAILED(StartStreaming());
            bStarted = true;
        }
        const HRESULT hr = CBaseFilter::Pause();
        // Only a start made by this very call is undone; streaming begun earlier is left alone.
        if (FAILED(hr) && bStarted) {
            CAutoLock lockReceive(&m_csReceive);
            // The result is dropped so that the caller sees why the pause failed.
            ComBoundary([&] { return UndoStartStreaming(); });
        }
        return hr;
    });
}
