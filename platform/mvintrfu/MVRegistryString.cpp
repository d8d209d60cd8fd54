// Registry string access: values are read through a private buffer, because stored REG_SZ data
// need not be terminated and may change between the size query and the read.
#include "MVInternal.h"

#include <cwchar>
#include <memory>
#include <new>

namespace mvi {

MVINTRFCRESULT FromWin32(LONG rc)
{
    switch (rc) {
    case ERROR_SUCCESS:
        return MVI_OK;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return MVI_E_NOTFOUND;
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_MEMORY:
        return MVI_E_MEMORY;
    default:
        return MVI_E_REGISTRY;
    }
}

MVINTRFCRESULT ReadString(HKEY key, LPCWSTR valueName, LPWSTR dest, DWORD capacity, DWORD* length)
{
    // A value that keeps growing under us is given up after a few tries.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = 0, cbData = 0;
        LONG rc = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &cbData);
        if (rc != ERROR_SUCCESS)
            return FromWin32(rc);
        if (type != REG_SZ)
            return MVI_E_TYPE;

        // Room for every whole character of the data plus our own terminator.
        const DWORD cchBuf = cbData / sizeof(WCHAR) + 2;
        std::unique_ptr<WCHAR[]> buf(new (std::nothrow) WCHAR[cchBuf]);
        if (!buf)
            return MVI_E_MEMORY;
        DWORD cbRead = (cchBuf - 1) * sizeof(WCHAR);
        rc = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buf.get()), &cbRead);
        if (rc == ERROR_MORE_DATA)
            continue;
        if (rc != ERROR_SUCCESS)
            return FromWin32(rc);
        if (type != REG_SZ)
            return MVI_E_TYPE;

        const DWORD cchData = cbRead / sizeof(WCHAR);
        buf[cchData] = L'\0';
        const DWORD cch = static_cast<DWORD>(wcsnlen(buf.get(), cchData));
        if (length)
            *length = cch;
        if (cch >= capacity)
            return MVI_E_TOOSMALL;
        wmemcpy(dest, buf.get(), cch);
        dest[cch] = L'\0';
        return MVI_OK;
    }
    return MVI_E_REGISTRY;
}

}  // namespace mvi

extern "C" MVINTRFCRESULT WINAPI MVGetRegistryStringValueData(HKEY root, LPCWSTR subkey, LPCWSTR valueName, LPWSTR dest,
                                                              DWORD capacity, DWORD* length)
{
    if (dest && capacity > 0)
        dest[0] = L'\0';
    if (length)
        *length = 0;
    if (!root || !dest)
        return MVI_E_ARG;

    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS)
        return mvi::FromWin32(rc);
    const MVINTRFCRESULT r = mvi::ReadString(key, valueName, dest, capacity, length);
    RegCloseKey(key);
    return r;
}

extern "C" MVINTRFCRESULT WINAPI MVSetRegistryStringValueData(HKEY root, LPCWSTR subkey, LPCWSTR valueName,
                                                              LPCWSTR value)
{
    if (!root || !value)
        return MVI_E_ARG;
    const size_t cch = wcslen(value);
    if (cch >= MAXDWORD / sizeof(WCHAR))
        return MVI_E_ARG;

    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(root, subkey ? subkey : L"", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return mvi::FromWin32(rc);
    rc = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                        static_cast<DWORD>((cch + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return mvi::FromWin32(rc);
}
