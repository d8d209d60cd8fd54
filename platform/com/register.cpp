// Plain COM self-registration: the server keys of every template of the module.
#include "module.h"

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

// The module's own path; a truncated name would register a path that does not exist.
HRESULT ModulePath(WCHAR (&szPath)[MAX_PATH])
{
    CHAR achFileName[MAX_PATH];
    const DWORD cch = GetModuleFileNameA(g_hInst, achFileName, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH)
        return cch == 0 ? HRESULT_FROM_WIN32(GetLastError()) : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    if (MultiByteToWideChar(CP_ACP, 0, achFileName, -1, szPath, MAX_PATH) == 0)
        return HRESULT_FROM_WIN32(GetLastError());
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
