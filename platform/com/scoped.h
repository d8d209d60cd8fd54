// Owners of the Win32 and OLE resources the product and the base layer hold for a while: a
// registry key, a kernel handle, a library loaded for one call and a VARIANT. Each frees its
// resource once, when it goes out of scope, so that no path forgets it.
#pragma once

#include <windows.h>
#include <oleauto.h>

// Frees a resource of type T with Closer when the owner goes away; T's invalid value is Null.
template <class T, T Null, class Closer>
class CScoped {
public:
    CScoped() = default;
    explicit CScoped(T value) : m_value(value) {}
    ~CScoped() { Reset(); }
    CScoped(const CScoped&) = delete;
    CScoped& operator=(const CScoped&) = delete;

    void Reset(T value = Null)
    {
        if (m_value != Null)
            Closer()(m_value);
        m_value = value;
    }
    // Out-parameter address; frees what was held.
    T* ReleaseAndGetAddressOf()
    {
        Reset();
        return &m_value;
    }
    T Get() const { return m_value; }
    explicit operator bool() const { return m_value != Null; }

private:
    T m_value = Null;
};

struct CRegKeyCloser {
    void operator()(HKEY h) const { RegCloseKey(h); }
};
struct CHandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
struct CLibraryCloser {
    void operator()(HMODULE h) const { FreeLibrary(h); }
};

// An open registry key (null when none).
using CRegKey = CScoped<HKEY, static_cast<HKEY>(nullptr), CRegKeyCloser>;
// A kernel object handle (events, threads, processes; null when none).
using CHandle = CScoped<HANDLE, static_cast<HANDLE>(nullptr), CHandleCloser>;
// A library loaded for one call (null when it could not be loaded).
using CLibrary = CScoped<HMODULE, static_cast<HMODULE>(nullptr), CLibraryCloser>;

// A VARIANT that is initialised at construction and cleared at the end of its scope. Clear
// reports a failure where the caller has to know; the destructor cannot, and tries once more.
class CVariant {
public:
    CVariant() { VariantInit(&m_v); }
    ~CVariant() { VariantClear(&m_v); }
    CVariant(const CVariant&) = delete;
    CVariant& operator=(const CVariant&) = delete;

    HRESULT Clear() { return VariantClear(&m_v); }
    const VARIANT* Get() const { return &m_v; }
    VARIANT* Get() { return &m_v; }

private:
    VARIANT m_v;
};
