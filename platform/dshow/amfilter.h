// The base filter, pins and enumerators of the DirectShow base layer.
//
// Locking: the filter lock (CBaseFilter::m_pLock, shared by the pins) guards state changes and
// pin connection. Nothing on the streaming path, and nothing a neighbour may call from inside
// Receive (pin and filter queries, seeking, quality), takes it.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "combase.h"
#include "mtype.h"

struct AMOVIESETUP_FILTER;  // setup.h
class CBasePin;

// A copy of p for names the filter and its pins keep, freed with delete[]; "" for null, and
// null when out of memory.
WCHAR* CopyString(LPCWSTR p);

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
public:
    // pName is the object's name for diagnostics; the filter's own name comes from JoinFilterGraph.
    CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // The filter's own operations, in this order.
    virtual HRESULT StreamTime(REFERENCE_TIME& rtStream);
    virtual LONG GetPinVersion();
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;  // no reference added
    virtual const AMOVIESETUP_FILTER* GetSetupData();

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // IAMovieSetup: from GetSetupData; S_FALSE when there is none.
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;

    BOOL IsStopped() const { return m_State == State_Stopped; }
    // Asks the graph to reconnect one of our pins: IFilterGraph::Reconnect, or with a type
    // IFilterGraph2::ReconnectEx.
    HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);
    CCritSec* pStateLock() const { return m_pLock; }

protected:
    HRESULT SetupRegister(BOOL bRegister);

    FILTER_STATE m_State;
    ComPtr<IReferenceClock> m_pClock;  // under m_csClock
    CCritSec m_csClock;                // not the filter lock: a neighbour may ask for the clock from Receive
    REFERENCE_TIME m_tStart;           // stream time offset given to Run
    CLSID m_clsid;
    CCritSec* m_pLock;
    WCHAR* m_pName;          // from JoinFilterGraph, owning
    IFilterGraph* m_pGraph;  // not referenced: the graph owns us
    volatile LONG m_PinVersion;
};

// A pin lives inside its filter: its references are the filter's.
class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    // pId defaults to the name.
    CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName, PIN_DIRECTION dir,
             LPCWSTR pId = nullptr);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;  // E_UNEXPECTED here; input pins answer it
    STDMETHODIMP BeginFlush() override;   // likewise
    STDMETHODIMP EndFlush() override;     // likewise
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl* piqc) override;

    BOOL IsConnected() const { return m_Connected ? TRUE : FALSE; }
    IPin* GetConnected() const { return m_Connected.Get(); }  // no reference added
    const CMediaType& CurrentMediaType() const { return m_mt; }
    BOOL IsStopped() const { return m_pFilter->IsStopped(); }
    LPCWSTR Id() const { return m_pId; }
    PIN_DIRECTION Direction() const { return m_dir; }
    CBaseFilter* Filter() const { return m_pFilter; }
    LONG GetMediaTypeVersion() const { return m_TypeVersion; }

    // Streaming starts and stops (the filter calls these on its connected pins).
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);

    // Connection hooks.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    virtual HRESULT SetMediaType(const CMediaType* pmt);  // keeps the type
    virtual HRESULT CheckConnect(IPin* pPin);             // direction check
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    // Preferred types; VFW_S_NO_MORE_ITEMS past the last one.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);

protected:
    virtual HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    virtual HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    // Drops the peer and the type (S_FALSE when there was none).
    HRESULT DisconnectInternal();

    WCHAR* m_pName;
    WCHAR* m_pId;
    ComPtr<IPin> m_Connected;
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;
    BOOL m_bTryMyTypesFirst;
    CBaseFilter* m_pFilter;
    IQualityControl* m_pQSink;  // not referenced
    volatile LONG m_TypeVersion;
    CMediaType m_mt;
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                  LPCWSTR pId = nullptr);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // Checks the state and reads the sample's properties into SampleProps().
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

    // IPin
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT BreakConnect() override;

    // S_OK when a sample may be taken now; S_FALSE while flushing, else the refusal.
    virtual HRESULT CheckStreaming();

    BOOL IsReadOnly() const { return m_bReadOnly; }
    IMemAllocator* PeekAllocator() const { return m_pAllocator.Get(); }  // no reference added
    // The properties of the sample being received (valid inside Receive).
    AM_SAMPLE2_PROPERTIES* SampleProps() { return &m_SampleProps; }

protected:
    ComPtr<IMemAllocator> m_pAllocator;  // the one upstream notified, or ours
    BOOL m_bReadOnly;
    volatile BOOL m_bFlushing;
    volatile BOOL m_bActive;
    AM_SAMPLE2_PROPERTIES m_SampleProps;
};

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                   LPCWSTR pId = nullptr);
    ~CBaseOutputPin() override;

    HRESULT CheckConnect(IPin* pPin) override;  // the peer must take samples
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;  // decides the allocator
    HRESULT Active() override;                            // commits the allocator
    HRESULT Inactive() override;                          // decommits it, which unblocks a waiting GetBuffer

    // The downstream allocator when it has one (VFW_E_NO_ALLOCATOR), else our own
    // CLSID_MemoryAllocator; sized by DecideBufferSize, notified downstream.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);
    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                      DWORD dwFlags);
    virtual HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    IMemAllocator* PeekAllocator() const { return m_pAllocator.Get(); }  // no reference added
    IMemInputPin* PeekInputPin() const { return m_pInputPin.Get(); }     // no reference added

protected:
    // DecideAllocator's negotiation, never settling on pNotShared (may be null).
    HRESULT NegotiateAllocator(IMemInputPin* pPin, IMemAllocator* pNotShared, IMemAllocator** ppAlloc);
    // Sizes and notifies pAlloc downstream; on success it becomes ours.
    HRESULT UseAllocator(IMemInputPin* pPin, IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pprop,
                         IMemAllocator** ppAlloc);

    ComPtr<IMemAllocator> m_pAllocator;
    ComPtr<IMemInputPin> m_pInputPin;  // the peer's IMemInputPin
};

class CEnumPins : public CUnknown, public IEnumPins {
public:
    // pEnumPins, when given, is the enumerator to clone.
    CEnumPins(CBaseFilter* pFilter, const CEnumPins* pEnumPins);
    ~CEnumPins() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

private:
    BOOL AreWeOutOfSync() const { return m_pFilter->GetPinVersion() != m_Version; }

    ComPtr<CBaseFilter> m_pFilter;
    int m_Position;
    int m_PinCount;
    LONG m_Version;
};

class CEnumMediaTypes : public CUnknown, public IEnumMediaTypes {
public:
    // Walks pPin's GetMediaType; pEnumMediaTypes, when given, is the enumerator to clone.
    CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pEnumMediaTypes);
    ~CEnumMediaTypes() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

private:
    BOOL AreWeOutOfSync() const { return m_pPin->GetMediaTypeVersion() != m_Version; }

    ComPtr<CBasePin> m_pPin;
    int m_Position;
    LONG m_Version;
};
