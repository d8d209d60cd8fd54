// MetaOrloFilter::Acquire: finishes the run and writes its level profile and the acquisition
// date into the media database.
#include "Commit.h"

#include <comdef.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstring>

#include "MediaDatabase.h"
#include "MetaOrloFilter.h"
#include "PreAnalyser.h"

namespace {

const WCHAR kDateAttribute[] = L"Last_Acquire_Date";
constexpr LONG kOpenMode = 1;        // open read-write, creating what is missing
constexpr LONG kSetCreateTrack = 1;  // make the track's record when the key has none

typedef HRESULT(WINAPI* PFN_SHGETFOLDERPATHW)(HWND, int, HANDLE, DWORD, LPWSTR);

bool IsOpened(LONG result) { return result == MDB_OK || result == MDB_S_CREATED || result == MDB_S_JOINED; }

// Creates the attribute unless a lookup that ran says it exists. A lookup that failed is
// taken to mean it exists: the write then tells.
bool EnsureAttribute(IMediaDatabase* pDatabase, LPCWSTR id, LPCWSTR name, LONG type)
{
    LONG found = 0;
    if (pDatabase->FindAttribute(id, &found) != MDB_OK || found != 0)
        return true;
    return pDatabase->CreateAttribute(id, name, type, 0) == MDB_OK;
}

LONG WriteValue(IMediaDatabase* pDatabase, LPCWSTR key, LPCWSTR id, const VARIANT* value)
{
    LPCWSTR ids[1] = {id};
    return pDatabase->SetAttributeValues(key, 1, ids, value, kSetCreateTrack);
}

// A value that cannot be cleared would leak or be freed twice: raise it.
void ClearValue(VARIANT* value)
{
    const HRESULT hr = VariantClear(value);
    if (FAILED(hr))
        _com_issue_error(hr);
}

// Creates the database object and opens the file; null when either fails.
IMediaDatabase* OpenDatabase()
{
    IMediaDatabase* pDatabase = nullptr;
    const MVINTRFCRESULT created =
        MVCreateInstance(CLSID_MediaDatabase, nullptr, 0, IID_IMediaDatabase, reinterpret_cast<void**>(&pDatabase));
    if (created != MVI_OK || !pDatabase) {
        if (pDatabase)
            pDatabase->Release();
        return nullptr;
    }

    WCHAR szPath[DB_FOLDER_CCH];
    WCHAR szName[DB_NAME_CCH];
    DWORD cchRequired = 0;
    if (!GetDatabaseFolder(szPath) || GetDatabaseFileName(szName, DB_NAME_CCH, &cchRequired) != 0 ||
        !PathAppendW(szPath, szName) || !IsOpened(pDatabase->Open(szPath, kOpenMode))) {
        pDatabase->Release();
        return nullptr;
    }
    return pDatabase;
}

}  // namespace

LONG STDMETHODCALLTYPE MetaOrloFilter::Acquire()
{
    try {
        // The profile is taken at once, under the receive lock, so that a late sample cannot
        // reach the engine meanwhile; nothing below changes it.
        BYTE profile[sizeof(LevelProfile)];
        std::memset(profile, 0, sizeof(profile));
        {
            CAutoLock lock(&m_csReceive);
            // No engine: there is no profile, and zeros must not replace a stored one.
            if (!m_pPreAnalyser)
                return 0;
            m_pPreAnalyser->Finish();
            m_pPreAnalyser->CopyProfile(profile, sizeof(profile));
        }
        int32_t version = 0;
        std::memcpy(&version, profile + offsetof(LevelProfile, version), sizeof(version));
        if (version == 0)
            return 0;  // the run was never configured: nothing was measured

        if (!m_pDatabase) {
            m_pDatabase = OpenDatabase();
            if (!m_pDatabase)
                return 0;
        }

        WCHAR szAttribute[260];
        lstrcpynW(szAttribute, MDA_LEVELGRAM_ATTRIBUTE_ID, 260);
        if (!EnsureAttribute(m_pDatabase, szAttribute, L"Levelgram", ATTR_TYPE_BYTES))
            return 0;

        VARIANT varProfile;
        VariantInit(&varProfile);
        MakeByteArrayVariant(&varProfile, profile, sizeof(profile));  // VT_NULL when it fails
        if (WriteValue(m_pDatabase, m_szTrackKey, szAttribute, &varProfile) != MDB_OK) {
            ClearValue(&varProfile);
            return 0;
        }

        if (!EnsureAttribute(m_pDatabase, kDateAttribute, kDateAttribute, ATTR_TYPE_DATE)) {
            ClearValue(&varProfile);
            return 0;
        }

        SYSTEMTIME stNow;
        GetLocalTime(&stNow);
        DATE dateNow = 0;
        if (!SystemTimeToVariantTime(&stNow, &dateNow)) {
            ClearValue(&varProfile);
            return 0;
        }
        VARIANT varDate;
        VariantInit(&varDate);
        V_VT(&varDate) = VT_DATE;
        V_DATE(&varDate) = dateNow;
        if (WriteValue(m_pDatabase, m_szTrackKey, kDateAttribute, &varDate) != MDB_OK) {
            ClearValue(&varDate);
            ClearValue(&varProfile);
            return 0;
        }

        {
            CAutoLock lock(&m_csReceive);
            ReleaseResources();
        }
        ClearValue(&varDate);
        ClearValue(&varProfile);
        return 1;
    } catch (const _com_error&) {
        return 0;
    } catch (...) {
        return 0;
    }
}

