// IMediaSeeking and IMediaPosition passed to the upstream output pin.
#include "seeking.h"

// Answers seeking and position calls on behalf of an output pin by forwarding them upstream. Each
// forwarded call goes through ToPeer, which has GetPeer look up the pin connected to m_pPin and
// query it for the interface that the method belongs to. Nothing is cached, so a call follows
// whatever connection exists at that moment, and the peer's result is returned unchanged. The
// IDispatch methods are the exception and are answered here.
CPosPassThru::CPosPassThru(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CUnknown(pName, pUnk), m_pPin(pPin)
{
    // phr is written only on failure, so an error already stored there by the caller is kept.
    if (!pPin && phr)
        *phr = E_POINTER;
}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    // The object has two COM bases with separate vtables, so each interface needs its own cast to
    // yield the right pointer.
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    if (riid == IID_IMediaPosition)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Read without the filter lock: seeking may come from a neighbour's streaming thread.
HRESULT CPosPassThru::GetPeer(REFIID riid, void** ppv)
{
    *ppv = nullptr;
    // Holds a reference to the peer during the query, so a disconnection in between cannot destroy
    // it.
    ComPtr<IPin> pPeer;
    // Whatever the reason for the failure, the caller sees one answer: no upstream pin.
    if (FAILED(m_pPin->ConnectedTo(pPeer.ReleaseAndGetAddressOf())) || !pPeer)
        return VFW_E_NOT_CONNECTED;
    // A peer without the interface reads as E_NOTIMPL rather than E_NOINTERFACE, since the caller
    // already holds the interface and only the call cannot be served.
    if (FAILED(pPeer->QueryInterface(riid, ppv)) || !*ppv) {
        *ppv = nullptr;
        return E_NOTIMPL;
    }
    return S_OK;
}

// The pattern for all forwarded methods: arguments go through as they are, so checking them is
// left to the peer, and output values stay untouched if no peer is found.
STDMETHODIMP CPosPassThru::GetCapabilities(DWORD* pCapabilities)
{
    return ToPeer(&IMediaSeeking::GetCapabilities, pCapabilities);
}

// The flags are both input and output; the peer receives the caller's own variable and narrows it
// in place.
STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD* pCapabilities)
{
    return ToPeer(&IMediaSeeking::CheckCapabilities, pCapabilities);
}

STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID* pFormat)
{
    return ToPeer(&IMediaSeeking::IsFormatSupported, pFormat);
}

STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID* pFormat)
{
    return ToPeer(&IMediaSeeking::QueryPreferredFormat, pFormat);
}

STDMETHODIMP CPosPassThru::GetTimeFormat(GUID* pFormat) { return ToPeer(&IMediaSeeking::GetTimeFormat, pFormat); }

STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID* pFormat)
{
    return ToPeer(&IMediaSeeking::IsUsingTimeFormat, pFormat);
}

// The format is set on the peer, not stored here, so the positions below are in whatever units the
// peer currently uses.
STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID* pFormat) { return ToPeer(&IMediaSeeking::SetTimeFormat, pFormat); }

STDMETHODIMP CPosPassThru::GetDuration(LONGLONG* pDuration) { return ToPeer(&IMediaSeeking::GetDuration, pDuration); }

STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG* pStop) { return ToPeer(&IMediaSeeking::GetStopPosition, pStop); }

STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG* pCurrent)
{
    return ToPeer(&IMediaSeeking::GetCurrentPosition, pCurrent);
}

STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat)
{
    return ToPeer(&IMediaSeeking::ConvertTimeFormat, pTarget, pTargetFormat, Source, pSourceFormat);
}

// Both positions are passed by pointer because the flags may ask the peer to write the resulting
// times back.
STDMETHODIMP CPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    return ToPeer(&IMediaSeeking::SetPositions, pCurrent, dwCurrentFlags, pStop, dwStopFlags);
}

STDMETHODIMP CPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    return ToPeer(&IMediaSeeking::GetPositions, pCurrent, pStop);
}

STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    return ToPeer(&IMediaSeeking::GetAvailable, pEarliest, pLatest);
}

