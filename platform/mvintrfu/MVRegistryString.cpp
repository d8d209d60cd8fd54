// Registry string access: values are read through a private buffer, because stored REG_SZ data
// need not be terminated and may change between the size query and the read.
#include "MVInternal.h"

#include <cwchar>
#include <memory>
#include <new>

#include "scoped.h"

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

namespace {

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The string of a REG_EXPAND_SZ value with its environment variables expanded, as Windows' own
// readers of path values give it; null when out of memory or it cannot be expanded.
std::unique_ptr<WCHAR[]> Expanded(LPCWSTR raw)
{
    const DWORD cch = ExpandEnvironmentStringsW(raw, nullptr, 0);
    if (cch == 0)
        return nullptr;
    std::unique_ptr<WCHAR[]> out(new (std::nothrow) WCHAR[cch]);
    if (!out || ExpandEnvironmentStringsW(raw, out.get(), cch) != cch)
        return nullptr;
    return out;
}

}  // namespace

MVINTRFCRESULT ReadString(HKEY key, LPCWSTR valueName, LPWSTR dest, DWORD capacity, DWORD* length)
{
    // A value that keeps growing under us is given up after a few tries.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = 0, cbData = 0;
        LONG rc = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &cbData);
        if (rc != ERROR_SUCCESS)
            return FromWin32(rc);
        if (!IsStringType(type))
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
        if (!IsStringType(type))
            return MVI_E_TYPE;

        DWORD cchData = cbRead / sizeof(WCHAR);
        buf[cchData] = L'\0';
        if (type == REG_EXPAND_SZ) {
            buf = Expanded(buf.get());
            if (!buf)
                return MVI_E_MEMORY;
            cchData = static_cast<DWORD>(wcslen(buf.get()));
        }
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

    CRegKey key;
    const LONG rc = RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, key.ReleaseAndGetAddressOf());
    if (rc != ERROR_SUCCESS)
        return mvi::FromWin32(rc);
    return mvi::ReadString(key.Get(), valueName, dest, capacity, length);
}

extern "C" MVINTRFCRESULT WINAPI MVSetRegistryStringValueData(HKEY root, LPCWSTR subkey, LPCWSTR valueName,
                                                              LPCWSTR value)
{
    if (!root || !value)
        return MVI_E_ARG;
    const size_t cch = wcslen(value);
    if (cch >= MAXDWORD / sizeof(WCHAR))
        return MVI_E_ARG;

    CRegKey key;
    LONG rc = RegCreateKeyExW(root, subkey ? subkey : L"", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              key.ReleaseAndGetAddressOf(), nullptr);
    if (rc != ERROR_SUCCESS)
        return mvi::FromWin32(rc);
    rc = RegSetValueExW(key.Get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                        static_cast<DWORD>((cch + 1) * sizeof(WCHAR)));
    return mvi::FromWin32(rc);
}
