// Fake neighbours for cases a real peer cannot show: an upstream output pin that pushes samples
// from an allocator it may notify read-only, and a downstream input pin that records what it gets.
// Plain COM objects, not base-layer ones, so that they prove the layer rather than lean on it.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <functional>
#include <vector>

#include "mtype.h"

// A reference-counted COM object's IUnknown bookkeeping.
class FakeRefs {
public:
    LONG Refs() const { return m_cRef; }

protected:
    virtual ~FakeRefs() = default;
    ULONG AddRefImpl() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
    ULONG ReleaseImpl();

private:
    volatile LONG m_cRef = 1;
};

// An IEnumMediaTypes over a fixed list.
IEnumMediaTypes* NewTypeEnum(const std::vector<CMediaType>& types);

class FakeSource : public FakeRefs, public IPin, public IMediaSeeking, public IQualityControl {
public:
    explicit FakeSource(const CMediaType& mt);

    // Settings, before connecting.
    CMediaType m_mt;                 // the type offered first
    std::vector<CMediaType> m_Also;  // further types offered and accepted
    ALLOCATOR_PROPERTIES m_Props = {4, 4096, 1, 0};
    BOOL m_bReadOnly = FALSE;   // how the allocator is notified
    bool m_bUseOffered = true;  // take the receiver's allocator when it offers one

    // Connects to pReceiver as an upstream output pin would: the receiver's types that we take,
    // then ours; then the allocator.
    HRESULT ConnectTo(IPin* pReceiver);
    // A buffer of the allocator (which must be committed) holding data, with times and flags.
    HRESULT MakeSample(const std::vector<BYTE>& data, IMediaSample** ppSample, REFERENCE_TIME tStart = -1,
                       REFERENCE_TIME tStop = -1, bool bSyncPoint = true, bool bDiscontinuity = false);
    // MakeSample and Receive on the peer; the sample's buffer in *ppBuffer.
    HRESULT Push(const std::vector<BYTE>& data, BYTE** ppBuffer = nullptr);

    CMediaType m_Current;  // the type connected with
    IMemAllocator* m_pAlloc = nullptr;
    IMemInputPin* m_pInput = nullptr;
    IPin* m_pPeer = nullptr;

    // What seeking and quality calls brought.
    int m_cSetPositions = 0;
    LONGLONG m_llCurrent = 0, m_llStop = 0;
    DWORD m_dwCurrentFlags = 0, m_dwStopFlags = 0;
    double m_dRate = 1.0;
    int m_cQuality = 0;
    static constexpr LONGLONG DURATION = 12345678;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // IMediaSeeking: positions recorded, the rest plain answers.
    STDMETHODIMP GetCapabilities(DWORD* p) override;
    STDMETHODIMP CheckCapabilities(DWORD* p) override;
    STDMETHODIMP IsFormatSupported(const GUID* p) override;
    STDMETHODIMP QueryPreferredFormat(GUID* p) override;
    STDMETHODIMP GetTimeFormat(GUID* p) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* p) override;
    STDMETHODIMP SetTimeFormat(const GUID* p) override;
    STDMETHODIMP GetDuration(LONGLONG* p) override;
    STDMETHODIMP GetStopPosition(LONGLONG* p) override;
    STDMETHODIMP GetCurrentPosition(LONGLONG* p) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG*) override { return E_NOTIMPL; }

    // IQualityControl
    STDMETHODIMP Notify(IBaseFilter*, Quality) override;
    STDMETHODIMP SetSink(IQualityControl*) override { return S_OK; }

private:
    ~FakeSource() override;
    bool Takes(const AM_MEDIA_TYPE& mt) const;
    HRESULT Negotiate(IPin* pReceiver);
};

class FakeSink : public FakeRefs, public IPin, public IMemInputPin {
public:
    FakeSink();

    // Settings.
    std::vector<CMediaType> m_Preferred;  // what EnumMediaTypes lists
    CMediaType m_Accept;                  // accepted as a partial type (GUID_NULL fields match all)
    enum class Alloc { None, Own, InsistOwn } m_AllocMode = Alloc::None;
    bool m_bRequirements = false;  // GetAllocatorRequirements answers m_Requirements
    ALLOCATOR_PROPERTIES m_Requirements = {};
    HRESULT m_hrCanBlock = S_FALSE;
    bool m_bHold = false;               // keep every sample received (a renderer holding frames)
    std::function<void()> m_OnReceive;  // called inside Receive, as a neighbour calling back

    struct Received {
        BYTE* pBuffer;
        std::vector<BYTE> data;
        HRESULT hrTime;
        REFERENCE_TIME tStart, tStop;
        bool bSyncPoint, bDiscontinuity;
    };

    // What arrived.
    IPin* m_pPeer = nullptr;
    CMediaType m_mt;
    IMemAllocator* m_pOwn = nullptr;
    IMemAllocator* m_pNotified = nullptr;
    BOOL m_bNotifiedReadOnly = FALSE;
    int m_cNotify = 0;
    std::vector<Received> m_Received;
    std::vector<IMediaSample*> m_Held;
    int m_cEndOfStream = 0, m_cBeginFlush = 0, m_cEndFlush = 0, m_cNewSegment = 0;
    REFERENCE_TIME m_tSegStart = 0, m_tSegStop = 0;
    double m_dSegRate = 0;
    bool m_bFlushing = false;

    void ReleaseHeld();

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    // IPin
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override { return m_hrCanBlock; }

private:
    ~FakeSink() override;
};

// A graph whose Reconnect does what Wine's does: disconnect both ends and connect them again,
// synchronously on the calling thread. Nothing else of it is used.
class FakeGraph : public FakeRefs, public IFilterGraph {
public:
    int m_cReconnect = 0;
    HRESULT m_hrReconnect = E_PENDING;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin* ppin) override;
    STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
};

// A memory allocator with the given buffers, not committed.
HRESULT NewMemoryAllocator(long cBuffers, long cbBuffer, IMemAllocator** ppAlloc);
