#include "fakes.h"

#include <cstring>
#include <new>

ULONG FakeRefs::ReleaseImpl()
{
    const LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0)
        delete this;
    return static_cast<ULONG>(c);
}

namespace {

class TypeEnum : public FakeRefs, public IEnumMediaTypes {
public:
    TypeEnum(const std::vector<CMediaType>& types, size_t pos) : m_Types(types), m_Pos(pos) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
            *ppv = static_cast<IEnumMediaTypes*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    STDMETHODIMP Next(ULONG c, AM_MEDIA_TYPE** pp, ULONG* pcFetched) override
    {
        ULONG n = 0;
        while (n < c && m_Pos < m_Types.size())
            pp[n++] = CreateMediaType(&m_Types[m_Pos++]);
        if (pcFetched)
            *pcFetched = n;
        return n == c ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG c) override
    {
        m_Pos += c;
        if (m_Pos <= m_Types.size())
            return S_OK;
        m_Pos = m_Types.size();
        return S_FALSE;
    }
    STDMETHODIMP Reset() override
    {
        m_Pos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes** pp) override
    {
        *pp = new TypeEnum(m_Types, m_Pos);
        return S_OK;
    }

private:
    std::vector<CMediaType> m_Types;
    size_t m_Pos;
};

HRESULT CopyId(LPCWSTR id, LPWSTR* pp)
{
    const size_t cb = (wcslen(id) + 1) * sizeof(WCHAR);
    *pp = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
    if (!*pp)
        return E_OUTOFMEMORY;
    std::memcpy(*pp, id, cb);
    return S_OK;
}

template <class T>
void ReleaseAndClear(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

}  // namespace

IEnumMediaTypes* NewTypeEnum(const std::vector<CMediaType>& types) { return new TypeEnum(types, 0); }

HRESULT NewMemoryAllocator(long cBuffers, long cbBuffer, IMemAllocator** ppAlloc)
{
    HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                  reinterpret_cast<void**>(ppAlloc));
    if (FAILED(hr))
        return hr;
    ALLOCATOR_PROPERTIES want = {cBuffers, cbBuffer, 1, 0}, actual = {};
    return (*ppAlloc)->SetProperties(&want, &actual);
}

// ---- FakeSource ----

FakeSource::FakeSource(const CMediaType& mt) : m_mt(mt) {}

FakeSource::~FakeSource()
{
    ReleaseAndClear(m_pAlloc);
    ReleaseAndClear(m_pInput);
    ReleaseAndClear(m_pPeer);
}

STDMETHODIMP FakeSource::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPin)
        *ppv = static_cast<IPin*>(this);
    else if (riid == IID_IMediaSeeking)
        *ppv = static_cast<IMediaSeeking*>(this);
    else if (riid == IID_IQualityControl)
        *ppv = static_cast<IQualityControl*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

bool FakeSource::Takes(const AM_MEDIA_TYPE& mt) const
{
    const CMediaType m(mt);
    if (m == m_mt)
        return true;
    for (const CMediaType& t : m_Also)
        if (m == t)
            return true;
    return false;
}

HRESULT FakeSource::Negotiate(IPin* pReceiver)
{
    std::vector<CMediaType> candidates;
    IEnumMediaTypes* pEnum = nullptr;
    if (SUCCEEDED(pReceiver->EnumMediaTypes(&pEnum)) && pEnum) {
        AM_MEDIA_TYPE* pmt = nullptr;
        while (pEnum->Next(1, &pmt, nullptr) == S_OK) {
            if (Takes(*pmt))
                candidates.push_back(CMediaType(*pmt));
            DeleteMediaType(pmt);
        }
        pEnum->Release();
    }
    candidates.push_back(m_mt);
    candidates.insert(candidates.end(), m_Also.begin(), m_Also.end());
    HRESULT hr = VFW_E_NO_ACCEPTABLE_TYPES;
    for (const CMediaType& mt : candidates) {
        hr = pReceiver->ReceiveConnection(this, &mt);
        if (SUCCEEDED(hr)) {
            m_Current = mt;
            return hr;
        }
    }
    return hr;
}

