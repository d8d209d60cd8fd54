// CBasePin: identity, connection and the pin queries.
#include "amfilter.h"

#include <cstring>
#include <cwchar>

// Runs the connection protocol of a pin and answers queries about it. Connect narrows the media
// type through AgreeMediaType and TryMediaTypes, and AttemptConnection then tries one type at a
// time against the peer's ReceiveConnection. Both sides pass through the same hooks: CheckConnect,
// CheckMediaType, SetMediaType and CompleteConnect, with BreakConnect to undo them. m_Connected
// and m_mt hold the result, and connecting or disconnecting needs a stopped filter and takes the
// pin's lock.
CBasePin::CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                   PIN_DIRECTION dir, LPCWSTR pId)
    : CUnknown(pObjectName, nullptr), m_pName(CopyString(pName)), m_pId(CopyString(pId ? pId : pName)), m_dir(dir),
      m_pLock(pLock), m_bTryMyTypesFirst(FALSE), m_pFilter(pFilter), m_pQSink(nullptr), m_TypeVersion(1)
{
    if ((!m_pName || !m_pId) && phr)
        *phr = E_OUTOFMEMORY;
}

CBasePin::~CBasePin()
{
    // Both strings are the pin's own copies, even when the id was taken from the name.
    delete[] m_pName;
    delete[] m_pId;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    if (riid == IID_IPin)
        return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl)
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin held by a peer keeps the whole filter alive; the filter deletes its pins.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

// Counterpart of NonDelegatingAddRef: the count belongs to the filter, so releasing a pin never
// deletes the pin by itself.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    CHECK_POINTER(pReceivePin);
    return ComBoundary([&] {
        CAutoLock lock(m_pLock);
        if (m_Connected)
            return VFW_E_ALREADY_CONNECTED;
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        HRESULT hr = S_OK;
        CMediaType mt;
        if (pmt) {
            hr = mt.Set(*pmt);
            if (FAILED(hr))
                return hr;
        }
        // A null type is the widest wildcard: any type matches the empty one.
        return AgreeMediaType(pReceivePin, pmt ? &mt : nullptr);
    });
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt)
{
    // A complete type leaves nothing to search for, so it gets exactly one attempt and its error
    // goes straight to the caller.
    if (pmt && !pmt->IsPartiallySpecified())
        return AttemptConnection(pReceivePin, pmt);

    // The receiving pin's preferred types first, then ours.
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int i = 0; i < 2; i++) {
        // With m_bTryMyTypesFirst FALSE, round 0 compares true with false and takes the peer's
        // list, and round 1 compares false with false and takes ours. TRUE swaps the rounds.
        const bool bMine = (i == 0) == (m_bTryMyTypesFirst != FALSE);
        ComPtr<IEnumMediaTypes> pEnum;
        const HRESULT hrEnum = bMine ? EnumMediaTypes(pEnum.ReleaseAndGetAddressOf())
                                     : pReceivePin->EnumMediaTypes(pEnum.ReleaseAndGetAddressOf());
        // A side that cannot list its types is passed over, leaving the other side's list to
        // decide.
        if (FAILED(hrEnum) || !pEnum)
            continue;
        const HRESULT hr = TryMediaTypes(pReceivePin, pmt, pEnum.Get());
        if (hr == S_OK)
            return S_OK;
        // Keep the first specific refusal: it says more than "nothing fitted".
        if (FAILED(hr) && hr != VFW_E_NO_ACCEPTABLE_TYPES && hrFailure == VFW_E_NO_ACCEPTABLE_TYPES)
            hrFailure = hr;
    }
    return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum)
{
    RETURN_IF_FAILED(pEnum->Reset());
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* pCandidate = nullptr;
        ULONG cFetched = 0;
        if (pEnum->Next(1, &pCandidate, &cFetched) != S_OK || cFetched != 1 || !pCandidate)
            break;
        HRESULT hr = S_OK;
        CMediaType candidate(*pCandidate, &hr);
        // Freed before hr is looked at, so that the early return does not leak it; candidate holds
        // its own copy.
        DeleteMediaType(pCandidate);
        if (FAILED(hr))
            return hr;
        // A partial pmt acts as a filter: candidates that contradict it are skipped without
        // troubling the peer, and do not count as a failure.
        if (pmt && !candidate.MatchesPartial(pmt))
            continue;
        hr = AttemptConnection(pReceivePin, &candidate);
        if (hr == S_OK)
            return S_OK;
        // Remembers the first real refusal. If three types fail with VFW_E_NO_ACCEPTABLE_TYPES,
        // E_FAIL and E_NOINTERFACE, E_FAIL is returned.
        if (hrFailure == VFW_E_NO_ACCEPTABLE_TYPES && FAILED(hr))
            hrFailure = hr;
    }
    return hrFailure;
}

