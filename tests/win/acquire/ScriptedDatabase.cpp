/*
 * Answers the calls of a media database client from a script and records what it was asked to do,
 * all in the global g_script. While a ScriptedDatabaseRegistration exists, COM creation for
 * CLSID_MediaDatabase goes to g_factory, which makes one new object per request. The object logs
 * each call, looks up the result by attribute id and, for a write that succeeds, stores a copy of
 * the value. Since attributes belong to the script and not to the object, an attribute created
 * through one object is found through the next.
 */
#include "ScriptedDatabase.h"

#include <windows.h>
#include <oleauto.h>

// Assigning a fresh DatabaseScript also zeroes liveObjects, so release the objects first: one
// still alive would take the count to -1 on its last Release.
DatabaseScript g_script;

// The attributes stay, so after a failed profile write the retry logs Find and Set for that id but
// no second Create.
void DatabaseScript::Heal()
{
    createHr = S_OK;
    openResult = MDB_OK;
    findResult.clear();
    createResult.clear();
    writeResult.clear();
    lockByteArrays = false;
}

void DatabaseScript::FreeLockedArrays()
{
    // Unlock comes first because SafeArrayDestroy refuses an array that is still locked.
    for (SAFEARRAY* psa : lockedArrays) {
        SafeArrayUnlock(psa);
        SafeArrayDestroy(psa);
    }
    lockedArrays.clear();
}

namespace {

// An id without an entry gets 0, the success result, so a script lists just the ids that should
// fail.
LONG Answer(const std::map<std::wstring, LONG>& results, LPCWSTR id)
{
    const auto it = results.find(id ? id : L"");
    return it == results.end() ? 0 : it->second;
}

// Copies the contents, not the pointer, because the caller clears its VARIANT after the write. The
// value must not be null.
WrittenValue CopyValue(LPCWSTR key, LPCWSTR id, const VARIANT* value, LONG flags)
{
    WrittenValue w;
    w.key = key ? key : L"<null>";
    w.id = id ? id : L"<null>";
    w.flags = flags;
    w.vt = V_VT(value);
    if (w.vt == (VT_ARRAY | VT_UI1) && V_ARRAY(value)) {
        SAFEARRAY* psa = V_ARRAY(value);
        w.dims = SafeArrayGetDim(psa);
        // These bounds make the loop below run zero times if the real ones cannot be read. Bounds
        // are inclusive: 0 and 3 give four bytes.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(psa, 1, &lo);
        SafeArrayGetUBound(psa, 1, &hi);
        w.lowerBound = lo;
        for (LONG i = lo; i <= hi; ++i) {
            BYTE b = 0;
            SafeArrayGetElement(psa, &i, &b);
            w.bytes.push_back(b);
        }
    } else if (w.vt == VT_DATE) {
        w.date = V_DATE(value);
    }
    return w;
}

class CScriptedDatabase final : public IMediaDatabase {
public:
    CScriptedDatabase() { ++g_script.liveObjects; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMediaDatabase) {
            *ppv = static_cast<IMediaDatabase*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // Logs the last release only, so the reference the factory drops leaves no entry. The count is
    // returned from a local because the member is gone after the delete.
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG c = --m_cRef;
        if (c == 0) {
            g_script.calls.push_back(L"Release");
            --g_script.liveObjects;
            delete this;
        }
        return c;
    }

    LONG STDMETHODCALLTYPE GetVersion(LONG*) override { return Unexpected(L"GetVersion"); }
    LONG STDMETHODCALLTYPE GetPath(LPWSTR, ULONG) override { return Unexpected(L"GetPath"); }

