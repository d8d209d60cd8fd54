/*
 * Moves whole files in and out of memory and reads a track's stored values back through the real
 * COM component. ReadTrack creates its own database object, opens the path, fetches the profile
 * and then the date, and closes again. It reports the outcome of each step in a StoredTrack
 * instead of asserting, so the caller decides what counts as a failure. COM must already be
 * initialised on the calling thread.
 */
#include "EndToEndFixture.h"

#include <oleauto.h>

#include <cstdio>

#include "scoped.h"

std::vector<BYTE> ReadFileBytes(const std::wstring& path)
{
    std::vector<BYTE> bytes;
    FILE* f = _wfopen(path.c_str(), L"rb");
    // A file that cannot be opened and an empty file both give an empty vector.
    if (!f)
        return bytes;
    BYTE buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

bool WriteFileBytes(const std::wstring& path, const std::vector<BYTE>& bytes)
{
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f)
        return false;
    // A short write counts as failure, but the file is left in place.
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    fclose(f);
    return ok;
}

StoredTrack ReadTrack(const std::wstring& dbPath, const wchar_t* key)
{
    StoredTrack t;
    ComPtr<IMediaDatabase> db;
    if (FAILED(CoCreateInstance(CLSID_MediaDatabase, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaDatabase,
                                db.ReleaseAndGetVoidAddressOf())))
        return t;
    t.openResult = db->Open(dbPath.c_str(), MDB_OPEN_CREATE);
    // Both codes mean the database is open; with another one the later fields keep their initial
    // values.
    if (t.openResult != MDB_OK && t.openResult != MDB_S_JOINED)
        return t;
    CVariant profile;
    t.profileResult = db->GetAttributeValue(key, MDA_LEVELGRAM_ATTRIBUTE_ID, profile.Get());
    // A value of another type leaves the profile empty although profileResult is MDB_OK.
    if (t.profileResult == MDB_OK && V_VT(profile.Get()) == (VT_ARRAY | VT_UI1)) {
        SAFEARRAY* psa = V_ARRAY(profile.Get());
        BYTE* p = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(psa, reinterpret_cast<void**>(&p)))) {
            // The bytes are copied while the array data is locked, because the pointer is valid
            // just until the unaccess call. The length is taken from the first bound, which fits a
            // one-dimensional array.
            t.profile.assign(p, p + psa->rgsabound[0].cElements);
            SafeArrayUnaccessData(psa);
        }
    }
    CVariant date;
    t.dateResult = db->GetAttributeValue(key, kDateId, date.Get());
    if (t.dateResult == MDB_OK) {
        t.dateType = V_VT(date.Get());
        if (t.dateType == VT_DATE)
            t.date = V_DATE(date.Get());
    }
    db->GetTrackCount(&t.trackCount);
    db->Close();
    return t;
}

std::vector<BYTE> Bytes(const LevelProfile& profile)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&profile);
    return std::vector<BYTE>(p, p + sizeof(profile));
}