HRESULT FakeSource::ConnectTo(IPin* pReceiver)
{
    HRESULT hr = Negotiate(pReceiver);
    if (FAILED(hr))
        return hr;
    m_pPeer = pReceiver;
    m_pPeer->AddRef();
    hr = pReceiver->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInput));
    if (SUCCEEDED(hr)) {
        IMemAllocator* pOffered = nullptr;
        if (m_bUseOffered && SUCCEEDED(m_pInput->GetAllocator(&pOffered)) && pOffered) {
            m_pAlloc = pOffered;
            ALLOCATOR_PROPERTIES actual = {};
            hr = m_pAlloc->SetProperties(&m_Props, &actual);
        } else {
            ReleaseAndClear(pOffered);
            hr = NewMemoryAllocator(m_Props.cBuffers, m_Props.cbBuffer, &m_pAlloc);
        }
    }
    if (SUCCEEDED(hr))
        hr = m_pInput->NotifyAllocator(m_pAlloc, m_bReadOnly);
    if (FAILED(hr)) {
        pReceiver->Disconnect();
        Disconnect();
    }
    return hr;
}

HRESULT FakeSource::MakeSample(const std::vector<BYTE>& data, IMediaSample** ppSample, REFERENCE_TIME tStart,
                               REFERENCE_TIME tStop, bool bSyncPoint, bool bDiscontinuity)
{
    *ppSample = nullptr;
    if (!m_pAlloc)
        return VFW_E_NO_ALLOCATOR;
    IMediaSample* pSample = nullptr;
    HRESULT hr = m_pAlloc->GetBuffer(&pSample, nullptr, nullptr, 0);
    if (FAILED(hr))
        return hr;
    BYTE* pb = nullptr;
    pSample->GetPointer(&pb);
    if (!data.empty())
        std::memcpy(pb, data.data(), data.size());
    pSample->SetActualDataLength(static_cast<long>(data.size()));
    if (tStart >= 0)
        pSample->SetTime(&tStart, tStop >= 0 ? &tStop : nullptr);
    pSample->SetSyncPoint(bSyncPoint ? TRUE : FALSE);
    pSample->SetDiscontinuity(bDiscontinuity ? TRUE : FALSE);
    *ppSample = pSample;
    return S_OK;
}

HRESULT FakeSource::Push(const std::vector<BYTE>& data, BYTE** ppBuffer)
{
    IMediaSample* pSample = nullptr;
    HRESULT hr = MakeSample(data, &pSample);
    if (FAILED(hr))
        return hr;
    if (ppBuffer)
        pSample->GetPointer(ppBuffer);
    hr = m_pInput->Receive(pSample);
    pSample->Release();
    return hr;
}

STDMETHODIMP FakeSource::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE*) { return ConnectTo(pReceivePin); }

STDMETHODIMP FakeSource::Disconnect()
{
    if (!m_pPeer)
        return S_FALSE;
    ReleaseAndClear(m_pAlloc);
    ReleaseAndClear(m_pInput);
    ReleaseAndClear(m_pPeer);
    return S_OK;
}

STDMETHODIMP FakeSource::ConnectedTo(IPin** pPin)
{
    *pPin = m_pPeer;
    if (!m_pPeer)
        return VFW_E_NOT_CONNECTED;
    m_pPeer->AddRef();
    return S_OK;
}

STDMETHODIMP FakeSource::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!m_pPeer)
        return VFW_E_NOT_CONNECTED;
    return CopyMediaType(pmt, &m_Current);
}

STDMETHODIMP FakeSource::QueryPinInfo(PIN_INFO* pInfo)
{
    pInfo->pFilter = nullptr;
    lstrcpynW(pInfo->achName, L"Fake source", MAX_PIN_NAME);
    pInfo->dir = PINDIR_OUTPUT;
    return S_OK;
}

STDMETHODIMP FakeSource::QueryDirection(PIN_DIRECTION* pPinDir)
{
    *pPinDir = PINDIR_OUTPUT;
    return S_OK;
}

STDMETHODIMP FakeSource::QueryId(LPWSTR* Id) { return CopyId(L"Fake source", Id); }

