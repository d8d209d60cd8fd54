// Small helpers shared by the fakes.
#pragma once

#include <windows.h>

#include <cstring>
#include <cwchar>

// The caller frees the copy with CoTaskMemFree. "Fake sink" needs (9 + 1) * 2 = 20 bytes,
// terminator included.
inline HRESULT CopyId(LPCWSTR id, LPWSTR* pp)
{
    const size_t cb = (wcslen(id) + 1) * sizeof(WCHAR);
    *pp = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
    if (!*pp)
        return E_OUTOFMEMORY;
    std::memcpy(*pp, id, cb);
    return S_OK;
}

// Accepts null, so cleanup can run on partly filled objects.
template <class T>
void ReleaseAndClear(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}
