// Plug-in category registration, its enumeration, and in-process object creation.
#include "MVInternal.h"

#include <shlwapi.h>

#include <cwchar>
#include <memory>
#include <new>

#include "scoped.h"

namespace {

// wcsnlen counts at most this many characters plus one, so a longer name shows up as 256 without
// being read to its end.
const DWORD kMaxKeyName = 255;       // longest registry key name
const DWORD kMaxModulePath = 32768;  // longest Win32 path
const int kGuidChars = 38;           // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"

// One key name under the plug-ins key: a backslash would enter a category elsewhere.
bool IsValidCategory(LPCWSTR category)
{
    if (!category)
        return false;
    // The length tests come before wcschr, which needs a terminated string: a count of 255 or less
    // proves that a terminator was found. An empty name is refused because its path would not name
    // a category of its own.
    const size_t cch = wcsnlen(category, kMaxKeyName + 1);
    return cch > 0 && cch <= kMaxKeyName && !wcschr(category, L'\\');
}

// MVI_PLUGINS_KEY\<category>, and \{clsid} after it when clsid is given.
void CategoryPath(WCHAR (&path)[512], LPCWSTR category, const CLSID* clsid)
{
    WCHAR guid[kGuidChars + 1] = L"";
    if (clsid)
        StringFromGUID2(*clsid, guid, kGuidChars + 1);
    // The longest result fits: 31 characters of MVI_PLUGINS_KEY, a backslash, 255 of category, a
    // backslash and 38 of guid make 326, plus the terminator. This relies on the callers having
    // passed category through IsValidCategory. Without clsid the format has two fields and
    // swprintf ignores the extra guid argument.
    swprintf(path, 512, clsid ? L"%ls\\%ls\\%ls" : L"%ls\\%ls", MVI_PLUGINS_KEY, category, guid);
}

MVINTRFCRESULT SetString(HKEY key, LPCWSTR name, LPCWSTR value)
{
    // RegSetValueExW takes a size in bytes, and REG_SZ data should include its terminator: "ab" is
    // stored as 6 bytes.
    const DWORD cb = static_cast<DWORD>((wcslen(value) + 1) * sizeof(WCHAR));
    return mvi::FromWin32(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), cb));
}

}  // namespace

extern "C" MVINTRFCRESULT WINAPI MVRegisterServer(HINSTANCE hModule, const CLSID* clsid, LPCWSTR friendlyName,
                                                  LPCWSTR category, LPCWSTR, LPCWSTR)
{
#ifdef MVI_TEST_REGISTER_FAILS
    // A test build only: a library that refuses every registration, for the installer's rollback.
    return MVI_E_REGISTRY;
#endif
    if (!hModule || !clsid || !IsValidCategory(category))
        return MVI_E_ARG;

    std::unique_ptr<WCHAR[]> module(new (std::nothrow) WCHAR[kMaxModulePath]);
    if (!module)
        return MVI_E_MEMORY;
    const DWORD cchModule = GetModuleFileNameW(hModule, module.get(), kMaxModulePath);
    if (cchModule == 0 || cchModule >= kMaxModulePath)
        return MVI_E_ARG;

    WCHAR path[512];
    CategoryPath(path, category, clsid);
    CRegKey key;
    const LONG rc = RegCreateKeyExW(MVI_PLUGINS_ROOT, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                    key.ReleaseAndGetAddressOf(), nullptr);
    if (rc != ERROR_SUCCESS)
        return mvi::FromWin32(rc);
    MVINTRFCRESULT r = SetString(key.Get(), nullptr, friendlyName ? friendlyName : L"");
    if (r == MVI_OK)
        r = SetString(key.Get(), MVI_MODULE_VALUE, module.get());
    return r;
}

