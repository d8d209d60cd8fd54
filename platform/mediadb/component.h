// The database object: one IMediaDatabase, attached to at most one open database at a time.
#pragma once

#include "MediaDatabase.h"
#include "combase.h"
#include "dbstore.h"

class CMediaDatabase : public IMediaDatabase, public CUnknown {
public:
    static CUnknown* CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMediaDatabase
    LONG STDMETHODCALLTYPE GetVersion(LONG* version) override;
    LONG STDMETHODCALLTYPE GetPath(LPWSTR buffer, ULONG capacity) override;
    LONG STDMETHODCALLTYPE Open(LPCWSTR path, LONG mode) override;
    LONG STDMETHODCALLTYPE Close() override;
    LONG STDMETHODCALLTYPE FindAttribute(LPCWSTR id, LONG* found) override;
    LONG STDMETHODCALLTYPE CreateAttribute(LPCWSTR id, LPCWSTR name, LONG type, LONG flags) override;
    LONG STDMETHODCALLTYPE SetAttributeValues(LPCWSTR key, LONG count, LPCWSTR const* ids, const VARIANT* values,
                                              LONG flags) override;
    LONG STDMETHODCALLTYPE GetAttributeValue(LPCWSTR key, LPCWSTR id, VARIANT* value) override;
    LONG STDMETHODCALLTYPE GetAttributeInfo(LPCWSTR id, LPWSTR name, ULONG capacity, LONG* type) override;
    LONG STDMETHODCALLTYPE GetTrackCount(LONG* count) override;
    LONG STDMETHODCALLTYPE GetTrackKey(LONG index, LPWSTR buffer, ULONG capacity) override;
    LONG STDMETHODCALLTYPE RemoveTrack(LPCWSTR key) override;
    LONG STDMETHODCALLTYPE GetTracks(LONG count, LPCWSTR const* ids, VARIANT* table) override;

private:
    explicit CMediaDatabase(LPUNKNOWN pUnk);
    ~CMediaDatabase() override;

    // Runs op with the object lock, the open database's state lock and its file lock held
    // (exclusive for a writer), the index current; no exception leaves it.
    template <class Op>
    LONG WithDatabase(bool write, Op op);

    CCritSec m_csObject;
    mediadb::CDbState* m_pState = nullptr;  // the open database, or null
};
