// Self-registration: COM server keys for every template, and the filter mapper entry for every
// template that carries a filter setup record.
#include "module.h"

#include <uuids.h>

#include <cwchar>

namespace {

const int CLSID_KEY_CHARS = 6 + 39;  // "CLSID\" + "{...}" + terminator

HRESULT ClassKeyName(REFCLSID clsid, WCHAR (&szKey)[CLSID_KEY_CHARS])
{
    WCHAR szClsid[39];
    if (StringFromGUID2(clsid, szClsid, 39) == 0)
        return E_UNEXPECTED;
    swprintf(szKey, CLSID_KEY_CHARS, L"CLSID\\%ls", szClsid);
    return S_OK;
}

LONG SetStringValue(HKEY hKey, LPCWSTR pValueName, LPCWSTR pValue)
{
    const DWORD cb = static_cast<DWORD>((wcslen(pValue) + 1) * sizeof(WCHAR));
    return RegSetValueExW(hKey, pValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pValue), cb);
}

HRESULT RegisterServerKeys(const CFactoryTemplate& t, LPCWSTR pModulePath)
{
    WCHAR szKey[CLSID_KEY_CHARS];
    RETURN_IF_FAILED(ClassKeyName(*t.m_ClsID, szKey));

    HKEY hClass = nullptr;
    LONG lr = RegCreateKeyExW(HKEY_CLASSES_ROOT, szKey, 0, nullptr, 0, KEY_WRITE, nullptr, &hClass, nullptr);
    if (lr != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(lr);
    lr = SetStringValue(hClass, nullptr, t.m_Name);
    HKEY hServer = nullptr;
    if (lr == ERROR_SUCCESS)
        lr = RegCreateKeyExW(hClass, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &hServer, nullptr);
    if (lr == ERROR_SUCCESS) {
        lr = SetStringValue(hServer, nullptr, pModulePath);
        if (lr == ERROR_SUCCESS)
            lr = SetStringValue(hServer, L"ThreadingModel", L"Both");
        RegCloseKey(hServer);
    }
    RegCloseKey(hClass);
    return HRESULT_FROM_WIN32(lr);
}

// Deletes a key with all its subkeys, depth first. A key that cannot be opened is already gone.
LONG DeleteKeyTree(HKEY hParent, LPCWSTR pName)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hParent, pName, 0, KEY_READ | KEY_WRITE, &hKey) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    LONG lr = ERROR_SUCCESS;
    for (;;) {
        WCHAR szSub[256];
        DWORD cch = 256;
        // Always the first subkey: deleting shifts the indices down.
        if (RegEnumKeyExW(hKey, 0, szSub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        lr = DeleteKeyTree(hKey, szSub);
        if (lr != ERROR_SUCCESS)
            break;
    }
    RegCloseKey(hKey);
    if (lr != ERROR_SUCCESS)
        return lr;
    lr = RegDeleteKeyW(hParent, pName);
    return lr == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : lr;
}

HRESULT UnregisterServerKeys(const CFactoryTemplate& t)
{
    WCHAR szKey[CLSID_KEY_CHARS];
    RETURN_IF_FAILED(ClassKeyName(*t.m_ClsID, szKey));
    return HRESULT_FROM_WIN32(DeleteKeyTree(HKEY_CLASSES_ROOT, szKey));
}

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
    CHAR achFileName[MAX_PATH];
    const DWORD cch = GetModuleFileNameA(g_hInst, achFileName, MAX_PATH);
    // A truncated name would register a path that does not exist.
    if (cch == 0 || cch >= MAX_PATH)
        return cch == 0 ? HRESULT_FROM_WIN32(GetLastError()) : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    WCHAR achModulePath[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, achFileName, -1, achModulePath, MAX_PATH) == 0)
        return HRESULT_FROM_WIN32(GetLastError());

    HRESULT hr = S_OK;
    if (bRegister) {
        for (int i = 0; i < g_cTemplates; i++)
            RETURN_IF_FAILED(RegisterServerKeys(g_Templates[i], achModulePath));
    }

    // Uninitialise only what we initialised: a caller in another apartment keeps its COM.
    const HRESULT hrCom = CoInitialize(nullptr);
    hr = MapFilters(bRegister);
    CoFreeUnusedLibraries();
    if (SUCCEEDED(hrCom))
        CoUninitialize();

    if (!bRegister && SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); i++)
            hr = UnregisterServerKeys(g_Templates[i]);
    }
    return hr;
}
