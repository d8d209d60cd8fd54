// CBaseOutputPin: allocator negotiation and delivery to the downstream input pin.
#include "amfilter.h"

#include <utility>

// Connects an output pin to its downstream peer and carries samples and stream events to it.
// CheckConnect fetches the peer's IMemInputPin, CompleteConnect uses it to settle on an allocator,
// and BreakConnect drops both again. Samples travel through that IMemInputPin, while end of
// stream, flushes and segments go to the peer's IPin in m_Connected. Active must commit the
// allocator before buffers can be had from it, and Inactive decommits it.
CBaseOutputPin::CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                               LPCWSTR pId)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT, pId)
{
}

CBaseOutputPin::~CBaseOutputPin() = default;

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin)
{
    // The direction test of the base class comes first, so an unsuitable peer is refused before
    // its interfaces are queried.
    RETURN_IF_FAILED(CBasePin::CheckConnect(pPin));
    const HRESULT hr = pPin->QueryInterface(IID_IMemInputPin, m_pInputPin.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr) || !m_pInputPin) {
        m_pInputPin.Detach();  // a failed lookup hands out nothing to release
        return E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator) {
        // Decommitted before it is released, because the peer was told of this allocator too and
        // may still hold it.
        m_pAllocator->Decommit();
        m_pAllocator.Reset();
    }
    m_pInputPin.Reset();
    return CBasePin::BreakConnect();
}

HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/)
{
    if (!m_pInputPin)
        return E_UNEXPECTED;
    ComPtr<IMemAllocator> pAlloc;
    RETURN_IF_FAILED(DecideAllocator(m_pInputPin.Get(), pAlloc.ReleaseAndGetAddressOf()));
    // Stored only once negotiation has succeeded, so a failed attempt leaves no half-agreed
    // allocator in the pin.
    m_pAllocator = std::move(pAlloc);
    return S_OK;
}

HRESULT CBaseOutputPin::UseAllocator(IMemInputPin* pPin, IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pprop,
                                     IMemAllocator** ppAlloc)
{
    // A copy, because DecideBufferSize may rewrite it and NegotiateAllocator needs the peer's own
    // figures again for a second attempt.
    ALLOCATOR_PROPERTIES prop = *pprop;
    RETURN_IF_FAILED(DecideBufferSize(pAlloc, &prop));
    // The peer hears of the allocator only after the buffers have been sized. FALSE means that the
    // samples are not read-only.
    RETURN_IF_FAILED(pPin->NotifyAllocator(pAlloc, FALSE));
    pAlloc->AddRef();
    *ppAlloc = pAlloc;
    return S_OK;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    return NegotiateAllocator(pPin, nullptr, ppAlloc);
}

HRESULT CBaseOutputPin::NegotiateAllocator(IMemInputPin* pPin, IMemAllocator* pNotShared, IMemAllocator** ppAlloc)
{
    CHECK_POINTER(pPin);
    CHECK_POINTER(ppAlloc);
    *ppAlloc = nullptr;
    ALLOCATOR_PROPERTIES prop = {};
    // Requirements are a hint; a peer without any leaves them zero.
    if (FAILED(pPin->GetAllocatorRequirements(&prop)))
        prop = ALLOCATOR_PROPERTIES{};
    if (prop.cbAlign == 0)
        prop.cbAlign = 1;

    ComPtr<IMemAllocator> pAlloc;
    const HRESULT hr = pPin->GetAllocator(pAlloc.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr) && pAlloc) {
        // A peer's allocator that is pNotShared, or that UseAllocator fails with, does not end the
        // connection: control falls through to an allocator of our own.
        if (pAlloc.Get() != pNotShared && SUCCEEDED(UseAllocator(pPin, pAlloc.Get(), &prop, ppAlloc)))
            return S_OK;
    } else if (hr != VFW_E_NO_ALLOCATOR) {
        // Only "no allocator" means make your own; anything else ends the connection.
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    // Reusing pAlloc drops the peer's allocator, if there was one, before ours takes its place.
    RETURN_IF_FAILED(InitAllocator(pAlloc.ReleaseAndGetAddressOf()));
    return UseAllocator(pPin, pAlloc.Get(), &prop, ppAlloc);
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc)
{
    return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                            reinterpret_cast<void**>(ppAlloc));
}

HRESULT CBaseOutputPin::Active()
{
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive()
{
    // Decommitting also wakes a thread blocked in GetBuffer, which then fails instead of waiting
    // on.
    if (m_pAllocator)
        m_pAllocator->Decommit();
    return S_OK;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                          DWORD dwFlags)
{
    CHECK_POINTER(ppSample);
    *ppSample = nullptr;
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    // Waits for a free buffer unless dwFlags asks otherwise, so callers must not hold a lock that
    // the thread returning buffers needs.
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample)
{
    IMemInputPin* pInputPin = m_pInputPin.Get();
    if (!pInputPin)
        return VFW_E_NOT_CONNECTED;
    return pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    IPin* pPeer = m_Connected.Get();
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    return pPeer->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    IPin* pPeer = m_Connected.Get();
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    return pPeer->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    IPin* pPeer = m_Connected.Get();
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    return pPeer->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    IPin* pPeer = m_Connected.Get();
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    return pPeer->NewSegment(tStart, tStop, dRate);
}