// The hooks are the derived classes' code: an exception from one is a failure of that step, so
// that the clean-up after it still runs.
#define HOOK(call) ComBoundary([&] { return (call); })

// Returns S_OK or a failure code, never another success code, which is why the callers compare
// with S_OK. Each failure leaves the pin unconnected, so TryMediaTypes can go on to the next
// candidate.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt)
{
    HRESULT hr = HOOK(CheckConnect(pReceivePin));
    if (FAILED(hr)) {
        // CheckConnect may have acquired something before it failed, as the output pin does with
        // the peer's IMemInputPin, so BreakConnect runs here too.
        HOOK(BreakConnect());
        return hr;
    }
    hr = HOOK(CheckMediaType(pmt));
    if (hr == S_OK) {
        // The peer is recorded before SetMediaType so that the filter sees this pin connected.
        m_Connected = pReceivePin;
        hr = HOOK(SetMediaType(pmt));
        if (SUCCEEDED(hr)) {
            // The peer runs its own checks and records this pin before it returns, so our
            // CompleteConnect can already rely on a connected peer.
            hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
            if (SUCCEEDED(hr)) {
                hr = HOOK(CompleteConnect(pReceivePin));
                if (SUCCEEDED(hr))
                    return S_OK;
                // The peer has accepted by now and must be told to let go, or it would stay
                // connected to a pin that is not.
                pReceivePin->Disconnect();
            }
        }
    } else if (SUCCEEDED(hr)) {
        // A success code other than S_OK, such as S_FALSE, is a refusal and has to become a
        // failure code for the callers.
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    m_Connected.Reset();
    m_mt.InitMediaType();
    // Here the hook runs after m_Connected is cleared, while in DisconnectInternal it runs before;
    // an override cannot count on finding the peer there.
    HOOK(BreakConnect());
    return hr;
}

// The passive half of AttemptConnection, with the same hooks in the same order but without a call
// back to the connector. A non-null peer in m_Connected on return means that every hook succeeded.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    CHECK_POINTER(pConnector);
    CHECK_POINTER(pmt);
    return ComBoundary([&] {
        CAutoLock lock(m_pLock);
        if (m_Connected)
            return VFW_E_ALREADY_CONNECTED;
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        HRESULT hr = HOOK(CheckConnect(pConnector));
        if (FAILED(hr)) {
            HOOK(BreakConnect());
            return hr;
        }
        CMediaType mt;
        hr = mt.Set(*pmt);
        // Every refusal of the type is the one answer callers look for.
        if (SUCCEEDED(hr) && HOOK(CheckMediaType(&mt)) != S_OK)
            hr = VFW_E_TYPE_NOT_ACCEPTED;
        if (SUCCEEDED(hr)) {
            // Recorded before the hooks, as on the connecting side, so that they see the pin
            // connected.
            m_Connected = pConnector;
            hr = HOOK(SetMediaType(&mt));
            if (SUCCEEDED(hr))
                hr = HOOK(CompleteConnect(pConnector));
            if (SUCCEEDED(hr))
                return S_OK;
            m_Connected.Reset();
            m_mt.InitMediaType();
        }
        HOOK(BreakConnect());
        return hr;
    });
}

STDMETHODIMP CBasePin::Disconnect()
{
    return ComBoundary([&] {
        CAutoLock lock(m_pLock);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        return DisconnectInternal();
    });
}

