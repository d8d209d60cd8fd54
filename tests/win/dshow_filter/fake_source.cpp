// The fake upstream output pin.
#include "fake_util.h"
#include "fakes.h"

FakeSource::FakeSource(const CMediaType& mt) : m_mt(mt) {}

// A connected FakeSource and FakeSink hold references to each other, so neither count can reach
// zero until one side disconnects. The destructor releases its pointers but does not tell the
// peer.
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

// Compares whole types, unlike the partial match in FakeSink: mt must equal m_mt or an entry of
// m_Also.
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

// Tries the candidates in order and stops at the first that the receiver accepts, which becomes
// m_Current. Duplicates are not removed: if the receiver lists A, B, C while m_mt is B and m_Also
// holds A, the order is A, B, B, A. When none is accepted, the result is the error from the last
// attempt.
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

// Expects a disconnected source, since the peer, input and allocator pointers are overwritten
// here. m_pPeer is set only after Negotiate succeeds, so a receiver that calls ConnectedTo during
// ReceiveConnection still sees no connection.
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
        // GetAllocator hands over a reference, which m_pAlloc keeps. An offered allocator is given
        // all of m_Props, while one made here takes only the buffer count and size from it.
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
    // The receiver has already accepted the connection by now, so both ends must be undone.
    // Disconnect copes with whichever of m_pInput and m_pAlloc are still null.
    if (FAILED(hr)) {
        pReceiver->Disconnect();
        Disconnect();
    }
    return hr;
}

// On success the caller owns one reference to the sample. A negative tStart leaves the sample
// without times, whatever tStop is; tStart 0 with tStop -1 sets a start time alone. The data must
// fit in the allocator's buffer, cbBuffer bytes, because the size is not compared before copying.
HRESULT FakeSource::MakeSample(const std::vector<BYTE>& data, IMediaSample** ppSample, REFERENCE_TIME tStart,
                               REFERENCE_TIME tStop, bool bSyncPoint, bool bDiscontinuity)
{
    *ppSample = nullptr;
    if (!m_pAlloc)
        return VFW_E_NO_ALLOCATOR;
    IMediaSample* pSample = nullptr;
    // With no flags this waits for a free buffer, so a receiver that holds every buffer blocks the
    // calling thread until it lets one go.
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

// Before a connection MakeSample fails for lack of an allocator, so m_pInput is not reached while
// null. The address in *ppBuffer outlives our reference to the sample: use it to compare with the
// receiver's pointer, not to read data.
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

// Clears this end only and does not call the peer, which has to be disconnected separately.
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
    // One bit outside the two supported is enough for S_FALSE. AM_SEEKING_CanSeekAbsolute alone
    // gives S_OK; adding AM_SEEKING_CanSeekForwards gives S_FALSE.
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

// Media time is the sole format, so there is nothing to store; another format is an error here but
// S_FALSE in IsFormatSupported.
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

// Stores the values exactly as passed. The flags are recorded but not applied, so a relative
// position is not added to the current one. A null pointer leaves the earlier value in place,
// while the flags and the count change regardless.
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

// The rate is only remembered; it does not alter the times that MakeSample sets.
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
