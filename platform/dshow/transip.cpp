// CTransInPlaceFilter and its pins: types and allocators passed through, samples kept in place.
#include "transip.h"

#include <utility>

#include <cstring>

// ---- Input pin ----

CTransInPlaceInputPin::CTransInPlaceInputPin(LPCWSTR pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                             LPCWSTR pName)
    : CTransformInputPin(pObjectName, pFilter, phr, pName), m_pTIPFilter(pFilter)
{
}

// The filter keeps no type list of its own here, so upstream chooses among the types the
// downstream pin lists. The enumerator comes straight from that pin.
STDMETHODIMP CTransInPlaceInputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    CHECK_POINTER(ppEnum);
    *ppEnum = nullptr;
    IPin* pDownstream = m_pTIPFilter->m_pOutput->GetConnected();
    if (!pDownstream)
        return VFW_E_NOT_CONNECTED;
    return pDownstream->EnumMediaTypes(ppEnum);
}

// A success hands the caller a reference it must release, which GetInterface adds. Each refusal
// leaves *ppAllocator null.
STDMETHODIMP CTransInPlaceInputPin::GetAllocator(IMemAllocator** ppAllocator)
{
    CHECK_POINTER(ppAllocator);
    *ppAllocator = nullptr;
    CAutoLock lock(m_pLock);
    CTransInPlaceOutputPin* pOutput = m_pTIPFilter->OutputPin();
    IMemAllocator* pAlloc = pOutput->PeekAllocator();
    // Upstream makes its own, which the output then hands on when it connects.
    if (!pOutput->IsConnected() || !pAlloc)
        return VFW_E_NO_ALLOCATOR;
    return GetInterface(pAlloc, reinterpret_cast<void**>(ppAllocator));
}

// Records upstream's choice on the input, then brings a connected output into line: share the
// allocator if allowed and accepted, else find a second one. A failure to get that second one
// fails the notification, since samples could not be copied.
STDMETHODIMP CTransInPlaceInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    CHECK_POINTER(pAllocator);
    return ComBoundary([&] {
        CAutoLock lock(m_pLock);
        // The input's allocator and read-only flag must be current first, because
        // UsingDifferentAllocators reads both for each media sample.
        RETURN_IF_FAILED(CTransformInputPin::NotifyAllocator(pAllocator, bReadOnly));
        CTransInPlaceOutputPin* pOutput = m_pTIPFilter->OutputPin();
        IMemAllocator* pOutAlloc = pOutput->PeekAllocator();
        if (!pOutput->IsConnected() || !pOutAlloc)
            return S_OK;  // the output decides when it connects
        // Read-only buffers with a filter that writes skip sharing, even if downstream would
        // agree. Read-only buffers with a filter that only reads may still be shared.
        if (!(bReadOnly && m_pTIPFilter->m_bModifiesData)) {
            // Shared downstream if it takes it.
            if (pOutAlloc == pAllocator || SUCCEEDED(pOutput->ShareAllocator(pAllocator, bReadOnly)))
                return S_OK;
        }
        // Samples will be copied: into buffers that hold the input's, from a pool of their own
        // (copying within one pool could wait forever for the buffer upstream holds).
        return pOutput->UseOwnAllocator(pAllocator);
    });
}

// E_NOTIMPL tells upstream that there are no requirements to respect, so it is a normal answer
// before the output connects.
STDMETHODIMP CTransInPlaceInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    CHECK_POINTER(pProps);
    CTransInPlaceOutputPin* pOutput = m_pTIPFilter->OutputPin();
    IMemInputPin* pDownstream = pOutput->PeekInputPin();
    if (!pOutput->IsConnected() || !pDownstream)
        return E_NOTIMPL;
    return pDownstream->GetAllocatorRequirements(pProps);
}

STDMETHODIMP CTransInPlaceInputPin::ReceiveCanBlock()
{
    CTransInPlaceOutputPin* pOutput = m_pTIPFilter->OutputPin();
    IMemInputPin* pDownstream = pOutput->PeekInputPin();
    if (!pOutput->IsConnected() || !pDownstream)
        return S_FALSE;
    if (m_pTIPFilter->UsingDifferentAllocators())
        return S_OK;  // waits for an output buffer
    // A failure code from downstream is folded into S_FALSE, so the caller sees only the two
    // defined answers.
    return pDownstream->ReceiveCanBlock() == S_OK ? S_OK : S_FALSE;
}

