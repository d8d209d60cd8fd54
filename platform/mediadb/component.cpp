/*
 * Carries out the calls of IMediaDatabase on a database state that several objects of the process
 * can share. A call first checks its arguments, then passes a lambda to WithDatabase, which takes
 * the locks and hands over the state; GetVersion, GetPath, Open and Close do without that step.
 * Readers look things up in the state's index and fetch stored bytes through it, while writers
 * build one complete record and give it to Append. Open has to come before the calls that need a
 * database, and Close or the destructor gives the state back.
 */
#include "component.h"

#include <algorithm>
#include <cwchar>
#include <map>
#include <new>

#include "dbvalue.h"

using namespace mediadb;

namespace {

// No exception may cross a COM method: the interface's own codes for them.
template <class Op>
LONG Guarded(Op op)
{
    return ComBoundary(op, LONG{MDB_E_OUTOFMEMORY}, LONG{MDB_E_FAIL});
}

// The length of s when it is 1..maxChars long, else 0.
size_t BoundedLength(LPCWSTR s, size_t maxChars)
{
    // Counting stops one past the limit, which is enough to tell "too long" from "just fits": with
    // a maximum of 259, 259 characters give 259, while 260 or more give 260 and so 0. An empty
    // string gives 0 too, so callers refuse both with one test.
    const size_t n = wcsnlen(s, maxChars + 1);
    return n > maxChars ? 0 : n;
}

LONG CopyOut(const std::wstring& s, LPWSTR buffer, ULONG capacity)
{
    // Equality is refused because the terminator needs a place: 3 characters need a capacity of 4.
    // A capacity of 0 fails even for an empty string, and a refused buffer is not touched here.
    if (s.size() >= capacity)
        return MDB_E_BUFFER;
    wmemcpy(buffer, s.c_str(), s.size() + 1);
    return MDB_OK;
}

}  // namespace

CUnknown* CALLBACK CMediaDatabase::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    CUnknown* p = new (std::nothrow) CMediaDatabase(pUnk);
    if (!p && phr)
        *phr = E_OUTOFMEMORY;
    return p;
}

CMediaDatabase::CMediaDatabase(LPUNKNOWN pUnk) : CUnknown(L"Media database", pUnk) {}

CMediaDatabase::~CMediaDatabase()
{
    // An object released without Close still holds its share of the state, so it is given up here.
    if (m_pState)
        DetachDatabase(m_pState);
}

