// Roles of the test program as a second process (sessions.h):
//   --mediadb-writer PATH PREFIX COUNT THREADS  writes tracks PREFIX0 .. with AcquireLike, THREADS
//                                               objects at once; prints "ok I" after each track
//   --mediadb-check PATH PREFIX COUNT           every one of those tracks holds what was written
//   --mediadb-verify PATH LIST                  the same for the tracks LIST names, one
//                                               "PREFIX I" a line
//   --mediadb-hold-lock PATH EVENT              takes the writer's lock, sets EVENT, waits forever
//   --mediadb-churn PATH PREFIX ROUNDS          ROUNDS times: writes tracks PREFIX0 .. PREFIX9, then
//                                               removes them
#include "sessions.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "db_fixture.h"

namespace dbtest {

namespace {

// The component straight from its DLL, as a host that links nothing of it.
class CComponent {
public:
    CComponent()
    {
        m_hDll = LoadLibraryW(DllPath().c_str());
        if (m_hDll)
            m_pfnGet = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
                reinterpret_cast<void*>(GetProcAddress(m_hDll, "DllGetClassObject")));
    }
    ~CComponent()
    {
        if (m_hDll)
            FreeLibrary(m_hDll);
    }
    IMediaDatabase* New()
    {
        IClassFactory* pFactory = nullptr;
        IMediaDatabase* db = nullptr;
        if (!m_pfnGet || FAILED(m_pfnGet(CLSID_MediaDatabase, IID_IClassFactory, reinterpret_cast<void**>(&pFactory))))
            return nullptr;
        pFactory->CreateInstance(nullptr, IID_IMediaDatabase, reinterpret_cast<void**>(&db));
        pFactory->Release();
        return db;
    }

private:
    HMODULE m_hDll = nullptr;
    HRESULT(STDAPICALLTYPE* m_pfnGet)(REFCLSID, REFIID, void**) = nullptr;
};

bool Opened(LONG r) { return r == MDB_OK || r == MDB_S_CREATED || r == MDB_S_JOINED; }

int Writer(const std::wstring& path, const std::wstring& prefix, int count, int threads)
{
    CComponent component;
    std::vector<int> failed(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            IMediaDatabase* db = component.New();
            if (!db || !Opened(db->Open(path.c_str(), MDB_OPEN_CREATE))) {
                failed[t] = 1;
                if (db)
                    db->Release();
                return;
            }
            for (int i = t; i < count; i += threads) {
                const std::wstring key = prefix + std::to_wstring(i);
                const LONG r = AcquireLike(db, key.c_str(), ProfileBytes(static_cast<uint8_t>(i)), 40000.0 + i);
                if (r != MDB_OK) {
                    std::printf("failed %d: %ld\n", i, r);
                    failed[t]++;
                } else {
                    std::printf("ok %d\n", i);
                }
                std::fflush(stdout);
            }
            db->Close();
            db->Release();
        });
    }
    int total = 0;
    for (int t = 0; t < threads; t++) {
        workers[t].join();
        total += failed[t];
    }
    return total == 0 ? 0 : 1;
}

// Whether the track holds exactly what Writer wrote for its number.
bool Holds(IMediaDatabase* db, const std::wstring& prefix, int i)
{
    const std::wstring key = prefix + std::to_wstring(i);
    Var profile, date;
    if (db->GetAttributeValue(key.c_str(), kLevelgramId, &profile.v) != MDB_OK || profile.v.vt != (VT_ARRAY | VT_UI1) ||
        db->GetAttributeValue(key.c_str(), kDateId, &date.v) != MDB_OK || date.v.vt != VT_DATE ||
        date.v.date != 40000.0 + i)
        return false;
    void* p = nullptr;
    if (FAILED(SafeArrayAccessData(profile.v.parray, &p)))
        return false;
    const Bytes bytes(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + profile.v.parray->rgsabound[0].cElements);
    SafeArrayUnaccessData(profile.v.parray);
    return bytes == ProfileBytes(static_cast<uint8_t>(i));
}