// One type serves both sides, so the filter's consent is not enough once downstream is connected.
// S_FALSE from CheckInputType becomes VFW_E_TYPE_NOT_ACCEPTED, while a failure code is returned
// unchanged.
HRESULT CTransInPlaceInputPin::CheckMediaType(const CMediaType* pmt)
{
    const HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK)
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    IPin* pDownstream = m_pTIPFilter->m_pOutput->GetConnected();
    if (pDownstream && pDownstream->QueryAccept(pmt) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

// ---- Output pin ----

CTransInPlaceOutputPin::CTransInPlaceOutputPin(LPCWSTR pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                               LPCWSTR pName)
    : CTransformOutputPin(pObjectName, pFilter, phr, pName), m_pTIPFilter(pFilter)
{
}

STDMETHODIMP CTransInPlaceOutputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    CHECK_POINTER(ppEnum);
    *ppEnum = nullptr;
    IPin* pUpstream = m_pTIPFilter->m_pInput->GetConnected();
    if (!pUpstream)
        return VFW_E_NOT_CONNECTED;
    return pUpstream->EnumMediaTypes(ppEnum);
}

// Calls CBaseOutputPin directly, stepping over CTransformOutputPin::CheckConnect, which returns
// E_UNEXPECTED while the input is unconnected. Calling that one would force the input to connect
// first.
HRESULT CTransInPlaceOutputPin::CheckConnect(IPin* pPin)
{
    RETURN_IF_FAILED(CBaseOutputPin::CheckConnect(pPin));
    return m_pTIPFilter->CheckConnect(PINDIR_OUTPUT, pPin);
}

// Replaces the copy transform's check, which needs a connected input and compares two types. Here
// the same type is put to the filter and, if connected, to the upstream pin.
HRESULT CTransInPlaceOutputPin::CheckMediaType(const CMediaType* pmt)
{
    const HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK)
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    IPin* pUpstream = m_pTIPFilter->m_pInput->GetConnected();
    if (pUpstream && pUpstream->QueryAccept(pmt) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

// Read-only input buffers that the filter would write to lead to a pool other than the input's.
// Otherwise the input's allocator is offered downstream, and a refusal, or having none to offer,
// ends in ordinary negotiation.
HRESULT CTransInPlaceOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    CHECK_POINTER(pPin);
    CHECK_POINTER(ppAlloc);
    *ppAlloc = nullptr;
    CTransInPlaceInputPin* pInput = m_pTIPFilter->InputPin();
    IMemAllocator* pInAlloc = pInput->IsConnected() ? pInput->PeekAllocator() : nullptr;
    if (pInAlloc && pInput->IsReadOnly() && m_pTIPFilter->m_bModifiesData)
        return NegotiateAllocator(pPin, pInAlloc, ppAlloc);
    if (pInAlloc && SUCCEEDED(pPin->NotifyAllocator(pInAlloc, pInput->IsReadOnly()))) {
        // PeekAllocator adds no reference, and the caller owns the one returned in *ppAlloc.
        pInAlloc->AddRef();
        *ppAlloc = pInAlloc;
        return S_OK;
    }
    return NegotiateAllocator(pPin, nullptr, ppAlloc);
}

// Downstream is asked before m_pAllocator changes, so a refusal leaves the output's allocator as
// it was and NotifyAllocator can turn to UseOwnAllocator.
HRESULT CTransInPlaceOutputPin::ShareAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    CHECK_POINTER(pAllocator);
    if (!m_pInputPin)
        return VFW_E_NOT_CONNECTED;
    RETURN_IF_FAILED(m_pInputPin->NotifyAllocator(pAllocator, bReadOnly));
    m_pAllocator = pAllocator;
    return S_OK;
}

// Negotiates into a local pointer and replaces m_pAllocator only on success, so a failed attempt
// does not lose the allocator already held.
HRESULT CTransInPlaceOutputPin::UseOwnAllocator(IMemAllocator* pNotShared)
{
    if (!m_pInputPin)
        return VFW_E_NOT_CONNECTED;
    ComPtr<IMemAllocator> pAlloc;
    RETURN_IF_FAILED(NegotiateAllocator(m_pInputPin.Get(), pNotShared, pAlloc.ReleaseAndGetAddressOf()));
    m_pAllocator = std::move(pAlloc);
    return S_OK;
}

// ---- Filter ----

