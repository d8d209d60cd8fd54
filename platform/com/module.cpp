// Class objects, server lifetime and the entry point, all driven by the module's template table.
#include "module.h"

#include <new>

HINSTANCE g_hInst = nullptr;

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CUnknown(L"Class factory", nullptr), m_pTemplate(pTemplate)
{
}

STDMETHODIMP CClassFactory::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    *ppv = nullptr;
    // AddRef inside GetInterface delegates to the owner, which is this factory itself because the
    // constructor passes a null outer object.
    if (riid == IID_IUnknown || riid == IID_IClassFactory)
        return GetInterface(static_cast<IClassFactory*>(this), ppv);
    return E_NOINTERFACE;
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    *ppv = nullptr;
    // An aggregated object can only hand its inner IUnknown to the outer one.
    if (pUnkOuter && riid != IID_IUnknown)
        return E_NOINTERFACE;

    HRESULT hr = S_OK;
    CUnknown* pObj = nullptr;
    // An exception returns here as a failure code; a failure the creation function reports itself
    // arrives separately in hr.
    RETURN_IF_FAILED(ComBoundary([&] {
        pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
        return S_OK;
    }));
    // A null object with hr still S_OK is treated as out of memory.
    if (!pObj)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        // No reference has been taken yet, so the object is deleted directly; a release would take
        // the count from 0 to -1.
        delete pObj;
        return hr;
    }

    // The temporary reference makes a failed lookup delete the object on its release.
    pObj->NonDelegatingAddRef();
    hr = pObj->NonDelegatingQueryInterface(riid, ppv);
    // Unaggregated, a successful lookup runs the count 0, 1, 2, 1, leaving the caller's reference;
    // a failed one runs 0, 1, 0.
    pObj->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock)
{
    ServerLock(fLock);
    return S_OK;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory)
        return E_NOINTERFACE;

    for (int i = 0; i < g_cTemplates; i++) {
        const CFactoryTemplate* pT = &g_Templates[i];
        if (!pT->IsClassID(rclsid))
            continue;
        CClassFactory* pFactory = new (std::nothrow) CClassFactory(pT);
        if (!pFactory)
            return E_OUTOFMEMORY;
        // This single reference belongs to the caller, whose Release then deletes the factory.
        pFactory->NonDelegatingAddRef();
        *ppv = static_cast<IClassFactory*>(pFactory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// A class factory is a CBaseObject too, so holding one keeps the module loaded even without
// LockServer.
STDAPI DllCanUnloadNow() { return (ServerLocks() > 0 || CBaseObject::ObjectsActive() > 0) ? S_FALSE : S_OK; }

namespace {
// Runs the routines in table order for both loading and unloading. The boundary's result is
// dropped, so one that throws neither stops the later ones nor fails the attach.
void CallInitRoutines(BOOL bLoading)
{
    for (int i = 0; i < g_cTemplates; i++) {
        if (!g_Templates[i].m_lpfnInit)
            continue;
        // Nothing may unwind out of the loader's call.
        ComBoundary([&] {
            g_Templates[i].m_lpfnInit(bLoading, g_Templates[i].m_ClsID);
            return S_OK;
        });
    }
}
}  // namespace

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID /*pv*/)
{
    switch (ulReason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(hInstance);
        // Stored before the init routines run, so they can already use the handle.
        g_hInst = hInstance;
        CallInitRoutines(TRUE);
        break;
    case DLL_PROCESS_DETACH:
        CallInitRoutines(FALSE);
        break;
    default:
        break;
    }
    return TRUE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD ulReason, LPVOID pv)
{
    return DllEntryPoint(hInstance, ulReason, pv);
}