// Opens the database (it must be valid), checks every track of the list, prints the counts.
int Check(const std::wstring& path, const std::vector<std::pair<std::wstring, int>>& tracks)
{
    CComponent component;
    IMediaDatabase* db = component.New();
    if (!db)
        return 3;
    // Before any track was written (a writer killed that early) there may be no file yet.
    const LONG opened = db->Open(path.c_str(), MDB_OPEN_CREATE);
    if (opened != MDB_OK && !(opened == MDB_S_CREATED && tracks.empty())) {
        std::printf("open: %ld\n", opened);
        db->Release();
        return 2;
    }
    int bad = 0;
    for (const auto& t : tracks) {
        if (!Holds(db, t.first, t.second)) {
            std::printf("wrong or lost: %ls%d\n", t.first.c_str(), t.second);
            bad++;
        }
    }
    LONG count = 0;
    db->GetTrackCount(&count);
    std::printf("checked %d, wrong or lost %d, tracks in the database %ld\n", static_cast<int>(tracks.size()), bad,
                count);
    db->Close();
    db->Release();
    return bad == 0 ? 0 : 1;
}

int CheckRange(const std::wstring& path, const std::wstring& prefix, int count)
{
    std::vector<std::pair<std::wstring, int>> tracks;
    for (int i = 0; i < count; i++)
        tracks.emplace_back(prefix, i);
    return Check(path, tracks);
}

int CheckList(const std::wstring& path, const std::wstring& list)
{
    FILE* f = _wfopen(list.c_str(), L"r");
    if (!f)
        return 4;
    std::vector<std::pair<std::wstring, int>> tracks;
    char prefix[256];
    int i = 0;
    while (std::fscanf(f, "%255s %d", prefix, &i) == 2)
        tracks.emplace_back(std::wstring(prefix, prefix + strlen(prefix)), i);
    std::fclose(f);
    return Check(path, tracks);
}

int Churn(const std::wstring& path, const std::wstring& prefix, int rounds)
{
    CComponent component;
    IMediaDatabase* db = component.New();
    if (!db || !Opened(db->Open(path.c_str(), MDB_OPEN_CREATE)))
        return 2;
    int failed = 0;
    for (int r = 0; r < rounds; r++) {
        for (int i = 0; i < 10; i++)
            failed += AcquireLike(db, (prefix + std::to_wstring(i)).c_str(), ProfileBytes(static_cast<uint8_t>(i)),
                                  40000.0 + i) != MDB_OK;
        for (int i = 0; i < 10; i++)
            failed += db->RemoveTrack((prefix + std::to_wstring(i)).c_str()) != MDB_OK;
    }
    db->Release();
    return failed == 0 ? 0 : 1;
}

int HoldLock(const std::wstring& path, const std::wstring& event)
{
    HANDLE hLock = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    OVERLAPPED ov = {};
    ov.Offset = MDB_LOCK_BYTE;
    if (hLock == INVALID_HANDLE_VALUE || !LockFileEx(hLock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov))
        return 2;
    HANDLE hEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
    if (!hEvent || !SetEvent(hEvent))
        return 3;
    Sleep(INFINITE);
    return 0;
}

}  // namespace

bool RunRole(int argc, wchar_t** argv, int* exitCode)
{
    if (argc < 2)
        return false;
    const std::wstring role = argv[1];
    if (role == L"--mediadb-writer" && argc == 6)
        *exitCode = Writer(argv[2], argv[3], _wtoi(argv[4]), _wtoi(argv[5]));
    else if (role == L"--mediadb-check" && argc == 5)
        *exitCode = CheckRange(argv[2], argv[3], _wtoi(argv[4]));
    else if (role == L"--mediadb-verify" && argc == 4)
        *exitCode = CheckList(argv[2], argv[3]);
    else if (role == L"--mediadb-churn" && argc == 5)
        *exitCode = Churn(argv[2], argv[3], _wtoi(argv[4]));
    else if (role == L"--mediadb-hold-lock" && argc == 4)
        *exitCode = HoldLock(argv[2], argv[3]);
    else
        return false;
    return true;
}

}  // namespace dbtest
