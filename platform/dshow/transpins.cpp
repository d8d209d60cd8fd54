// The transform's pins: connection hooks and stream events handed to the filter, and the output
// pin's seeking and quality passed upstream.
#include "transfrm.h"

// The pin keeps the address of the filter's m_csFilter. The filter declares its locks before its
// pins, so the pins are destroyed first and the lock outlives them.
CTransformInputPin::CTransformInputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                       LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName, L"In"),
      m_pTransformFilter(pTransformFilter)
{
}

STDMETHODIMP CTransformInputPin::EndOfStream()
{
    // Asked before taking the lock, so a pin that is not streaming answers without waiting for a
    // Receive in progress.
    const HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    // In order with Receive: after the sample being received, before any that follows.
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    return ComBoundary([&] { return m_pTransformFilter->EndOfStream(); });
}

// Must not take the receive lock: a Receive blocked downstream holds it, and this flush is what
// releases that call. Waiting here would deadlock.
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
    // The reverse of BeginFlush: downstream leaves the flush before this pin accepts samples
    // again, so none arrives there while it is still flushing. The filter's result is kept and
    // returned.
    CBaseInputPin::EndFlush();
    return hr;
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    return ComBoundary([&] { return m_pTransformFilter->NewSegment(tStart, tStop, dRate); });
}

STDMETHODIMP CTransformInputPin::Receive(IMediaSample* pSample)
{
    CHECK_POINTER(pSample);
    // Held through both transform and delivery, so samples are handled one at a time and
    // EndOfStream waits for the current one.
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    // Has to run before the filter's Receive, which may read the sample properties this call
    // collects. Any answer but S_OK, such as S_FALSE during a flush, goes back to upstream and the
    // sample is not processed.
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

// The filter's hook is asked only about a pin the base class has already found suitable.
HRESULT CTransformInputPin::CheckConnect(IPin* pPin)
{
    RETURN_IF_FAILED(CBaseInputPin::CheckConnect(pPin));
    return m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
}

// The filter hears of the break before the base class does its part. The hook's result is ignored,
// so a filter cannot prevent a disconnection.
HRESULT CTransformInputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_INPUT);
    return CBaseInputPin::BreakConnect();
}

// The order is the opposite of BreakConnect: the hook runs only once the base class has completed
// its side, and its failure fails the connection.
HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin)
{
    RETURN_IF_FAILED(CBaseInputPin::CompleteConnect(pReceivePin));
    return m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
}

// With the output connected, a new input type must also convert to the output's current type. An
// S_FALSE from either check becomes VFW_E_TYPE_NOT_ACCEPTED, but E_OUTOFMEMORY, say, is passed on
// as it is.
HRESULT CTransformInputPin::CheckMediaType(const CMediaType* pmt)
{
    HRESULT hr = m_pTransformFilter->CheckInputType(pmt);
    if (hr != S_OK)
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    CTransformOutputPin* pOutput = m_pTransformFilter->m_pOutput.get();
    if (pOutput && pOutput->IsConnected()) {
        hr = m_pTransformFilter->CheckTransform(pmt, &pOutput->CurrentMediaType());
        if (hr != S_OK)
            return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    }
    return S_OK;
}

// The base class stores the type first, so the filter's hook can already read it through
// CurrentMediaType.
HRESULT CTransformInputPin::SetMediaType(const CMediaType* pmt)
{
    RETURN_IF_FAILED(CBaseInputPin::SetMediaType(pmt));
    return m_pTransformFilter->SetMediaType(PINDIR_INPUT, pmt);
}

CTransformOutputPin::CTransformOutputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                         LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName, L"Out"),
      m_pTransformFilter(pTransformFilter)
{
    // This pin is the outer object, and the input pin is where seeking requests continue upstream.
    // The filter must therefore create m_pInput before this pin.
    m_pPosition.reset(new (std::nothrow) CPosPassThru(L"Output pin seeking", static_cast<IPin*>(this), phr,
                                                      pTransformFilter->m_pInput.get()));
    if (!m_pPosition && phr)
        *phr = E_OUTOFMEMORY;
}

CTransformOutputPin::~CTransformOutputPin() = default;

STDMETHODIMP CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    // Uses the aggregate's non-delegating query, as its ordinary QueryInterface would come back to
    // this pin and recurse.
    if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && m_pPosition)
        return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// Tries three handlers in turn: the filter, a sink set on this pin, then the upstream pin. Only
// S_FALSE from AlterQuality passes the message on; S_OK or a failure ends it there.
STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter* /*pSender*/, Quality q)
{
    return ComBoundary([&] {
        const HRESULT hr = m_pTransformFilter->AlterQuality(q);
        if (hr != S_FALSE)
            return hr;
        // The next handler sees this filter as the sender, not the downstream filter that raised
        // the message.
        IBaseFilter* pSelf = static_cast<IBaseFilter*>(m_pTransformFilter);
        if (m_pQSink)
            return m_pQSink->Notify(pSelf, q);
        // Not ours to handle: the upstream output pin may be able to.
        IPin* pUpstream = m_pTransformFilter->m_pInput ? m_pTransformFilter->m_pInput->GetConnected() : nullptr;
        if (!pUpstream)
            return VFW_E_NOT_FOUND;
        // Holds the queried interface for the length of the call and releases it on return.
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

// As on the input, the filter is told first and its answer does not stop the disconnection.
HRESULT CTransformOutputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
    return CBaseOutputPin::BreakConnect();
}

// The base class settles the allocator in its CompleteConnect, so the filter's hook is not called
// when that negotiation fails.
HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin)
{
    RETURN_IF_FAILED(CBaseOutputPin::CompleteConnect(pReceivePin));
    return m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* pmt)
{
    CTransformInputPin* pInput = m_pTransformFilter->m_pInput.get();
    if (!pInput->IsConnected())
        return E_INVALIDARG;
    // The input's current type goes first and the candidate second. The input pin's check calls
    // the same method with the candidate first, so CheckTransform sees input then output either
    // way.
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

// Reached from allocator negotiation while connecting, so the filter can size buffers from the
// input type already agreed.
HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    // Without an input type there is nothing to derive from, so even position 0 gives an error
    // instead of an end-of-list answer.
    if (!m_pTransformFilter->m_pInput->IsConnected())
        return E_UNEXPECTED;
    return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}