STDMETHODIMP FakeSource::QueryAccept(const AM_MEDIA_TYPE* pmt) { return Takes(*pmt) ? S_OK : S_FALSE; }

STDMETHODIMP FakeSource::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    std::vector<CMediaType> types = {m_mt};
    types.insert(types.end(), m_Also.begin(), m_Also.end());
    *ppEnum = NewTypeEnum(types);
    return S_OK;
}

STDMETHODIMP FakeSource::GetCapabilities(DWORD* p)
{
    *p = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration;
    return S_OK;
}

STDMETHODIMP FakeSource::CheckCapabilities(DWORD* p)
{
    return (*p & ~static_cast<DWORD>(AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration)) ? S_FALSE : S_OK;
}

STDMETHODIMP FakeSource::IsFormatSupported(const GUID* p) { return *p == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE; }

STDMETHODIMP FakeSource::QueryPreferredFormat(GUID* p)
{
    *p = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

STDMETHODIMP FakeSource::GetTimeFormat(GUID* p) { return QueryPreferredFormat(p); }

STDMETHODIMP FakeSource::IsUsingTimeFormat(const GUID* p) { return IsFormatSupported(p); }

STDMETHODIMP FakeSource::SetTimeFormat(const GUID* p) { return *p == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG; }

STDMETHODIMP FakeSource::GetDuration(LONGLONG* p)
{
    *p = DURATION;
    return S_OK;
}

STDMETHODIMP FakeSource::GetStopPosition(LONGLONG* p)
{
    *p = m_llStop;
    return S_OK;
}

STDMETHODIMP FakeSource::GetCurrentPosition(LONGLONG* p)
{
    *p = m_llCurrent;
    return S_OK;
}

STDMETHODIMP FakeSource::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    m_cSetPositions++;
    if (pCurrent)
        m_llCurrent = *pCurrent;
    if (pStop)
        m_llStop = *pStop;
    m_dwCurrentFlags = dwCurrentFlags;
    m_dwStopFlags = dwStopFlags;
    return S_OK;
}

STDMETHODIMP FakeSource::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    if (pCurrent)
        *pCurrent = m_llCurrent;
    if (pStop)
        *pStop = m_llStop;
    return S_OK;
}

STDMETHODIMP FakeSource::SetRate(double dRate)
{
    m_dRate = dRate;
    return S_OK;
}

STDMETHODIMP FakeSource::GetRate(double* pdRate)
{
    *pdRate = m_dRate;
    return S_OK;
}

STDMETHODIMP FakeSource::Notify(IBaseFilter*, Quality)
{
    m_cQuality++;
    return S_OK;
}

// ---- FakeSink ----

FakeSink::FakeSink() : m_Accept(&MEDIATYPE_Audio) {}

FakeSink::~FakeSink()
{
    ReleaseHeld();
    ReleaseAndClear(m_pOwn);
    ReleaseAndClear(m_pNotified);
    ReleaseAndClear(m_pPeer);
}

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
    if (m_AllocMode == Alloc::InsistOwn && pAllocator != m_pOwn)
        return E_FAIL;
    m_cNotify++;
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
    if (m_OnReceive)
        m_OnReceive();
    Received r = {};
    pSample->GetPointer(&r.pBuffer);
    const long cb = pSample->GetActualDataLength();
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
        if (hr != S_OK)
            return hr;
        (*nProcessed)++;
    }
    return S_OK;
}

// ---- FakeGraph ----

STDMETHODIMP FakeGraph::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
        *ppv = static_cast<IFilterGraph*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP FakeGraph::Reconnect(IPin* ppin)
{
    m_cReconnect++;
    IPin* pPeer = nullptr;
    m_hrReconnect = ppin->ConnectedTo(&pPeer);
    if (FAILED(m_hrReconnect))
        return m_hrReconnect;
    PIN_DIRECTION dir;
    ppin->QueryDirection(&dir);
    pPeer->Disconnect();
    ppin->Disconnect();
    m_hrReconnect = dir == PINDIR_INPUT ? pPeer->Connect(ppin, nullptr) : ppin->Connect(pPeer, nullptr);
    pPeer->Release();
    return m_hrReconnect;
}
