// Plain COM self-registration: the server keys of every template of the module.
#include "module.h"

#include <cwchar>

#include "scoped.h"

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

    CRegKey classKey;
    LONG lr = RegCreateKeyExW(HKEY_CLASSES_ROOT, szKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                              classKey.ReleaseAndGetAddressOf(), nullptr);
    if (lr != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(lr);
    lr = SetStringValue(classKey.Get(), nullptr, t.m_Name);
    CRegKey serverKey;
    if (lr == ERROR_SUCCESS)
        lr = RegCreateKeyExW(classKey.Get(), L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr,
                             serverKey.ReleaseAndGetAddressOf(), nullptr);
    if (lr == ERROR_SUCCESS)
        lr = SetStringValue(serverKey.Get(), nullptr, pModulePath);
    if (lr == ERROR_SUCCESS)
        lr = SetStringValue(serverKey.Get(), L"ThreadingModel", L"Both");
    return HRESULT_FROM_WIN32(lr);
}

// Deletes a key with all its subkeys, depth first. A key that cannot be opened is already gone.
LONG DeleteKeyTree(HKEY hParent, LPCWSTR pName)
{
    LONG lr = ERROR_SUCCESS;
    {
        CRegKey key;
        if (RegOpenKeyExW(hParent, pName, 0, KEY_READ | KEY_WRITE, key.ReleaseAndGetAddressOf()) != ERROR_SUCCESS)
            return ERROR_SUCCESS;
        for (;;) {
            WCHAR szSub[256];
            DWORD cch = 256;
            // Always the first subkey: deleting shifts the indices down.
            if (RegEnumKeyExW(key.Get(), 0, szSub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            lr = DeleteKeyTree(key.Get(), szSub);
            if (lr != ERROR_SUCCESS)
                return lr;
        }
    }
    lr = RegDeleteKeyW(hParent, pName);
    return lr == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : lr;
}

HRESULT UnregisterServerKeys(const CFactoryTemplate& t)
{
    WCHAR szKey[CLSID_KEY_CHARS];
    RETURN_IF_FAILED(ClassKeyName(*t.m_ClsID, szKey));
    return HRESULT_FROM_WIN32(DeleteKeyTree(HKEY_CLASSES_ROOT, szKey));
}

// The module's own path, wide throughout: a folder name outside the ANSI code page would not
// survive a round trip through it. A truncated name would register a path that does not exist.
HRESULT ModulePath(WCHAR (&szPath)[MAX_PATH])
{
    const DWORD cch = GetModuleFileNameW(g_hInst, szPath, MAX_PATH);
    if (cch == 0)
        return HRESULT_FROM_WIN32(GetLastError());
    if (cch >= MAX_PATH)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    return S_OK;
}

}  // namespace

STDAPI ComDllRegisterServer(BOOL bRegister)
{
    if (!bRegister) {
        for (int i = 0; i < g_cTemplates; i++)
            RETURN_IF_FAILED(UnregisterServerKeys(g_Templates[i]));
        return S_OK;
    }
    WCHAR szModulePath[MAX_PATH];
    RETURN_IF_FAILED(ModulePath(szModulePath));
    for (int i = 0; i < g_cTemplates; i++)
        RETURN_IF_FAILED(RegisterServerKeys(g_Templates[i], szModulePath));
    return S_OK;
}
