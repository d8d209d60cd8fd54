// Plain COM plumbing: the aggregation-aware object base, the module's live-object and
// server-lock counts, critical sections, and small helpers for checked calls and for the
// exception boundary of every COM entry point.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <new>

// The inner (non-delegating) IUnknown of an aggregatable object.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Counts every live base-layer object of the module; DllCanUnloadNow reads it.
class CBaseObject {
public:
    CBaseObject();
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
    static LONG ObjectsActive();
};

// Server lock count, raised and lowered by IClassFactory::LockServer.
void ServerLock(BOOL fLock);
LONG ServerLocks();

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // pUnk is the outer object when aggregated, else null (the object owns itself).
    CUnknown(LPCWSTR pName, LPUNKNOWN pUnk);
    virtual ~CUnknown();

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // The object that interface calls delegate to: the outer object, or this object's inner IUnknown.
    LPUNKNOWN GetOwner() const { return m_pUnknown; }
    LONG RefCount() const { return m_cRef; }

protected:
    volatile LONG m_cRef;

private:
    LPUNKNOWN const m_pUnknown;
};

// Gives a class the three IUnknown methods of its interfaces, delegating to the owner.
#define DECLARE_IUNKNOWN                                                                                               \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); }    \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                                            \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Hands out an interface with one added reference.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

class CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_cs); }
    ~CCritSec() { DeleteCriticalSection(&m_cs); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;
    void Lock() { EnterCriticalSection(&m_cs); }
    void Unlock() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

class CAutoLock {
public:
    explicit CAutoLock(CCritSec* pLock) : m_pLock(pLock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_pLock;
};

// Owning COM interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.m_p) {}
    ComPtr(ComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ~ComPtr() { Reset(); }
    ComPtr& operator=(ComPtr o) noexcept
    {
        T* t = m_p;
        m_p = o.m_p;
        o.m_p = t;
        return *this;
    }

    void Reset()
    {
        if (m_p) {
            T* p = m_p;
            m_p = nullptr;
            p->Release();
        }
    }
    // Takes ownership of a pointer that already carries a reference.
    void Attach(T* p)
    {
        Reset();
        m_p = p;
    }
    T* Detach()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    // Out-parameter address; releases what was held.
    T** ReleaseAndGetAddressOf()
    {
        Reset();
        return &m_p;
    }
    void** ReleaseAndGetVoidAddressOf() { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    template <class U>
    HRESULT As(ComPtr<U>* out) const
    {
        if (!m_p)
            return E_POINTER;
        return m_p->QueryInterface(__uuidof(U), out->ReleaseAndGetVoidAddressOf());
    }

private:
    T* m_p = nullptr;
};

#define RETURN_IF_FAILED(expr)                                                                                         \
    do {                                                                                                               \
        const HRESULT hr_ = (expr);                                                                                    \
        if (FAILED(hr_))                                                                                               \
            return hr_;                                                                                                \
    } while (0)

#define CHECK_POINTER(p)                                                                                               \
    do {                                                                                                               \
        if ((p) == nullptr)                                                                                            \
            return E_POINTER;                                                                                          \
    } while (0)

// Runs the body of a COM entry point: no exception may cross a COM call. Out of memory gives
// outOfMemory, any other exception failed; HRESULTs by default, the interface's own codes else.
template <class F, class R = HRESULT>
R ComBoundary(F&& f, R outOfMemory = E_OUTOFMEMORY, R failed = E_UNEXPECTED) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    } catch (...) {
        return failed;
    }
}