STDMETHODIMP CMediaDatabase::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    CHECK_POINTER(ppv);
    if (riid == IID_IMediaDatabase)
        return GetInterface(static_cast<IMediaDatabase*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The locks are taken in the order object, state, file and released in reverse. Holding the object
// lock throughout keeps a Close on another thread from detaching the state while op uses it; the
// state lock serialises different objects that share one database.
template <class Op>
LONG CMediaDatabase::WithDatabase(bool write, Op op)
{
    return Guarded([&]() -> LONG {
        CAutoLock object(&m_csObject);
        if (!m_pState)
            return MDB_E_NOT_OPEN;
        CAutoLock state(&m_pState->m_lock);
        CFileLock file(m_pState, write);
        // The constructor cannot return a code, so a lock that was not obtained shows up here and
        // op is not run.
        if (file.Result() != MDB_OK)
            return file.Result();
        return op(*m_pState);
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetVersion(LONG* version)
{
    if (!version)
        return MDB_E_POINTER;
    *version = MDB_VERSION;
    return MDB_OK;
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetPath(LPWSTR buffer, ULONG capacity)
{
    if (!buffer)
        return MDB_E_POINTER;
    // Emptied before anything can fail, so that the caller finds a terminated string whatever the
    // result.
    if (capacity > 0)
        buffer[0] = L'\0';
    return Guarded([&]() -> LONG {
        CAutoLock object(&m_csObject);
        // Needs just the object lock, which keeps the state attached during the copy; neither the
        // state's lock nor the file's is taken.
        return m_pState ? CopyOut(m_pState->Path(), buffer, capacity) : MDB_E_NOT_OPEN;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::Open(LPCWSTR path, LONG mode)
{
    if (!path)
        return MDB_E_POINTER;
    if (mode != MDB_OPEN_CREATE)
        return MDB_E_MODE;
    return Guarded([&]() -> LONG {
        CAutoLock object(&m_csObject);
        // Opening the same path again attaches nothing further, so a single Close still undoes it.
        // Another path is refused rather than switched to.
        if (m_pState)
            return IsSameDatabase(m_pState, path) ? MDB_S_JOINED : MDB_E_ALREADY_OPEN;
        return AttachDatabase(path, &m_pState);
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::Close()
{
    return Guarded([&]() -> LONG {
        CAutoLock object(&m_csObject);
        if (!m_pState)
            return MDB_E_NOT_OPEN;
        DetachDatabase(m_pState);
        // Cleared so that neither the destructor nor a second Close detaches the same state again.
        m_pState = nullptr;
        return MDB_OK;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::FindAttribute(LPCWSTR id, LONG* found)
{
    if (!id || !found)
        return MDB_E_POINTER;
    *found = 0;
    if (!BoundedLength(id, MDB_MAX_ID_CHARS))
        return MDB_E_ARG;
    return WithDatabase(false, [&](CDbState& db) -> LONG {
        *found = db.Index().FindAttr(id) >= 0 ? 1 : 0;
        return MDB_OK;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::CreateAttribute(LPCWSTR id, LPCWSTR name, LONG type, LONG flags)
{
    if (!id || !name)
        return MDB_E_POINTER;
    // The name is measured directly because it may be empty, which BoundedLength could not tell
    // from too long.
    if (!BoundedLength(id, MDB_MAX_ID_CHARS) || wcsnlen(name, MDB_MAX_NAME_CHARS + 1) > MDB_MAX_NAME_CHARS ||
        !IsKnownType(type) || flags != 0)
        return MDB_E_ARG;
    return WithDatabase(true, [&](CDbState& db) -> LONG {
        // The lookup runs under the writer's lock, the same one that covers Append below. Two
        // writers creating the same id therefore cannot both find it missing.
        const long found = db.Index().FindAttr(id);
        if (found >= 0) {
            const Attribute& a = db.Index().Attr(static_cast<uint32_t>(found));
            return a.name == name && a.type == type ? MDB_OK : MDB_E_EXISTS;
        }
        if (db.Index().AttrCount() >= kMaxAttributes)
            return MDB_E_FULL;
        Attribute a;
        a.id = id;
        a.name = name;
        a.type = type;
        Bytes record;
        PutAttributeRecord(&record, a);
        return db.Append(record);
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::SetAttributeValues(LPCWSTR key, LONG count, LPCWSTR const* ids,
                                                          const VARIANT* values, LONG flags)
{
    if (!key || !ids || !values)
        return MDB_E_POINTER;
    if (!BoundedLength(key, MDB_MAX_KEY_CHARS))
        return MDB_E_KEY;
    // Masking out the one known flag leaves any unknown bits: flags 0 and 1 pass, 2 and 3 are
    // refused.
    if (count < 1 || count > MDB_MAX_VALUES_PER_CALL || (flags & ~MDB_SET_CREATE_TRACK) != 0)
        return MDB_E_ARG;
    for (LONG i = 0; i < count; i++)
        if (!ids[i])
            return MDB_E_POINTER;
    return WithDatabase(true, [&](CDbState& db) -> LONG {
        const std::wstring k(key);
        if (!db.Index().FindTrack(k) && !(flags & MDB_SET_CREATE_TRACK))
            return MDB_E_NO_TRACK;
        // Every value is converted first, so that a refused one writes nothing.
        std::map<uint32_t, Bytes> converted;
        // The map is keyed by attribute number, so a repeated id overwrites its earlier entry: ids
        // A, B, A with numbers 0, 1, 0 leave two entries, and 0 holds the third value. An earlier
        // value of the wrong type still fails the call, even if a later one would replace it.
        for (LONG i = 0; i < count; i++) {
            const long a = db.Index().FindAttr(ids[i]);
            if (a < 0)
                return MDB_E_NO_ATTRIBUTE;
            Bytes value;
            const LONG r = ValueFromVariant(db.Index().Attr(static_cast<uint32_t>(a)).type, values[i], &value);
            if (r != MDB_OK)
                return r;
            converted[static_cast<uint32_t>(a)] = std::move(value);
        }
        std::vector<ValueIn> in;
        // These entries point into the byte buffers of the map, which must stay unchanged until
        // the record has been built.
        for (const auto& v : converted)
            in.push_back(ValueIn{v.first, v.second.data(), v.second.size()});
        Bytes record;
        PutValuesRecord(&record, k, in);
        // All values travel in one record and one Append, which is what makes the call all or
        // nothing.
        return db.Append(record);
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetAttributeValue(LPCWSTR key, LPCWSTR id, VARIANT* value)
{
    if (!value)
        return MDB_E_POINTER;
    // Done ahead of the remaining checks, so the caller may pass value to VariantClear after any
    // later failure.
    VariantInit(value);
    if (!key || !id)
        return MDB_E_POINTER;
    if (!BoundedLength(key, MDB_MAX_KEY_CHARS))
        return MDB_E_KEY;
    return WithDatabase(false, [&](CDbState& db) -> LONG {
        const long a = db.Index().FindAttr(id);
        if (a < 0)
            return MDB_E_NO_ATTRIBUTE;
        const TrackValues* track = db.Index().FindTrack(key);
        if (!track)
            return MDB_E_NO_TRACK;
        auto ref = std::find_if(track->begin(), track->end(),
                                [&](const ValueRef& v) { return static_cast<long>(v.attr) == a; });
        if (ref == track->end())
            return MDB_E_NO_VALUE;
        Bytes bytes;
        const LONG r = db.ReadValue(*ref, &bytes);
        // The stored bytes are interpreted by the type the attribute has in the index.
        return r != MDB_OK ? r : ValueToVariant(db.Index().Attr(static_cast<uint32_t>(a)).type, bytes, value);
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetAttributeInfo(LPCWSTR id, LPWSTR name, ULONG capacity, LONG* type)
{
    if (!id)
        return MDB_E_POINTER;
    if (name && capacity > 0)
        name[0] = L'\0';
    if (type)
        *type = 0;
    return WithDatabase(false, [&](CDbState& db) -> LONG {
        const long found = db.Index().FindAttr(id);
        if (found < 0)
            return MDB_E_NO_ATTRIBUTE;
        const Attribute& a = db.Index().Attr(static_cast<uint32_t>(found));
        if (name) {
            // A name buffer that is too small ends the call before the type is stored, so *type
            // stays 0. A caller wanting just the type passes a null name.
            const LONG r = CopyOut(a.name, name, capacity);
            if (r != MDB_OK)
                return r;
        }
        if (type)
            *type = a.type;
        return MDB_OK;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetTrackCount(LONG* count)
{
    if (!count)
        return MDB_E_POINTER;
    *count = 0;
    return WithDatabase(false, [&](CDbState& db) -> LONG {
        *count = static_cast<LONG>(db.Index().TrackCount());
        return MDB_OK;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetTrackKey(LONG index, LPWSTR buffer, ULONG capacity)
{
    if (!buffer)
        return MDB_E_POINTER;
    if (capacity > 0)
        buffer[0] = L'\0';
    return WithDatabase(false, [&](CDbState& db) -> LONG {
        // The index is tested against the count of this moment. The locks are released between
        // calls, so a track added or removed meanwhile can shift positions or make an index from
        // an earlier GetTrackCount invalid.
        if (index < 0 || static_cast<size_t>(index) >= db.Index().TrackCount())
            return MDB_E_RANGE;
        return CopyOut(db.Index().SortedKey(static_cast<size_t>(index)), buffer, capacity);
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::RemoveTrack(LPCWSTR key)
{
    if (!key)
        return MDB_E_POINTER;
    if (!BoundedLength(key, MDB_MAX_KEY_CHARS))
        return MDB_E_KEY;
    return WithDatabase(true, [&](CDbState& db) -> LONG {
        const std::wstring k(key);
        // Checked under the writer's lock, so an unknown key adds no removal record.
        if (!db.Index().FindTrack(k))
            return MDB_E_NO_TRACK;
        Bytes record;
        PutRemovalRecord(&record, k);
        return db.Append(record);
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetTracks(LONG count, LPCWSTR const* ids, VARIANT* table)
{
    if (!table)
        return MDB_E_POINTER;
    VariantInit(table);
    if (count < 0 || count > MDB_MAX_VALUES_PER_CALL)
        return MDB_E_ARG;
    if (count > 0 && !ids)
        return MDB_E_POINTER;
    for (LONG i = 0; i < count; i++)
        if (!ids[i])
            return MDB_E_POINTER;
    return WithDatabase(false, [&](CDbState& db) -> LONG {
        CLogIndex& index = db.Index();
        std::vector<long> attrs;
        // An unusable or unknown id becomes -1, which matches no stored value, so its column stays
        // VT_EMPTY instead of failing the call.
        for (LONG i = 0; i < count; i++)
            attrs.push_back(BoundedLength(ids[i], MDB_MAX_ID_CHARS) ? index.FindAttr(ids[i]) : -1);
        // One key cell plus one per requested id: 2 ids and 3 tracks give rows of 3 and 9 cells.
        const size_t width = 1 + attrs.size();
        const size_t cells = index.TrackCount() * width;
        if (cells > 0x7FFFFFFF / sizeof(VARIANT))
            return MDB_E_OUTOFMEMORY;
        // The values come from one read of the file, every record they lie in checked again.
        Bytes file;
        LONG r = count > 0 ? db.ReadWhole(&file) : MDB_OK;
        if (r != MDB_OK)
            return r;
        // The new elements start zeroed, which is VT_EMPTY. The loop relies on this when it skips
        // a missing value, and so does the cleanup of a half-filled table.
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(cells));
        if (!array)
            return MDB_E_OUTOFMEMORY;
        VARIANT* cell = nullptr;
        SafeArrayAccessData(array, reinterpret_cast<void**>(&cell));
        Bytes value;
        for (size_t t = 0; t < index.TrackCount() && r == MDB_OK; t++, cell += width) {
            const std::wstring& key = index.SortedKey(t);
            cell[0].vt = VT_BSTR;
            cell[0].bstrVal = SysAllocStringLen(key.data(), static_cast<UINT>(key.size()));
            if (!cell[0].bstrVal)
                r = MDB_E_OUTOFMEMORY;
            // Dereferenced without a null test because the key has just come from the same index,
            // which the held locks keep unchanged.
            const TrackValues& values = *index.FindTrack(key);
            for (size_t c = 0; c < attrs.size() && r == MDB_OK; c++) {
                auto ref = std::find_if(values.begin(), values.end(),
                                        [&](const ValueRef& v) { return static_cast<long>(v.attr) == attrs[c]; });
                if (ref == values.end())
                    continue;
                if (!IsStillSound(file.data() + ref->record, ref->recordSize))
                    r = MDB_E_DAMAGED;
                else {
                    // Positions count from the start of the file: pos 1000 and size 436 copy bytes
                    // 1000 to 1435.
                    value.assign(file.begin() + ref->pos, file.begin() + ref->pos + ref->size);
                    r = ValueToVariant(index.Attr(ref->attr).type, value, &cell[1 + c]);
                }
            }
        }
        // Must come before SafeArrayDestroy, which refuses an array whose data is still being
        // accessed.
        SafeArrayUnaccessData(array);
        if (r != MDB_OK) {
            // Also frees the strings and arrays already placed in cells; table itself is still
            // VT_EMPTY.
            SafeArrayDestroy(array);
            return r;
        }
        // Filled in once the rows are complete. The array now belongs to the caller, and one
        // VariantClear on table frees it with its contents.
        table->vt = VT_ARRAY | VT_VARIANT;
        table->parray = array;
        return MDB_OK;
    });
}
