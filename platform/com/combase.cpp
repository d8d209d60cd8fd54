/*
 * Keeps the two counts that DllCanUnloadNow reads and supplies the inner reference counting of COM
 * objects. Constructing or destroying a CBaseObject moves the object count, and ServerLock moves
 * the lock count, both interlocked so threads need no shared lock. A CUnknown deletes itself when
 * its own count returns to zero.
 */
#include "combase.h"

namespace {
volatile LONG g_cActiveObjects = 0;
volatile LONG g_cServerLocks = 0;
}  // namespace

CBaseObject::CBaseObject() { InterlockedIncrement(&g_cActiveObjects); }
CBaseObject::~CBaseObject() { InterlockedDecrement(&g_cActiveObjects); }
LONG CBaseObject::ObjectsActive() { return g_cActiveObjects; }

void ServerLock(BOOL fLock)
{
    if (fLock)
        InterlockedIncrement(&g_cServerLocks);
    else
        InterlockedDecrement(&g_cServerLocks);
}

LONG ServerLocks() { return g_cServerLocks; }

// The count starts at 0, so the creator must add a reference before anything releases one: a
// release from 0 gives -1 and skips the delete.
CUnknown::CUnknown(LPCWSTR /*pName*/, LPUNKNOWN pUnk)
    : m_cRef(0),
      // Not aggregated: the owner is our own inner IUnknown.
      m_pUnknown(pUnk ? pUnk : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)))
{
}

CUnknown::~CUnknown() = default;

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    if (riid == IID_IUnknown)
        return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    const LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) {
        // Guard against re-entry while the destructor releases what it holds.
        m_cRef = 1;
        delete this;
        // A literal, because m_cRef no longer exists after the delete.
        return 0;
    }
    return static_cast<ULONG>(c);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv)
{
    CHECK_POINTER(ppv);
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}
