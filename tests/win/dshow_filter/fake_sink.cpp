// The fake downstream input pin.
#include "fake_util.h"
#include "fakes.h"

// Only the major type is set, so QueryAccept takes audio of whatever subtype until m_Accept is
// changed.
FakeSink::FakeSink() : m_Accept(&MEDIATYPE_Audio) {}

FakeSink::~FakeSink()
{
    ReleaseHeld();
    ReleaseAndClear(m_pOwn);
    ReleaseAndClear(m_pNotified);
    ReleaseAndClear(m_pPeer);
}

// m_Held owns one reference per entry, taken in Receive. Clearing the list afterwards makes a
// second call harmless.
void FakeSink::ReleaseHeld()
{
    for (IMediaSample* p : m_Held)
        p->Release();
    m_Held.clear();
}

STDMETHODIMP FakeSink::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // Both interface bases derive from IUnknown, so IUnknown is answered through IPin each time to
    // give the object one COM identity.
    if (riid == IID_IUnknown || riid == IID_IPin)
        *ppv = static_cast<IPin*>(this);
    else if (riid == IID_IMemInputPin)
        *ppv = static_cast<IMemInputPin*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP FakeSink::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (m_pPeer)
        return VFW_E_ALREADY_CONNECTED;
    if (QueryAccept(pmt) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    m_mt = *pmt;
    m_pPeer = pConnector;
    m_pPeer->AddRef();
    return S_OK;
}

// Drops this end only; the other pin needs its own Disconnect. m_pOwn, the counters and the
// recorded samples stay, so a reconnection offers the same allocator and adds to the same record.
STDMETHODIMP FakeSink::Disconnect()
{
    if (!m_pPeer)
        return S_FALSE;
    ReleaseAndClear(m_pPeer);
    ReleaseAndClear(m_pNotified);
    m_mt.InitMediaType();
    return S_OK;
}

STDMETHODIMP FakeSink::ConnectedTo(IPin** pPin)
{
    *pPin = m_pPeer;
    if (!m_pPeer)
        return VFW_E_NOT_CONNECTED;
    m_pPeer->AddRef();
    return S_OK;
}

STDMETHODIMP FakeSink::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!m_pPeer)
        return VFW_E_NOT_CONNECTED;
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP FakeSink::QueryPinInfo(PIN_INFO* pInfo)
{
    pInfo->pFilter = nullptr;
    lstrcpynW(pInfo->achName, L"Fake sink", MAX_PIN_NAME);
    pInfo->dir = PINDIR_INPUT;
    return S_OK;
}

STDMETHODIMP FakeSink::QueryDirection(PIN_DIRECTION* pPinDir)
{
    *pPinDir = PINDIR_INPUT;
    return S_OK;
}

STDMETHODIMP FakeSink::QueryId(LPWSTR* Id) { return CopyId(L"Fake sink", Id); }

STDMETHODIMP FakeSink::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    return CMediaType(*pmt).MatchesPartial(&m_Accept) ? S_OK : S_FALSE;
}

STDMETHODIMP FakeSink::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    *ppEnum = NewTypeEnum(m_Preferred);
    return S_OK;
}

STDMETHODIMP FakeSink::EndOfStream()
{
    m_cEndOfStream++;
    return S_OK;
}

STDMETHODIMP FakeSink::BeginFlush()
{
    m_cBeginFlush++;
    // Set before the held samples go, so that an upstream woken by a freed buffer finds Receive
    // refusing its next sample.
    m_bFlushing = true;
    // A renderer lets go of what it holds, which frees a waiting upstream.
    ReleaseHeld();
    return S_OK;
}

STDMETHODIMP FakeSink::EndFlush()
{
    m_cEndFlush++;
    m_bFlushing = false;
    return S_OK;
}

STDMETHODIMP FakeSink::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    m_cNewSegment++;
    m_tSegStart = tStart;
    m_tSegStop = tStop;
    m_dSegRate = dRate;
    return S_OK;
}

STDMETHODIMP FakeSink::GetAllocator(IMemAllocator** ppAllocator)
{
    *ppAllocator = nullptr;
    if (m_AllocMode == Alloc::None)
        return VFW_E_NO_ALLOCATOR;
    if (!m_pOwn) {
        HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                      reinterpret_cast<void**>(&m_pOwn));
        if (FAILED(hr))
            return hr;
    }
    *ppAllocator = m_pOwn;
    m_pOwn->AddRef();
    return S_OK;
}

STDMETHODIMP FakeSink::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    if (!pAllocator)
        return E_POINTER;
    // Own offers an allocator but takes whichever is notified. InsistOwn takes nothing but m_pOwn,
    // which is null until GetAllocator creates it, so that call must come first.
    if (m_AllocMode == Alloc::InsistOwn && pAllocator != m_pOwn)
        return E_FAIL;
    m_cNotify++;
    // The new reference is taken before the old one is dropped, so a repeated notification of the
    // same allocator cannot release its last reference.
    pAllocator->AddRef();
    ReleaseAndClear(m_pNotified);
    m_pNotified = pAllocator;
    m_bNotifiedReadOnly = bReadOnly;
    return S_OK;
}

STDMETHODIMP FakeSink::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!m_bRequirements)
        return E_NOTIMPL;
    *pProps = m_Requirements;
    return S_OK;
}

STDMETHODIMP FakeSink::Receive(IMediaSample* pSample)
{
    if (m_bFlushing)
        return S_FALSE;
    // Runs after the flushing test and before the sample is read, so a flush begun in the callback
    // does not stop this sample from being recorded.
    if (m_OnReceive)
        m_OnReceive();
    Received r = {};
    pSample->GetPointer(&r.pBuffer);
    const long cb = pSample->GetActualDataLength();
    // The bytes are copied because the buffer can be reused once the sample is released; after
    // that pBuffer serves only for comparing addresses.
    if (r.pBuffer && cb > 0)
        r.data.assign(r.pBuffer, r.pBuffer + cb);
    r.hrTime = pSample->GetTime(&r.tStart, &r.tStop);
    r.bSyncPoint = pSample->IsSyncPoint() == S_OK;
    r.bDiscontinuity = pSample->IsDiscontinuity() == S_OK;
    m_Received.push_back(r);
    if (m_bHold) {
        pSample->AddRef();
        m_Held.push_back(pSample);
    }
    return S_OK;
}

STDMETHODIMP FakeSink::ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nProcessed)
{
    *nProcessed = 0;
    for (long i = 0; i < nSamples; i++) {
        const HRESULT hr = Receive(pSamples[i]);
        // S_FALSE ends the loop just as a failure does, and the refused sample is not counted. If
        // m_OnReceive calls BeginFlush during the second of three samples, the second is still
        // recorded, the third gets S_FALSE and *nProcessed is 2.
        if (hr != S_OK)
            return hr;
        (*nProcessed)++;
    }
    return S_OK;
}
