// DirectShow self-registration: the COM server keys of every template, and the filter mapper
// entry of every template that carries a filter setup record.
#include "setup.h"

#include <uuids.h>

#include "module.h"

namespace {

// A missing earlier registration is what unregistering wants anyway.
HRESULT IgnoreNotFound(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr; }

HRESULT MapFilter2(IFilterMapper2* pMapper, const AMOVIESETUP_FILTER& f, BOOL bRegister)
{
    HRESULT hr = IgnoreNotFound(pMapper->UnregisterFilter(nullptr, nullptr, *f.clsID));
    if (FAILED(hr) || !bRegister)
        return hr;
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = f.dwMerit;
    rf2.cPins = f.nPins;
    rf2.rgPins = f.lpPin;
    return IgnoreNotFound(pMapper->RegisterFilter(*f.clsID, f.strName, nullptr, nullptr, nullptr, &rf2));
}

const CLSID& OrNull(const CLSID* p) { return p ? *p : CLSID_NULL; }

HRESULT MapFilter1(IFilterMapper* pMapper, const AMOVIESETUP_FILTER& f, BOOL bRegister)
{
    HRESULT hr = IgnoreNotFound(pMapper->UnregisterFilter(*f.clsID));
    if (FAILED(hr) || !bRegister)
        return hr;
    RETURN_IF_FAILED(IgnoreNotFound(pMapper->RegisterFilter(*f.clsID, f.strName, f.dwMerit)));
    for (UINT i = 0; i < f.nPins; i++) {
        const AMOVIESETUP_PIN& pin = f.lpPin[i];
        RETURN_IF_FAILED(
            IgnoreNotFound(pMapper->RegisterPin(*f.clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                                                OrNull(pin.clsConnectsToFilter), pin.strConnectsToPin)));
        for (UINT j = 0; j < pin.nMediaTypes; j++) {
            const AMOVIESETUP_MEDIATYPE& mt = pin.lpMediaType[j];
            RETURN_IF_FAILED(IgnoreNotFound(
                pMapper->RegisterPinType(*f.clsID, pin.strName, OrNull(mt.clsMajorType), OrNull(mt.clsMinorType))));
        }
    }
    return S_OK;
}

// Registers or removes every setup record with the first mapper available; the result of the
// last step taken.
HRESULT MapFilters(BOOL bRegister)
{
    ComPtr<IFilterMapper2> pMapper2;
    ComPtr<IFilterMapper> pMapper1;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  pMapper2.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr))
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              pMapper1.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr))
        return hr;
    for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); i++) {
        const AMOVIESETUP_FILTER* pSetup = g_Templates[i].m_pAMovieSetup_Filter;
        if (!pSetup)
            continue;
        hr = pMapper2 ? MapFilter2(pMapper2.Get(), *pSetup, bRegister) : MapFilter1(pMapper1.Get(), *pSetup, bRegister);
    }
    return hr;
}

}  // namespace

STDAPI AMovieDllRegisterServer2(BOOL bRegister)
{
    if (bRegister)
        RETURN_IF_FAILED(ComDllRegisterServer(TRUE));

    // Uninitialise only what we initialised: a caller in another apartment keeps its COM.
    const HRESULT hrCom = CoInitialize(nullptr);
    HRESULT hr = MapFilters(bRegister);
    CoFreeUnusedLibraries();
    if (SUCCEEDED(hrCom))
        CoUninitialize();

    if (!bRegister && SUCCEEDED(hr))
        hr = ComDllRegisterServer(FALSE);
    return hr;
}