LONG GetDatabaseFolder(LPWSTR folder)
{
    DWORD cchLength = 0;
    if (GetDatabaseLocation(folder, DB_FOLDER_CCH, &cchLength) == MVI_OK)
        return 1;

    folder[0] = L'\0';
    WCHAR szDefault[DB_DEFAULT_CCH];
    // Without the application-data folder the default would be a relative path: store none.
    if (FAILED(GetShellFolderPath(nullptr, CSIDL_APPDATA, szDefault)) || szDefault[0] == L'\0')
        return 0;
    if (!PathAppendW(szDefault, DB_DEFAULT_SUBFOLDER))
        return 0;

    SetDatabaseLocation(szDefault);  // a folder that cannot be stored is still good for this call
    lstrcpynW(folder, szDefault, DB_FOLDER_CCH);
    return 1;
}

MVINTRFCRESULT GetDatabaseLocation(LPWSTR buffer, DWORD capacity, DWORD* length)
{
    return MVGetRegistryStringValueData(HKEY_CURRENT_USER, DB_LOCATION_KEY, DB_LOCATION_VALUE, buffer, capacity,
                                        length);
}

MVINTRFCRESULT SetDatabaseLocation(LPCWSTR path)
{
    return MVSetRegistryStringValueData(HKEY_CURRENT_USER, DB_LOCATION_KEY, DB_LOCATION_VALUE, path);
}

LONG GetDatabaseFileName(LPWSTR buffer, DWORD capacity, DWORD* required)
{
    const DWORD cchName = ARRAYSIZE(DB_FILE_NAME);  // with the terminator
    if (!buffer) {
        if (required)
            *required = cchName;
        return 0;
    }
    if (capacity < cchName)
        return cchName - 1;
    std::memcpy(buffer, DB_FILE_NAME, sizeof(DB_FILE_NAME));
    return 0;
}

HRESULT GetShellFolderPath(HWND hwnd, int folder, LPWSTR path)
{
    path[0] = L'\0';
    HMODULE hShFolder = LoadLibraryW(L"SHFolder.dll");
    if (!hShFolder)
        return E_FAIL;

    HRESULT hr = E_FAIL;
    auto pfnGetFolderPath =
        reinterpret_cast<PFN_SHGETFOLDERPATHW>(reinterpret_cast<void*>(GetProcAddress(hShFolder, "SHGetFolderPathW")));
    if (pfnGetFolderPath)
        hr = pfnGetFolderPath(hwnd, folder | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path);
    FreeLibrary(hShFolder);
    return hr;
}

HRESULT MakeByteArrayVariant(VARIANT* value, const BYTE* bytes, ULONG count)
{
    SAFEARRAYBOUND bound;
    bound.cElements = count;
    bound.lLbound = 0;
    SAFEARRAY* psa = SafeArrayCreate(VT_UI1, 1, &bound);
    if (!psa) {
        V_VT(value) = VT_NULL;
        return E_OUTOFMEMORY;
    }
    for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
        BYTE b = bytes[i];
        const HRESULT hr = SafeArrayPutElement(psa, &i, &b);
        if (FAILED(hr)) {
            SafeArrayDestroy(psa);  // not handed out: ours to free
            V_VT(value) = VT_NULL;
            return hr;
        }
    }
    V_VT(value) = VT_ARRAY | VT_UI1;
    V_ARRAY(value) = psa;
    return S_OK;
}
