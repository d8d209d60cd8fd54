#include "EndToEndFixture.h"

#include <oleauto.h>

#include <cstdio>

std::vector<BYTE> ReadFileBytes(const std::wstring& path)
{
    std::vector<BYTE> bytes;
    FILE* f = _wfopen(path.c_str(), L"rb");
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
    if (t.openResult != MDB_OK && t.openResult != MDB_S_JOINED)
        return t;
    VARIANT v;
    t.profileResult = db->GetAttributeValue(key, MDA_LEVELGRAM_ATTRIBUTE_ID, &v);
    if (t.profileResult == MDB_OK) {
        if (V_VT(&v) == (VT_ARRAY | VT_UI1)) {
            BYTE* p = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(V_ARRAY(&v), reinterpret_cast<void**>(&p)))) {
                t.profile.assign(p, p + V_ARRAY(&v)->rgsabound[0].cElements);
                SafeArrayUnaccessData(V_ARRAY(&v));
            }
        }
        VariantClear(&v);
    }
    t.dateResult = db->GetAttributeValue(key, kDateId, &v);
    if (t.dateResult == MDB_OK) {
        t.dateType = V_VT(&v);
        if (t.dateType == VT_DATE)
            t.date = V_DATE(&v);
        VariantClear(&v);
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