extern "C" MVINTRFCRESULT WINAPI MVUnregisterServer(const CLSID* clsid, LPCWSTR category, LPCWSTR, LPCWSTR)
{
    if (!clsid || !IsValidCategory(category))
        return MVI_E_ARG;

    WCHAR path[512];
    CategoryPath(path, category, nullptr);
    DWORD subkeys = 1, values = 1;
    {
        // The block ends cat's lifetime before the category key itself is deleted below.
        CRegKey cat;
        LONG rc = RegOpenKeyExW(MVI_PLUGINS_ROOT, path, 0, KEY_READ | KEY_WRITE, cat.ReleaseAndGetAddressOf());
        if (rc == ERROR_FILE_NOT_FOUND)
            return MVI_OK;
        if (rc != ERROR_SUCCESS)
            return mvi::FromWin32(rc);

        WCHAR guid[kGuidChars + 1];
        StringFromGUID2(*clsid, guid, kGuidChars + 1);
        // SHDeleteKeyW also removes whatever lies under the class's key, which RegDeleteKeyW would
        // refuse to do.
        rc = static_cast<LONG>(SHDeleteKeyW(cat.Get(), guid));
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return mvi::FromWin32(rc);
        rc = RegQueryInfoKeyW(cat.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                              nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            return MVI_OK;
    }
    // The class is out either way; an empty category is only tidied away, and a failure here
    // (say another entry just arrived) leaves it in place.
    if (subkeys == 0 && values == 0)
        RegDeleteKeyW(MVI_PLUGINS_ROOT, path);
    return MVI_OK;
}

extern "C" MVINTRFCRESULT WINAPI MVEnumCategory(LPCWSTR category, DWORD index, CLSID* clsid, LPWSTR friendlyName,
                                                DWORD capacity)
{
    // ReadString writes the name only on success, so emptying it here gives callers an empty
    // string on every failure.
    if (friendlyName && capacity > 0)
        friendlyName[0] = L'\0';
    if (!clsid || !IsValidCategory(category))
        return MVI_E_ARG;
    *clsid = CLSID_NULL;

    WCHAR path[512];
    CategoryPath(path, category, nullptr);
    CRegKey cat;
    LONG rc = RegOpenKeyExW(MVI_PLUGINS_ROOT, path, 0, KEY_READ, cat.ReleaseAndGetAddressOf());
    if (rc != ERROR_SUCCESS)
        return mvi::FromWin32(rc);

    MVINTRFCRESULT r = MVI_E_NOTFOUND;
    DWORD seen = 0;
    // Registry positions and index differ, because only subkeys named by a class id are counted.
    // With subkeys "abc", {A} and {B} in that order, index 1 skips "abc", counts {A} as 0 and
    // returns {B}. Each call walks from the start again, so entries added or removed between calls
    // can shift the numbering.
    for (DWORD i = 0;; ++i) {
        WCHAR name[kMaxKeyName + 1];
        // RegEnumKeyExW replaces the capacity with the name's length, terminator excluded, so it
        // must be set again on each pass.
        DWORD cchName = kMaxKeyName + 1;
        rc = RegEnumKeyExW(cat.Get(), i, name, &cchName, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS) {
            r = mvi::FromWin32(rc);
            break;
        }
        CLSID id;
        if (cchName != kGuidChars || name[0] != L'{' || FAILED(IIDFromString(name, &id)))
            continue;
        if (seen++ != index)
            continue;

        *clsid = id;
        r = MVI_OK;
        if (friendlyName) {
            CRegKey entry;
            rc = RegOpenKeyExW(cat.Get(), name, 0, KEY_QUERY_VALUE, entry.ReleaseAndGetAddressOf());
            // MVI_E_NOTFOUND can come from the open, if the key vanished since it was listed, or
            // from a missing default value. Both become an empty name, which still needs one unit
            // for its terminator. *clsid is already set and stays so whatever happens to the name.
            r = mvi::FromWin32(rc);
            if (r == MVI_OK)
                r = mvi::ReadString(entry.Get(), nullptr, friendlyName, capacity, nullptr);
            // An entry without a name has the empty one.
            if (r == MVI_E_NOTFOUND)
                r = capacity > 0 ? MVI_OK : static_cast<MVINTRFCRESULT>(MVI_E_TOOSMALL);
        }
        break;
    }
    return r;
}

extern "C" MVINTRFCRESULT WINAPI MVCreateInstance(const CLSID* clsid, LPUNKNOWN outer, DWORD context, const IID* iid,
                                                  void** ppv)
{
    if (!ppv)
        return MVI_E_ARG;
    *ppv = nullptr;
    if (!clsid || !iid)
        return MVI_E_ARG;

    const DWORD ctx = context ? context : static_cast<DWORD>(CLSCTX_INPROC_SERVER);
    const HRESULT hr = CoCreateInstance(*clsid, outer, ctx, *iid, ppv);
    if (FAILED(hr)) {
        *ppv = nullptr;
        // The HRESULT is dropped here: a caller sees the same result for an unregistered class and
        // an unsupported interface.
        return MVI_E_CREATE;
    }
    return *ppv ? MVI_OK : MVI_E_CREATE;
}
