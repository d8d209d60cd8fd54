// The database folder and file-name rules, and opening the database file.
#include "DatabaseLocation.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <cstring>

#include "combase.h"
#include "scoped.h"

namespace {

typedef HRESULT(WINAPI* PFN_SHGETFOLDERPATHW)(HWND, int, HANDLE, DWORD, LPWSTR);

bool IsOpened(LONG result) { return result == MDB_OK || result == MDB_S_CREATED || result == MDB_S_JOINED; }

// True only when the registry holds no "Location" at all (nor its key): asked without a buffer,
// so that a value of any type or length is seen. Any other answer counts as present.
bool LocationIsAbsent()
{
    CRegKey key;
    const LONG rc =
        RegOpenKeyExW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, 0, KEY_QUERY_VALUE, key.ReleaseAndGetAddressOf());
    if (rc != ERROR_SUCCESS)
        return rc == ERROR_FILE_NOT_FOUND;
    return RegQueryValueExW(key.Get(), MEDIADB_LOCATION_VALUE, nullptr, nullptr, nullptr, nullptr) ==
           ERROR_FILE_NOT_FOUND;
}

}  // namespace

LONG GetDatabaseFolder(LPWSTR folder)
{
    DWORD cchLength = 0;
    if (GetDatabaseLocation(folder, DB_FOLDER_CCH, &cchLength) == MVI_OK)
        return 1;

    if (!GetDefaultDatabaseFolder(folder))
        return 0;
    SetDatabaseLocation(folder);  // a folder that cannot be stored is still good for this call
    return 1;
}

LONG GetDefaultDatabaseFolder(LPWSTR folder)
{
    folder[0] = L'\0';
    // The default is for a first use only. A value the media library set that cannot be read
    // as it is (too long, not a string) is its own: left as it is, and nothing is opened.
    if (!LocationIsAbsent())
        return 0;
    WCHAR szDefault[DB_DEFAULT_CCH];
    // Without the application-data folder the default would be a relative path: store none.
    if (FAILED(GetShellFolderPath(nullptr, CSIDL_APPDATA, szDefault)) || szDefault[0] == L'\0')
        return 0;
    if (!PathAppendW(szDefault, MEDIADB_DEFAULT_SUBFOLDER))
        return 0;
    lstrcpynW(folder, szDefault, DB_FOLDER_CCH);
    return 1;
}

MVINTRFCRESULT GetDatabaseLocation(LPWSTR buffer, DWORD capacity, DWORD* length)
{
    return MVGetRegistryStringValueData(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE, buffer,
                                        capacity, length);
}

MVINTRFCRESULT SetDatabaseLocation(LPCWSTR path)
{
    return MVSetRegistryStringValueData(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE, path);
}

LONG GetDatabaseFileName(LPWSTR buffer, DWORD capacity, DWORD* required)
{
    const DWORD cchName = ARRAYSIZE(MEDIADB_FILE_NAME);  // with the terminator
    if (!buffer) {
        if (required)
            *required = cchName;
        return 0;
    }
    if (capacity < cchName)
        return cchName - 1;
    std::memcpy(buffer, MEDIADB_FILE_NAME, sizeof(MEDIADB_FILE_NAME));
    return 0;
}

HRESULT GetShellFolderPath(HWND hwnd, int folder, LPWSTR path)
{
    path[0] = L'\0';
    const CLibrary shFolder(LoadLibraryW(L"SHFolder.dll"));
    if (!shFolder)
        return E_FAIL;

    auto pfnGetFolderPath = reinterpret_cast<PFN_SHGETFOLDERPATHW>(
        reinterpret_cast<void*>(GetProcAddress(shFolder.Get(), "SHGetFolderPathW")));
    if (!pfnGetFolderPath)
        return E_FAIL;
    return pfnGetFolderPath(hwnd, folder | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path);
}

IMediaDatabase* OpenMediaDatabase()
{
    ComPtr<IMediaDatabase> pDatabase;
    const MVINTRFCRESULT created =
        MVCreateInstance(CLSID_MediaDatabase, nullptr, 0, IID_IMediaDatabase, pDatabase.ReleaseAndGetVoidAddressOf());
    if (created != MVI_OK || !pDatabase)
        return nullptr;

    WCHAR szPath[DB_FOLDER_CCH];
    WCHAR szName[DB_NAME_CCH];
    DWORD cchRequired = 0;
    if (!GetDatabaseFolder(szPath) || GetDatabaseFileName(szName, DB_NAME_CCH, &cchRequired) != 0 ||
        !PathAppendW(szPath, szName) || !IsOpened(pDatabase->Open(szPath, MDB_OPEN_CREATE)))
        return nullptr;
    return pDatabase.Detach();
}
