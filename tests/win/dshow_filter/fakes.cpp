/*
 * Supplies what the fake pins share, and a filter graph that can reconnect them. Objects start
 * with one reference, owned by their creator, and delete themselves when the last is released.
 * Enumerators work on their own copy of a type list, so later changes to a pin's settings do not
 * reach them. The graph drives a reconnection purely through the pins' own IPin methods and
 * records its result.
 */
#include "fakes.h"
#include "fake_util.h"

#include <cstring>
#include <new>

ULONG FakeRefs::ReleaseImpl()
{
    const LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0)
        delete this;
    // Returns the local c because m_cRef no longer exists once the object is deleted.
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

    // Each returned type is a fresh allocation that the caller frees with DeleteMediaType, even on
    // S_FALSE. With three types, Next(2) gives two and S_OK, then Next(2) gives one and S_FALSE.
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
        // Landing exactly on the end still succeeds. With three types and m_Pos at 2, Skip(2)
        // reaches 4, is pulled back to 3 and returns S_FALSE.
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

}  // namespace

IEnumMediaTypes* NewTypeEnum(const std::vector<CMediaType>& types) { return new TypeEnum(types, 0); }

// If SetProperties fails, *ppAlloc still holds a reference that the caller must release;
// FakeSource::ConnectTo does so through Disconnect.
HRESULT NewMemoryAllocator(long cBuffers, long cbBuffer, IMemAllocator** ppAlloc)
{
    HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                  reinterpret_cast<void**>(ppAlloc));
    if (FAILED(hr))
        return hr;
    ALLOCATOR_PROPERTIES want = {cBuffers, cbBuffer, 1, 0}, actual = {};
    return (*ppAlloc)->SetProperties(&want, &actual);
}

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
    // The reference gained here keeps the peer alive while both pins drop theirs below.
    m_hrReconnect = ppin->ConnectedTo(&pPeer);
    if (FAILED(m_hrReconnect))
        return m_hrReconnect;
    PIN_DIRECTION dir;
    ppin->QueryDirection(&dir);
    pPeer->Disconnect();
    ppin->Disconnect();
    // Connect has to be called on the output pin, as FakeSink::Connect just returns E_UNEXPECTED.
    m_hrReconnect = dir == PINDIR_INPUT ? pPeer->Connect(ppin, nullptr) : ppin->Connect(pPeer, nullptr);
    pPeer->Release();
    return m_hrReconnect;
}
