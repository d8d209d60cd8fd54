// CBaseFilter: state, clock, graph membership, pin lookup and setup.
#include "amfilter.h"

#include <cwchar>

#include "setup.h"

// The copy comes from new[] and must be freed with delete[]. A null p yields an empty string, so a
// null result means only that memory ran out.
WCHAR* CopyString(LPCWSTR p)
{
    if (!p)
        p = L"";
    // The extra element holds the terminator: "abc" needs 4 WCHARs, and all 4 are copied.
    const size_t n = std::wcslen(p) + 1;
    WCHAR* q = new (std::nothrow) WCHAR[n];
    if (q)
        std::wmemcpy(q, p, n);
    return q;
}

// pLock is kept as a plain pointer and never deleted here, so it must outlive the filter. It
// guards state and graph membership, while the clock has its own lock, m_csClock.
CBaseFilter::CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_State(State_Stopped), m_tStart(0), m_clsid(clsid), m_pLock(pLock), m_pName(nullptr),
      m_pGraph(nullptr), m_PinVersion(1)
{
}

CBaseFilter::~CBaseFilter() { delete[] m_pName; }

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    // IBaseFilter derives from IMediaFilter, which derives from IPersist, so one pointer serves
    // all three.
    if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IAMovieSetup)
        return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Stream time is the clock's time less the start time given to Run, in units of 100 ns: a clock at
// 5,000,000 with m_tStart at 3,000,000 gives 2,000,000, or 0.2 s. It is negative until the start
// time is reached. On failure rtStream is not written.
HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream)
{
    ComPtr<IReferenceClock> pClock;
    {
        // The lock is held only long enough to take a reference. GetTime then runs outside it, and
        // the clock stays alive even if SetSyncSource replaces it meanwhile.
        CAutoLock lock(&m_csClock);
        pClock = m_pClock;
    }
    if (!pClock)
        return VFW_E_NO_CLOCK;
    REFERENCE_TIME now = 0;
    RETURN_IF_FAILED(pClock->GetTime(&now));
    rtStream = now - m_tStart;
    return S_OK;
}

LONG CBaseFilter::GetPinVersion() { return m_PinVersion; }

// With null here SetupRegister touches nothing and returns S_FALSE.
const AMOVIESETUP_FILTER* CBaseFilter::GetSetupData() { return nullptr; }

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID)
{
    CHECK_POINTER(pClsID);
    *pClsID = m_clsid;
    return S_OK;
}

// A pin that fails does not end the loop: the remaining connected pins are still made inactive,
// the first error is kept for the result, and the filter counts as stopped either way.
STDMETHODIMP CBaseFilter::Stop()
{
    return ComBoundary([&] {
        CAutoLock lock(m_pLock);
        HRESULT hr = S_OK;
        if (m_State != State_Stopped) {
            for (int i = 0; i < GetPinCount(); i++) {
                CBasePin* pPin = GetPin(i);
                if (pPin && pPin->IsConnected()) {
                    const HRESULT hrPin = pPin->Inactive();
                    if (FAILED(hrPin) && SUCCEEDED(hr))
                        hr = hrPin;
                }
            }
        }
        m_State = State_Stopped;
        return hr;
    });
}

// Pins are activated only when leaving the stopped state; coming from running, just the state
// changes. m_State is set last, after every connected pin has succeeded.
STDMETHODIMP CBaseFilter::Pause()
{
    return ComBoundary([&] {
        CAutoLock lock(m_pLock);
        if (m_State == State_Stopped) {
            for (int i = 0; i < GetPinCount(); i++) {
                CBasePin* pPin = GetPin(i);
                if (!pPin || !pPin->IsConnected())
                    continue;
                const HRESULT hr = pPin->Active();
                if (FAILED(hr)) {
                    // Undo what was started: the filter stays stopped.
                    for (int j = 0; j < i; j++) {
                        CBasePin* pDone = GetPin(j);
                        if (pDone && pDone->IsConnected())
                            pDone->Inactive();
                    }
                    return hr;
                }
            }
        }
        m_State = State_Paused;
        return S_OK;
    });
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart)
{
    return ComBoundary([&] {
        CAutoLock lock(m_pLock);
        m_tStart = tStart;
        // A stopped filter passes through Pause, so its pins get Active before Run. Pause takes
        // m_pLock again on this thread, so that lock has to be recursive. If the filter is already
        // running, only m_tStart changes and the pins are not called.
        if (m_State == State_Stopped)
            RETURN_IF_FAILED(Pause());
        if (m_State != State_Running) {
            for (int i = 0; i < GetPinCount(); i++) {
                CBasePin* pPin = GetPin(i);
                if (pPin && pPin->IsConnected())
                    RETURN_IF_FAILED(pPin->Run(tStart));
            }
        }
        m_State = State_Running;
        return S_OK;
    });
}

STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMilliSecsTimeout*/, FILTER_STATE* State)
{
    // Not a renderer: the state set is the state reached, never intermediate.
    CHECK_POINTER(State);
    *State = m_State;
    return S_OK;
}

// A null clock is accepted and clears the current one, after which StreamTime returns
// VFW_E_NO_CLOCK.
STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock)
{
    CAutoLock lock(&m_csClock);
    m_pClock = pClock;
    return S_OK;
}

// The temporary ComPtr adds a reference and Detach passes it to the caller, leaving the filter's
// own in place. Without a clock the caller gets null and S_OK.
STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock)
{
    CHECK_POINTER(pClock);
    CAutoLock lock(&m_csClock);
    *pClock = ComPtr<IReferenceClock>(m_pClock).Detach();
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum)
{
    CHECK_POINTER(ppEnum);
    *ppEnum = nullptr;
    CEnumPins* pEnum = new (std::nothrow) CEnumPins(this, nullptr);
    if (!pEnum)
        return E_OUTOFMEMORY;
    return pEnum->NonDelegatingQueryInterface(IID_IEnumPins, reinterpret_cast<void**>(ppEnum));
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    CHECK_POINTER(ppPin);
    *ppPin = nullptr;
    CHECK_POINTER(Id);
    // The comparison is case-sensitive and the first match wins. Null entries from GetPin are
    // skipped, as in the other pin loops.
    for (int i = 0; i < GetPinCount(); i++) {
        CBasePin* pPin = GetPin(i);
        if (pPin && std::wcscmp(pPin->Id(), Id) == 0)
            return GetInterface(static_cast<IPin*>(pPin), reinterpret_cast<void**>(ppPin));
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    CHECK_POINTER(pInfo);
    pInfo->achName[0] = L'\0';
    if (m_pName) {
        // wcsncpy writes no terminator when the name fills the given length, so the last element
        // is set by hand. Longer names are cut to MAX_FILTER_NAME - 1 characters.
        std::wcsncpy(pInfo->achName, m_pName, MAX_FILTER_NAME - 1);
        pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
    }
    // The caller receives a counted reference and must release it, although the filter itself
    // holds none.
    pInfo->pGraph = m_pGraph;
    if (m_pGraph)
        m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName)
{
    CAutoLock lock(m_pLock);
    // The name is copied before anything is changed, so running out of memory leaves the old graph
    // and name in place. A null pName clears the name.
    WCHAR* pNewName = nullptr;
    if (pName) {
        pNewName = CopyString(pName);
        if (!pNewName)
            return E_OUTOFMEMORY;
    }
    m_pGraph = pGraph;  // not referenced: the graph owns us
    delete[] m_pName;
    m_pName = pNewName;
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo)
{
    CHECK_POINTER(pVendorInfo);
    *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt)
{
    CHECK_POINTER(pPin);
    // Referenced for the call: Wine's graph reconnects on this thread and re-enters us.
    const ComPtr<IFilterGraph> graph(m_pGraph);
    if (!graph)
        return E_NOINTERFACE;
    // Plain Reconnect cannot carry a media type, so a given pmt needs IFilterGraph2; a graph
    // without that interface makes the call fail.
    if (!pmt)
        return graph->Reconnect(pPin);
    ComPtr<IFilterGraph2> graph2;
    RETURN_IF_FAILED(graph.As(&graph2));
    return graph2->ReconnectEx(pPin, pmt);
}

STDMETHODIMP CBaseFilter::Register()
{
    return ComBoundary([&] { return SetupRegister(TRUE); });
}

STDMETHODIMP CBaseFilter::Unregister()
{
    return ComBoundary([&] { return SetupRegister(FALSE); });
}

HRESULT CBaseFilter::SetupRegister(BOOL bRegister)
{
    const AMOVIESETUP_FILTER* pSetup = GetSetupData();
    if (!pSetup)
        return S_FALSE;
    ComPtr<IFilterMapper2> pMapper;
    RETURN_IF_FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                      pMapper.ReleaseAndGetVoidAddressOf()));
    // Both directions begin by removing the filter, so registering again replaces the earlier
    // entry. Unregistering ends after this step.
    HRESULT hr = pMapper->UnregisterFilter(nullptr, nullptr, *pSetup->clsID);
    // Nothing registered before counts as removed.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        hr = S_OK;
    if (FAILED(hr) || !bRegister)
        return hr;
    REGFILTER2 rf2 = {};
    // Version 1 of REGFILTER2 is the form whose pins are described by cPins and rgPins.
    rf2.dwVersion = 1;
    rf2.dwMerit = pSetup->dwMerit;
    rf2.cPins = pSetup->nPins;
    rf2.rgPins = pSetup->lpPin;
    return pMapper->RegisterFilter(*pSetup->clsID, pSetup->strName, nullptr, nullptr, nullptr, &rf2);
}