CTransInPlaceFilter::CTransInPlaceFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr,
                                         bool bModifiesData)
    : CTransformFilter(pName, pUnk, clsid), m_bModifiesData(bModifiesData)
{
    // Our own pins, made now: the base never makes its copy-transform ones for us.
    m_bPinsCreated = true;
    // Gathers the errors of both pins. The caller's *phr is written only on failure, so an error
    // already there is not overwritten by S_OK.
    HRESULT hr = S_OK;
    // The input must exist first: the output pin's constructor passes m_pInput to its seeking
    // object.
    m_pInput.reset(new (std::nothrow) CTransInPlaceInputPin(L"In-place input", this, &hr, L"Input"));
    if (m_pInput)
        m_pOutput.reset(new (std::nothrow) CTransInPlaceOutputPin(L"In-place output", this, &hr, L"Output"));
    if (!m_pInput || !m_pOutput)
        hr = E_OUTOFMEMORY;
    if (FAILED(hr) && phr)
        *phr = hr;
}

// The unchecked cast relies on the constructor having made this exact pin type. A derived class
// that puts another kind of pin in m_pInput or m_pOutput breaks it and OutputPin.
CTransInPlaceInputPin* CTransInPlaceFilter::InputPin() const
{
    return static_cast<CTransInPlaceInputPin*>(m_pInput.get());
}

CTransInPlaceOutputPin* CTransInPlaceFilter::OutputPin() const
{
    return static_cast<CTransInPlaceOutputPin*>(m_pOutput.get());
}

bool CTransInPlaceFilter::UsingDifferentAllocators() const
{
    IMemAllocator* pIn = InputPin()->PeekAllocator();
    IMemAllocator* pOut = OutputPin()->PeekAllocator();
    // Never notified (a peer that passes samples on as they come): they go on the same way.
    if (!pIn)
        return false;
    // Tested before the pointers are compared: even with the same allocator on both pins, a filter
    // that writes must not touch read-only buffers.
    if (InputPin()->IsReadOnly() && m_bModifiesData)
        return true;
    // With allocator A on the input, an output holding B means copying, while A or null means
    // passing the sample on.
    return pOut && pOut != pIn;
}

// The new buffer stays in pDest until every step has worked, so a failure releases it and leaves
// *ppCopy null.
HRESULT CTransInPlaceFilter::Copy(IMediaSample* pSource, IMediaSample** ppCopy)
{
    *ppCopy = nullptr;
    ComPtr<IMediaSample> pDest;
    RETURN_IF_FAILED(InitializeOutputSample(pSource, pDest.ReleaseAndGetAddressOf()));
    BYTE* pbSource = nullptr;
    BYTE* pbDest = nullptr;
    const long cbSource = pSource->GetActualDataLength();
    HRESULT hr = S_OK;
    // For example, 4096 bytes for a 2048-byte buffer fail here before anything is written.
    // Refusing negative lengths also keeps the cast to size_t below valid.
    if (cbSource < 0 || cbSource > pDest->GetSize())
        hr = VFW_E_BUFFER_OVERFLOW;
    if (SUCCEEDED(hr) && cbSource > 0) {
        hr = pSource->GetPointer(&pbSource);
        if (SUCCEEDED(hr))
            hr = pDest->GetPointer(&pbDest);
        if (SUCCEEDED(hr))
            std::memcpy(pbDest, pbSource, static_cast<size_t>(cbSource));
    }
    // Set for an empty sample too, so that a length of 0 replaces whatever the buffer carried.
    if (SUCCEEDED(hr))
        hr = pDest->SetActualDataLength(cbSource);
    RETURN_IF_FAILED(hr);
    *ppCopy = pDest.Detach();
    return S_OK;
}

// Expects the receive lock held and the output connected, both of which
// CTransformInputPin::Receive ensures before calling.
HRESULT CTransInPlaceFilter::Receive(IMediaSample* pSample)
{
    // Samples of another stream than the media stream are not ours to transform.
    if (m_pInput->SampleProps()->dwStreamId != AM_STREAM_MEDIA)
        return m_pOutput->Deliver(pSample);

    ComPtr<IMediaSample> pWork;
    if (UsingDifferentAllocators()) {
        RETURN_IF_FAILED(Copy(pSample, pWork.ReleaseAndGetAddressOf()));
    } else {
        // A second reference to the same sample, with no data copied; pWork releases it on return.
        pWork = pSample;
        // If Transform drops one sample with S_FALSE, the next one passes here and is marked, so
        // downstream knows of the gap.
        if (m_bSampleSkipped)
            pWork->SetDiscontinuity(TRUE);
    }
    return DeliverTransformed(Transform(pWork.Get()), pWork.Get());
}