// Neither locks nor checks the filter state; Disconnect does both before calling it. S_FALSE
// reports that there was nothing to disconnect.
HRESULT CBasePin::DisconnectInternal()
{
    if (!m_Connected)
        return S_FALSE;
    // If the hook fails, the pin keeps its peer and its type, and the connection stays in place.
    const HRESULT hr = HOOK(BreakConnect());
    if (FAILED(hr))
        return hr;
    m_Connected.Reset();
    m_mt.InitMediaType();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin)
{
    CHECK_POINTER(pPin);
    IPin* pPeer = m_Connected.Get();
    *pPin = pPeer;
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    // The caller receives a reference of its own and must release it.
    pPeer->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    CHECK_POINTER(pmt);
    if (!m_Connected) {
        // Zeroed so that a caller who frees the type regardless finds no format block or pointer
        // in it.
        std::memset(pmt, 0, sizeof(*pmt));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo)
{
    CHECK_POINTER(pInfo);
    pInfo->pFilter = static_cast<IBaseFilter*>(m_pFilter);
    // The filter goes out with a reference that the caller has to release.
    pInfo->pFilter->AddRef();
    std::wcsncpy(pInfo->achName, m_pName ? m_pName : L"", MAX_PIN_NAME - 1);
    // wcsncpy writes no terminator when the name fills the space. MAX_PIN_NAME is 128, so a name
    // of 200 characters is cut to 127 and ended here.
    pInfo->achName[MAX_PIN_NAME - 1] = L'\0';
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir)
{
    CHECK_POINTER(pPinDir);
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id)
{
    CHECK_POINTER(Id);
    // Counts the terminator: an id of 5 characters needs (5 + 1) * 2 = 12 bytes. The caller frees
    // them with CoTaskMemFree.
    const size_t cb = (std::wcslen(m_pId) + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
    if (!*Id)
        return E_OUTOFMEMORY;
    std::memcpy(*Id, m_pId, cb);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    CHECK_POINTER(pmt);
    return ComBoundary([&] {
        HRESULT hr = S_OK;
        CMediaType mt(*pmt, &hr);
        if (FAILED(hr))
            return S_FALSE;
        // Accepted only with S_OK; every other answer is a refusal.
        return CheckMediaType(&mt) == S_OK ? S_OK : S_FALSE;
    });
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    CHECK_POINTER(ppEnum);
    *ppEnum = nullptr;
    CEnumMediaTypes* pEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    if (!pEnum)
        return E_OUTOFMEMORY;
    // The query supplies the reference that the caller gets. AgreeMediaType takes this same path
    // to walk our own types.
    return pEnum->NonDelegatingQueryInterface(IID_IEnumMediaTypes, reinterpret_cast<void**>(ppEnum));
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/) { return E_NOTIMPL; }

// The base pin takes no stream: end of stream and both flush calls are errors until a derived pin
// overrides them, while NewSegment is accepted and ignored.
STDMETHODIMP CBasePin::EndOfStream() { return E_UNEXPECTED; }

STDMETHODIMP CBasePin::BeginFlush() { return E_UNEXPECTED; }

STDMETHODIMP CBasePin::EndFlush() { return E_UNEXPECTED; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME /*tStart*/, REFERENCE_TIME /*tStop*/, double /*dRate*/)
{
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc)
{
    m_pQSink = piqc;
    return S_OK;
}

HRESULT CBasePin::Active() { return S_OK; }

HRESULT CBasePin::Inactive() { return S_OK; }

HRESULT CBasePin::Run(REFERENCE_TIME /*tStart*/) { return S_OK; }

// Keeps a copy, which ConnectionMediaType later hands out; an override that skips this call leaves
// that answer empty.
HRESULT CBasePin::SetMediaType(const CMediaType* pmt) { return m_mt.Set(*pmt); }

HRESULT CBasePin::CheckConnect(IPin* pPin)
{
    PIN_DIRECTION dir;
    RETURN_IF_FAILED(pPin->QueryDirection(&dir));
    // Two inputs or two outputs cannot be joined; the peer must have the opposite direction.
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// Overrides must cope with being called after an attempt that failed at any step, even before
// anything was acquired.
HRESULT CBasePin::BreakConnect() { return S_OK; }

HRESULT CBasePin::CompleteConnect(IPin* /*pReceivePin*/) { return S_OK; }

// A success code but not S_OK: by default the pin has no types of its own to offer.
HRESULT CBasePin::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/) { return VFW_S_NO_MORE_ITEMS; }
