// IMediaSeeking and IMediaPosition passed to the upstream output pin.
#include "seeking.h"

CPosPassThru::CPosPassThru(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CUnknown(pName, pUnk), m_pPin(pPin)
{
    if (!pPin && phr)
        *phr = E_POINTER;
}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    if (riid == IID_IMediaPosition)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Read without the filter lock: seeking may come from a neighbour's streaming thread.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** ppSeeking)
{
    *ppSeeking = nullptr;
    ComPtr<IPin> pPeer;
    if (FAILED(m_pPin->ConnectedTo(pPeer.ReleaseAndGetAddressOf())) || !pPeer)
        return VFW_E_NOT_CONNECTED;
    if (FAILED(pPeer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(ppSeeking))) || !*ppSeeking) {
        *ppSeeking = nullptr;
        return E_NOTIMPL;
    }
    return S_OK;
}

HRESULT CPosPassThru::GetPeerPosition(IMediaPosition** ppPosition)
{
    *ppPosition = nullptr;
    ComPtr<IPin> pPeer;
    if (FAILED(m_pPin->ConnectedTo(pPeer.ReleaseAndGetAddressOf())) || !pPeer)
        return VFW_E_NOT_CONNECTED;
    if (FAILED(pPeer->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(ppPosition))) || !*ppPosition) {
        *ppPosition = nullptr;
        return E_NOTIMPL;
    }
    return S_OK;
}

STDMETHODIMP CPosPassThru::GetCapabilities(DWORD* pCapabilities)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->GetCapabilities(pCapabilities);
}

STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD* pCapabilities)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->CheckCapabilities(pCapabilities);
}

STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID* pFormat)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->IsFormatSupported(pFormat);
}

STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID* pFormat)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->QueryPreferredFormat(pFormat);
}

STDMETHODIMP CPosPassThru::GetTimeFormat(GUID* pFormat)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->GetTimeFormat(pFormat);
}

STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID* pFormat)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->IsUsingTimeFormat(pFormat);
}

STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID* pFormat)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->SetTimeFormat(pFormat);
}

STDMETHODIMP CPosPassThru::GetDuration(LONGLONG* pDuration)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->GetDuration(pDuration);
}

STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG* pStop)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->GetStopPosition(pStop);
}

STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG* pCurrent)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->GetCurrentPosition(pCurrent);
}

STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat);
}

STDMETHODIMP CPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
}

STDMETHODIMP CPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->GetPositions(pCurrent, pStop);
}

STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->GetAvailable(pEarliest, pLatest);
}

STDMETHODIMP CPosPassThru::SetRate(double dRate)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->SetRate(dRate);
}

STDMETHODIMP CPosPassThru::GetRate(double* pdRate)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->GetRate(pdRate);
}

STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG* pllPreroll)
{
    ComPtr<IMediaSeeking> p;
    RETURN_IF_FAILED(GetPeerSeeking(p.ReleaseAndGetAddressOf()));
    return p->GetPreroll(pllPreroll);
}

STDMETHODIMP CPosPassThru::GetTypeInfoCount(UINT* pctinfo)
{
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

STDMETHODIMP CPosPassThru::get_Duration(REFTIME* plength)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->get_Duration(plength);
}

STDMETHODIMP CPosPassThru::put_CurrentPosition(REFTIME llTime)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->put_CurrentPosition(llTime);
}

STDMETHODIMP CPosPassThru::get_CurrentPosition(REFTIME* pllTime)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->get_CurrentPosition(pllTime);
}

STDMETHODIMP CPosPassThru::get_StopTime(REFTIME* pllTime)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->get_StopTime(pllTime);
}

STDMETHODIMP CPosPassThru::put_StopTime(REFTIME llTime)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->put_StopTime(llTime);
}

STDMETHODIMP CPosPassThru::get_PrerollTime(REFTIME* pllTime)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->get_PrerollTime(pllTime);
}

STDMETHODIMP CPosPassThru::put_PrerollTime(REFTIME llTime)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->put_PrerollTime(llTime);
}

STDMETHODIMP CPosPassThru::put_Rate(double dRate)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->put_Rate(dRate);
}

STDMETHODIMP CPosPassThru::get_Rate(double* pdRate)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->get_Rate(pdRate);
}

STDMETHODIMP CPosPassThru::CanSeekForward(LONG* pCanSeekForward)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->CanSeekForward(pCanSeekForward);
}

STDMETHODIMP CPosPassThru::CanSeekBackward(LONG* pCanSeekBackward)
{
    ComPtr<IMediaPosition> p;
    RETURN_IF_FAILED(GetPeerPosition(p.ReleaseAndGetAddressOf()));
    return p->CanSeekBackward(pCanSeekBackward);
}