    LONG STDMETHODCALLTYPE Open(LPCWSTR path, LONG mode) override
    {
        g_script.calls.push_back(L"Open " + std::wstring(path ? path : L"<null>") + L" " + std::to_wstring(mode));
        return g_script.openResult;
    }
    LONG STDMETHODCALLTYPE Close() override
    {
        g_script.calls.push_back(L"Close");
        return MDB_OK;
    }
    LONG STDMETHODCALLTYPE FindAttribute(LPCWSTR id, LONG* found) override
    {
        g_script.calls.push_back(L"Find " + std::wstring(id ? id : L"<null>"));
        const LONG r = Answer(g_script.findResult, id);
        // On a scripted failure the caller's variable is left untouched.
        if (r == 0)
            *found = g_script.attributes.count(id) ? 1 : 0;
        return r;
    }
    LONG STDMETHODCALLTYPE CreateAttribute(LPCWSTR id, LPCWSTR name, LONG type, LONG flags) override
    {
        g_script.calls.push_back(L"Create " + std::wstring(id ? id : L"<null>") + L" " +
                                 std::wstring(name ? name : L"<null>") + L" " + std::to_wstring(type) + L" " +
                                 std::to_wstring(flags));
        // A scripted failure adds no attribute, so a later Find reports 0 and the caller has to
        // create it again.
        const LONG r = Answer(g_script.createResult, id);
        if (r == 0)
            g_script.attributes.insert(id);
        return r;
    }
    LONG STDMETHODCALLTYPE SetAttributeValues(LPCWSTR key, LONG count, LPCWSTR const* ids, const VARIANT* values,
                                              LONG flags) override
    {
        LPCWSTR id = count > 0 && ids ? ids[0] : nullptr;
        g_script.calls.push_back(L"Set " + std::wstring(key ? key : L"<null>") + L" " + std::to_wstring(count) + L" " +
                                 std::wstring(id ? id : L"<null>") + L" " + std::to_wstring(flags));
        if (g_script.lockByteArrays && values && V_VT(values) == (VT_ARRAY | VT_UI1) && V_ARRAY(values)) {
            // Held past the call, so the commit's VariantClear fails with DISP_E_ARRAYISLOCKED.
            if (SUCCEEDED(SafeArrayLock(V_ARRAY(values))))
                g_script.lockedArrays.push_back(V_ARRAY(values));
        }
        // Runs before the result is looked up, so it is also called for writes that are scripted
        // to fail.
        if (g_script.onWrite)
            g_script.onWrite(id ? id : L"");
        const LONG r = Answer(g_script.writeResult, id);
        // A lock taken above does not hinder the copy, as SafeArray locks nest.
        if (r == 0 && values)
            g_script.writes.push_back(CopyValue(key, id, values, flags));
        return r;
    }

    LONG STDMETHODCALLTYPE GetAttributeValue(LPCWSTR, LPCWSTR, VARIANT*) override
    {
        return Unexpected(L"GetAttributeValue");
    }
    LONG STDMETHODCALLTYPE GetAttributeInfo(LPCWSTR, LPWSTR, ULONG, LONG*) override
    {
        return Unexpected(L"GetAttributeInfo");
    }
    LONG STDMETHODCALLTYPE GetTrackCount(LONG*) override { return Unexpected(L"GetTrackCount"); }
    LONG STDMETHODCALLTYPE GetTrackKey(LONG, LPWSTR, ULONG) override { return Unexpected(L"GetTrackKey"); }
    LONG STDMETHODCALLTYPE RemoveTrack(LPCWSTR) override { return Unexpected(L"RemoveTrack"); }
    LONG STDMETHODCALLTYPE GetTracks(LONG, LPCWSTR const*, VARIANT*) override { return Unexpected(L"GetTracks"); }

private:
    // Private, so that objects can end only through Release.
    ~CScriptedDatabase() = default;
    // The commit has no business with these: log them so the call lists show it.
    LONG Unexpected(LPCWSTR name)
    {
        g_script.calls.push_back(std::wstring(L"Unexpected ") + name);
        return MDB_E_FAIL;
    }

    ULONG m_cRef = 1;
};

class CScriptedFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: COM's references do not own it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP CreateInstance(LPUNKNOWN pOuter, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pOuter)
            return CLASS_E_NOAGGREGATION;
        // Checked before "New" is logged: a refused creation leaves the call list empty.
        if (FAILED(g_script.createHr))
            return g_script.createHr;
        g_script.calls.push_back(L"New");
        CScriptedDatabase* pObj = new CScriptedDatabase();
        // The object starts with one reference. Success raises it to 2 and the Release below
        // leaves the caller's 1; an unsupported interface leaves 1, and that Release deletes the
        // object.
        const HRESULT hr = pObj->QueryInterface(riid, ppv);
        pObj->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

CScriptedFactory g_factory;

}  // namespace

ScriptedDatabaseRegistration::ScriptedDatabaseRegistration() : m_dwCookie(0)
{
    // COM must already be initialised on this thread. REGCLS_MULTIPLEUSE lets one registration
    // serve repeated creations, as a retry after a failed open needs.
    m_hr =
        CoRegisterClassObject(CLSID_MediaDatabase, &g_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_dwCookie);
}

ScriptedDatabaseRegistration::~ScriptedDatabaseRegistration()
{
    // The cookie is valid only if registration succeeded. Revoke on the registering thread, before
    // COM is uninitialised there.
    if (SUCCEEDED(m_hr))
        CoRevokeClassObject(m_dwCookie);
}
