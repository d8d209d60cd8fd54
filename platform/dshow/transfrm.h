// Transform filter: one input pin "Input" (id "In"), one output pin "Output" (id "Out").
//
// Two locks, always taken in this order: the filter lock m_csFilter (state changes, pin
// connection; also the pins' lock) and the receive lock m_csReceive (streaming). Pause from
// stopped with both pins connected calls StartStreaming under both; Stop makes the input
// inactive, takes the receive lock, makes the output inactive and calls StopStreaming. A pause
// that fails after StartStreaming calls UndoStartStreaming.
#pragma once

#include "amfilter.h"
#include "seeking.h"

// After the DirectShow headers (amfilter.h): with <memory> before them, a later <string> meets
// the names strsafe.h renames and fails to compile.
#include <memory>

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
public:
    CTransformInputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr, LPCWSTR pName);

    // IPin: stream events go to the filter, which passes them downstream.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IMemInputPin
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveCanBlock() override;

    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;

protected:
    CTransformFilter* const m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
public:
    CTransformOutputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr, LPCWSTR pName);
    ~CTransformOutputPin() override;

    DECLARE_IUNKNOWN
    // Adds IMediaSeeking and IMediaPosition, answered upstream.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IQualityControl: the filter's AlterQuality, else passed upstream.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

    // A copy transform needs its input connected first.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

protected:
    CTransformFilter* const m_pTransformFilter;
    std::unique_ptr<CPosPassThru> m_pPosition;  // aggregated into this pin
};

class CTransformFilter : public CBaseFilter {
    friend class CTransformInputPin;
    friend class CTransformOutputPin;

public:
    CTransformFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid);
    ~CTransformFilter() override;

    // The transform's operations, in this order.
    // Copy transform from an input sample into an output sample (E_UNEXPECTED unless given).
    virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);
    virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
    virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut);  // S_OK
    // Sizes the output allocator: the downstream request, at least what the input's allocator has.
    virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop);
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);           // E_UNEXPECTED
    virtual HRESULT StartStreaming();                                              // S_OK
    virtual HRESULT StopStreaming();                                               // S_OK
    virtual HRESULT AlterQuality(Quality q);                                       // S_FALSE: pass upstream
    virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt);  // S_OK
    virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pPin);                   // S_OK
    virtual HRESULT BreakConnect(PIN_DIRECTION dir);                               // S_OK
    virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin);   // S_OK
    // One sample from the input pin, under the receive lock: transform and deliver.
    virtual HRESULT Receive(IMediaSample* pSample);
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
    // Undoes a StartStreaming whose pause then failed: the filter stays stopped, and may keep
    // what only a real stop ends. StopStreaming unless given. Declared last here, so the
    // operations above keep their slots; it does take the slot before CTransInPlaceFilter's
    // in-place Transform, which no caller reaches by slot.
    virtual HRESULT UndoStartStreaming();

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;

protected:
    // An output buffer carrying the input sample's times, flags and type (referenced).
    HRESULT InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample);
    // The end of Receive: delivers pOut when the transform gave S_OK; S_FALSE (the transform
    // dropped it) is no error and makes the next sample a discontinuity.
    HRESULT DeliverTransformed(HRESULT hrTransform, IMediaSample* pOut);

    BOOL m_bEOSDelivered;   // end of stream already sent for an unconnected input
    BOOL m_bSampleSkipped;  // the last sample was dropped: the next one is a discontinuity
    bool m_bPinsCreated;    // set by a derived class that makes its own pins

    CCritSec m_csFilter;
    CCritSec m_csReceive;

    // Declared input first: the output's seeking refers to the input, so the output goes first.
    std::unique_ptr<CTransformInputPin> m_pInput;
    std::unique_ptr<CTransformOutputPin> m_pOutput;
};
