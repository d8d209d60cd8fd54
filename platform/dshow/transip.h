// In-place transform: samples pass through in the buffers they came in, the neighbours' types
// pass through both pins, and one allocator serves the chain where it can.
//
// Allocators: whichever side connects first decides. With the output connected, the input offers
// upstream the output's allocator; with the input connected, the output notifies downstream of
// the upstream's allocator. An upstream allocator notified read-only is never handed on when the
// filter modifies data: the output then has its own, and each sample is copied into an output
// buffer before Transform.
#pragma once

#include "transfrm.h"

class CTransInPlaceFilter;

class CTransInPlaceInputPin : public CTransformInputPin {
public:
    CTransInPlaceInputPin(LPCWSTR pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr, LPCWSTR pName);

    // The downstream peer's types; VFW_E_NOT_CONNECTED while the output is unconnected.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    // The output's allocator; VFW_E_NO_ALLOCATOR while the output has none.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    // The downstream peer's requirements, when there is one.
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // The downstream answer when samples go on as they came; S_OK when they are copied.
    STDMETHODIMP ReceiveCanBlock() override;

    // CheckInputType, and the downstream peer's QueryAccept when the output is connected.
    HRESULT CheckMediaType(const CMediaType* pmt) override;

protected:
    CTransInPlaceFilter* const m_pTIPFilter;
};

class CTransInPlaceOutputPin : public CTransformOutputPin {
public:
    CTransInPlaceOutputPin(LPCWSTR pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr, LPCWSTR pName);

    // The upstream peer's types; VFW_E_NOT_CONNECTED while the input is unconnected.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;

    // Either side may connect first.
    HRESULT CheckConnect(IPin* pPin) override;
    // CheckInputType, and the upstream peer's QueryAccept when the input is connected.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // The input's allocator when it may be shared, else the usual negotiation.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;

    // Offers downstream the allocator the input was just notified of (connected output only).
    HRESULT ShareAllocator(IMemAllocator* pAllocator, BOOL bReadOnly);
    // Gives the output an allocator other than pNotShared, sized for the input's buffers.
    HRESULT UseOwnAllocator(IMemAllocator* pNotShared);

protected:
    CTransInPlaceFilter* const m_pTIPFilter;
};

class CTransInPlaceFilter : public CTransformFilter {
    friend class CTransInPlaceInputPin;
    friend class CTransInPlaceOutputPin;

public:
    // bModifiesData: Transform writes into the sample, so read-only buffers are copied first.
    CTransInPlaceFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr, bool bModifiesData = true);

    // Transform in place and deliver the same sample, or copy first when the allocators differ;
    // samples of another stream than the media stream go on untouched.
    HRESULT Receive(IMediaSample* pSample) override;

    using CTransformFilter::Transform;
    // The in-place transform; S_FALSE drops the sample.
    virtual HRESULT Transform(IMediaSample* pSample) = 0;

protected:
    CTransInPlaceInputPin* InputPin() const;
    CTransInPlaceOutputPin* OutputPin() const;
    // True when samples must be copied into an output buffer before Transform.
    bool UsingDifferentAllocators() const;
    // An output buffer holding a copy of pSource's data and properties (referenced).
    HRESULT Copy(IMediaSample* pSource, IMediaSample** ppCopy);

    const bool m_bModifiesData;
};