STDMETHODIMP CPosPassThru::SetRate(double dRate) { return ToPeer(&IMediaSeeking::SetRate, dRate); }

STDMETHODIMP CPosPassThru::GetRate(double* pdRate) { return ToPeer(&IMediaSeeking::GetRate, pdRate); }

STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG* pllPreroll) { return ToPeer(&IMediaSeeking::GetPreroll, pllPreroll); }

STDMETHODIMP CPosPassThru::GetTypeInfoCount(UINT* pctinfo)
{
    // Zero is a successful answer and tells automation clients that there is no type information
    // to ask for.
    CHECK_POINTER(pctinfo);
    *pctinfo = 0;
    return S_OK;
}

STDMETHODIMP CPosPassThru::GetTypeInfo(UINT /*iTInfo*/, LCID /*lcid*/, ITypeInfo** ppTInfo)
{
    CHECK_POINTER(ppTInfo);
    *ppTInfo = nullptr;
    return E_NOTIMPL;
}

// Without names or Invoke, the position methods can be reached only through the vtable, not by
// late binding.
STDMETHODIMP CPosPassThru::GetIDsOfNames(REFIID /*riid*/, LPOLESTR* /*rgszNames*/, UINT /*cNames*/, LCID /*lcid*/,
                                         DISPID* /*rgDispId*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CPosPassThru::Invoke(DISPID /*dispIdMember*/, REFIID /*riid*/, LCID /*lcid*/, WORD /*wFlags*/,
                                  DISPPARAMS* /*pDispParams*/, VARIANT* /*pVarResult*/, EXCEPINFO* /*pExcepInfo*/,
                                  UINT* /*puArgErr*/)
{
    return E_NOTIMPL;
}

// From here on the method pointers belong to IMediaPosition, so ToPeer asks the peer for that
// interface. A peer that offers only IMediaSeeking gives E_NOTIMPL here while the calls above
// still work. Times are REFTIME, that is seconds in a double.
STDMETHODIMP CPosPassThru::get_Duration(REFTIME* plength) { return ToPeer(&IMediaPosition::get_Duration, plength); }

STDMETHODIMP CPosPassThru::put_CurrentPosition(REFTIME llTime)
{
    return ToPeer(&IMediaPosition::put_CurrentPosition, llTime);
}

STDMETHODIMP CPosPassThru::get_CurrentPosition(REFTIME* pllTime)
{
    return ToPeer(&IMediaPosition::get_CurrentPosition, pllTime);
}

STDMETHODIMP CPosPassThru::get_StopTime(REFTIME* pllTime) { return ToPeer(&IMediaPosition::get_StopTime, pllTime); }

STDMETHODIMP CPosPassThru::put_StopTime(REFTIME llTime) { return ToPeer(&IMediaPosition::put_StopTime, llTime); }

STDMETHODIMP CPosPassThru::get_PrerollTime(REFTIME* pllTime)
{
    return ToPeer(&IMediaPosition::get_PrerollTime, pllTime);
}

STDMETHODIMP CPosPassThru::put_PrerollTime(REFTIME llTime) { return ToPeer(&IMediaPosition::put_PrerollTime, llTime); }

// Goes to the peer's IMediaPosition, whereas SetRate goes to its IMediaSeeking; how the two rates
// relate is the peer's affair.
STDMETHODIMP CPosPassThru::put_Rate(double dRate) { return ToPeer(&IMediaPosition::put_Rate, dRate); }

STDMETHODIMP CPosPassThru::get_Rate(double* pdRate) { return ToPeer(&IMediaPosition::get_Rate, pdRate); }

// The answer is the peer's OA_TRUE or OA_FALSE in a LONG; without a peer only the HRESULT tells.
STDMETHODIMP CPosPassThru::CanSeekForward(LONG* pCanSeekForward)
{
    return ToPeer(&IMediaPosition::CanSeekForward, pCanSeekForward);
}

STDMETHODIMP CPosPassThru::CanSeekBackward(LONG* pCanSeekBackward)
{
    return ToPeer(&IMediaPosition::CanSeekBackward, pCanSeekBackward);
}
