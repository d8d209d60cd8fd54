#include "component.h"

#include <cwchar>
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
    const size_t n = wcsnlen(s, maxChars + 1);
    return n > maxChars ? 0 : n;
}

LONG CopyOut(const std::wstring& s, LPWSTR buffer, ULONG capacity)
{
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

template <class Op>
LONG CMediaDatabase::WithDatabase(Op op)
{
    return Guarded([&]() -> LONG {
        CAutoLock object(&m_csObject);
        if (!m_pState)
            return MDB_E_NOT_OPEN;
        CAutoLock state(&m_pState->m_lock);
        CFileLock file(m_pState);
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
    if (capacity > 0)
        buffer[0] = L'\0';
    return Guarded([&]() -> LONG {
        CAutoLock object(&m_csObject);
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
    return WithDatabase([&](CDbState& db) -> LONG {
        *found = db.m_content.attributes.count(id) ? 1 : 0;
        return MDB_OK;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::CreateAttribute(LPCWSTR id, LPCWSTR name, LONG type, LONG flags)
{
    if (!id || !name)
        return MDB_E_POINTER;
    if (!BoundedLength(id, MDB_MAX_ID_CHARS) || wcsnlen(name, MDB_MAX_NAME_CHARS + 1) > MDB_MAX_NAME_CHARS ||
        !IsKnownType(type) || flags != 0)
        return MDB_E_ARG;
    return WithDatabase([&](CDbState& db) -> LONG {
        auto& attributes = db.m_content.attributes;
        auto it = attributes.find(id);
        if (it != attributes.end())
            return it->second.name == name && it->second.type == type ? MDB_OK : MDB_E_EXISTS;
        if (attributes.size() >= kMaxAttributes)
            return MDB_E_FULL;
        Attribute a;
        a.name = name;
        a.type = type;
        it = attributes.emplace(id, std::move(a)).first;
        const LONG r = db.Write();
        if (r != MDB_OK)
            attributes.erase(it);
        return r;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::SetAttributeValues(LPCWSTR key, LONG count, LPCWSTR const* ids,
                                                          const VARIANT* values, LONG flags)
{
    if (!key || !ids || !values)
        return MDB_E_POINTER;
    if (!BoundedLength(key, MDB_MAX_KEY_CHARS))
        return MDB_E_KEY;
    if (count < 1 || count > MDB_MAX_VALUES_PER_CALL || (flags & ~MDB_SET_CREATE_TRACK) != 0)
        return MDB_E_ARG;
    for (LONG i = 0; i < count; i++)
        if (!ids[i])
            return MDB_E_POINTER;
    return WithDatabase([&](CDbState& db) -> LONG {
        auto& tracks = db.m_content.tracks;
        auto track = tracks.find(key);
        if (track == tracks.end() && !(flags & MDB_SET_CREATE_TRACK))
            return MDB_E_NO_TRACK;

        // The whole new record is built aside, so that a refused value changes nothing.
        TrackValues record;
        if (track != tracks.end())
            record = track->second;
        for (LONG i = 0; i < count; i++) {
            auto a = db.m_content.attributes.find(ids[i]);
            if (a == db.m_content.attributes.end())
                return MDB_E_NO_ATTRIBUTE;
            Bytes value;
            const LONG r = ValueFromVariant(a->second.type, values[i], &value);
            if (r != MDB_OK)
                return r;
            record[a->first] = std::move(value);
        }

        const bool added = track == tracks.end();
        if (added)
            track = tracks.emplace(key, std::move(record)).first;
        else
            track->second.swap(record);  // record now holds the old values
        const LONG r = db.Write();
        if (r != MDB_OK) {
            if (added)
                tracks.erase(track);
            else
                track->second.swap(record);
        }
        return r;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetAttributeValue(LPCWSTR key, LPCWSTR id, VARIANT* value)
{
    if (!value)
        return MDB_E_POINTER;
    VariantInit(value);
    if (!key || !id)
        return MDB_E_POINTER;
    if (!BoundedLength(key, MDB_MAX_KEY_CHARS))
        return MDB_E_KEY;
    return WithDatabase([&](CDbState& db) -> LONG {
        auto a = db.m_content.attributes.find(id);
        if (a == db.m_content.attributes.end())
            return MDB_E_NO_ATTRIBUTE;
        auto track = db.m_content.tracks.find(key);
        if (track == db.m_content.tracks.end())
            return MDB_E_NO_TRACK;
        auto v = track->second.find(id);
        if (v == track->second.end())
            return MDB_E_NO_VALUE;
        return ValueToVariant(a->second.type, v->second, value);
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
    return WithDatabase([&](CDbState& db) -> LONG {
        auto a = db.m_content.attributes.find(id);
        if (a == db.m_content.attributes.end())
            return MDB_E_NO_ATTRIBUTE;
        if (name) {
            const LONG r = CopyOut(a->second.name, name, capacity);
            if (r != MDB_OK)
                return r;
        }
        if (type)
            *type = a->second.type;
        return MDB_OK;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetTrackCount(LONG* count)
{
    if (!count)
        return MDB_E_POINTER;
    *count = 0;
    return WithDatabase([&](CDbState& db) -> LONG {
        *count = static_cast<LONG>(db.m_content.tracks.size());
        return MDB_OK;
    });
}

LONG STDMETHODCALLTYPE CMediaDatabase::GetTrackKey(LONG index, LPWSTR buffer, ULONG capacity)
{
    if (!buffer)
        return MDB_E_POINTER;
    if (capacity > 0)
        buffer[0] = L'\0';
    return WithDatabase([&](CDbState& db) -> LONG {
        const auto& tracks = db.m_content.tracks;
        if (index < 0 || static_cast<size_t>(index) >= tracks.size())
            return MDB_E_RANGE;
        auto it = tracks.begin();
        std::advance(it, index);
        return CopyOut(it->first, buffer, capacity);
    });
}
