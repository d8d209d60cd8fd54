// The media database at library scale, through the component's own interface under Wine: the
// cost of storing one track as the plug-in does (Open, two SetAttributeValues calls, the
// 436-byte profile and then the date, Close; a new track each time, as a first scan makes
// them) by 1 and by 4 writer processes at once, the first Open, and the listing of every
// track with its values (GetTracks, as show --all reads them), in databases of 100, 10,000
// and 100,000 tracks. The 1- and 4-writer runs alternate, twice each per size. Goals: a track
// at 100,000 tracks within 2x of one at 100; 4 writers storing at least as many tracks a
// second as 1; the first Open of 100,000 tracks in a process well under 100 ms; the listing
// of 100,000 tracks well under a second. Before each first Open the page cache is dropped
// where the machine allows it (root on Linux: /proc/sys/vm/drop_caches), so that it reads the
// file from the disk.
//
//   bench_mediadb.exe [tracks stored per writer and run=200] [opens per size=5]
// The databases are made in the file's form directly (each track: a profile and a date), in a
// temporary folder that is removed afterwards.
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MediaDatabase.h"
#include "dblog.h"
#include "unix_shell.h"

namespace {

const wchar_t kLevelgramId[] = MEDIADB_LEVELGRAM_ID;
const wchar_t kDateId[] = MEDIADB_ACQUIRE_DATE_ID;

double Now()
{
    static LARGE_INTEGER f = [] {
        LARGE_INTEGER x;
        QueryPerformanceFrequency(&x);
        return x;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::wstring Key(int i)
{
    wchar_t buf[128];
    swprintf(buf, 128, L"C:\\Music\\Artist %04d\\Album %02d\\%02d Track %06d.wav", i / 100, i % 7, i % 20, i);
    return buf;
}

mediadb::Bytes Profile(int i)
{
    mediadb::Bytes b(436);
    for (size_t k = 0; k < b.size(); k++)
        b[k] = static_cast<uint8_t>(i * 13 + k * 7);
    return b;
}

// A database of n tracks, written whole in the file's form.
void MakeDatabase(const std::wstring& path, int n)
{
    using namespace mediadb;
    Bytes file;
    PutLogHeader(&file, 0x0123456789ABCDEFull + n);
    Attribute profile, date;
    profile.id = kLevelgramId;
    profile.name = L"Levelgram";
    profile.type = ATTR_TYPE_BYTES;
    date.id = date.name = kDateId;
    date.type = ATTR_TYPE_DATE;
    PutAttributeRecord(&file, profile);
    PutAttributeRecord(&file, date);
    for (int i = 0; i < n; i++) {
        const std::wstring key = Key(i);
        const Bytes p = Profile(i);
        const double d = 45000.0 + i;
        PutValuesRecord(&file, key, {ValueIn{0, p.data(), p.size()}});
        PutValuesRecord(&file, key, {ValueIn{1, reinterpret_cast<const uint8_t*>(&d), sizeof d}});
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    // Flushed, so that the first measured write does not pay for writing out this file.
    if (h == INVALID_HANDLE_VALUE || !WriteFile(h, file.data(), static_cast<DWORD>(file.size()), &put, nullptr) ||
        put != file.size() || !FlushFileBuffers(h)) {
        fprintf(stderr, "cannot write %ls\n", path.c_str());
        exit(1);
    }
    CloseHandle(h);
}

struct Component {
    HMODULE hDll;
    IClassFactory* pFactory = nullptr;
    Component()
    {
        wchar_t exe[MAX_PATH];
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        // The DLL from the deliverables folder, as hosts load it.
        hDll = LoadLibraryW(L"" ORLO_DIST_DIR_WIN L"\\MediaDatabase.dll");
        auto get = hDll ? reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
                              reinterpret_cast<void*>(GetProcAddress(hDll, "DllGetClassObject")))
                        : nullptr;
        if (!get || FAILED(get(CLSID_MediaDatabase, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)))) {
            fprintf(stderr, "cannot load MediaDatabase.dll\n");
            exit(1);
        }
    }
    IMediaDatabase* New()
    {
        IMediaDatabase* db = nullptr;
        pFactory->CreateInstance(nullptr, IID_IMediaDatabase, reinterpret_cast<void**>(&db));
        return db;
    }
};

// Drops the machine's page cache (the file was flushed, so its pages are clean); false where
// that is not permitted.
bool DropPageCache() { return RunUnixShell("sync && echo 1 > /proc/sys/vm/drop_caches"); }

// What the first Open of the file is made of: the CRC of every record, and the index's scan.
void TimeParts(const std::wstring& path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    mediadb::Bytes file(GetFileSize(h, nullptr));
    DWORD got = 0;
    ReadFile(h, file.data(), static_cast<DWORD>(file.size()), &got, nullptr);
    CloseHandle(h);
    const double t0 = Now();
    volatile uint32_t crc = mediadb::Crc32(file.data(), file.size());
    const double t1 = Now();
    mediadb::CLogIndex index;
    uint64_t end = 0;
    index.Scan(file.data() + mediadb::kLogHeaderSize, file.size() - mediadb::kLogHeaderSize, mediadb::kLogHeaderSize,
               &end);
    const double t2 = Now();
    (void)crc;
    printf("of a first Open of %zu tracks: CRC of the whole file %.1f ms; index scan with its CRCs %.1f ms\n",
           index.TrackCount(), (t1 - t0) * 1e3, (t2 - t1) * 1e3);
}

// One track as the plug-in stores it: the profile, then the date, in two calls.
void StoreTrack(IMediaDatabase* db, const std::wstring& key, int k)
{
    const mediadb::Bytes p = Profile(k);
    VARIANT v[2];
    for (VARIANT& x : v)
        VariantInit(&x);
    v[0].vt = VT_ARRAY | VT_UI1;
    v[0].parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(p.size()));
    void* data = nullptr;
    SafeArrayAccessData(v[0].parray, &data);
    memcpy(data, p.data(), p.size());
    SafeArrayUnaccessData(v[0].parray);
    v[1].vt = VT_DATE;
    v[1].date = 46000.0 + k;
    LPCWSTR ids[2][1] = {{kLevelgramId}, {kDateId}};
    for (int i = 0; i < 2; i++) {
        if (db->SetAttributeValues(key.c_str(), 1, ids[i], &v[i], MDB_SET_CREATE_TRACK) != MDB_OK) {
            fprintf(stderr, "SetAttributeValues failed\n");
            exit(1);
        }
        VariantClear(&v[i]);
    }
}

const char kUsage[] = "usage: bench_mediadb [tracks stored per writer and run=200] [opens per size=5]\n";

// A whole number from 1 up: every size needs a track stored and an Open to take medians of.
bool TakeCount(const char* text, int& value)
{
    char* end = nullptr;
    const long n = strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 1 || n > 1000000)
        return false;
    value = static_cast<int>(n);
    return true;
}

void Check(LONG r, const char* what)
{
    if (r != MDB_OK) {
        fprintf(stderr, "%s failed: %ld\n", what, r);
        exit(1);
    }
}

HANDLE NamedEvent(const std::wstring& name) { return CreateEventW(nullptr, TRUE, FALSE, name.c_str()); }

// A writer process: loads the database once, says it is ready, waits for the start, then
// stores count tracks, each between an Open and a Close as Acquire makes them, and writes the
// mean cost of one to its result file.
int Writer(const std::wstring& path, const std::wstring& tag, int first, int count)
{
    Component component;
    IMediaDatabase* db = component.New();
    Check(db->Open(path.c_str(), MDB_OPEN_CREATE), "Open");
    db->Close();
    HANDLE ready = NamedEvent(L"orlo-bench-ready-" + tag), go = NamedEvent(L"orlo-bench-go-" + tag.substr(0, tag.find(L'-')));
    SetEvent(ready);
    WaitForSingleObject(go, INFINITE);
    double total = 0;
    for (int k = 0; k < count; k++) {
        const std::wstring key = L"new " + std::to_wstring(first + k) + L" " + Key(first + k);
        const double t0 = Now();
        Check(db->Open(path.c_str(), MDB_OPEN_CREATE), "Open");
        StoreTrack(db, key, k);
        db->Close();
        total += Now() - t0;
    }
    db->Release();
    FILE* f = _wfopen((path + L"." + tag + L".result").c_str(), L"w");
    fprintf(f, "%.3f\n", total / count * 1e6);
    fclose(f);
    return 0;
}

struct WriteRun {
    double trackUs;    // mean cost of a track in one writer
    double perSecond;  // tracks stored a second by all writers together
};

// writers processes storing count tracks each, from key number first on, started at once.
WriteRun RunWriters(const std::wstring& path, int writers, int first, int count, int run)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const std::wstring id = std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(run);
    HANDLE go = NamedEvent(L"orlo-bench-go-" + id);
    std::vector<HANDLE> processes, ready;
    for (int w = 0; w < writers; w++) {
        const std::wstring tag = id + L"-" + std::to_wstring(w);
        ready.push_back(NamedEvent(L"orlo-bench-ready-" + tag));
        std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --writer \"" + path + L"\" " + tag + L" " +
                           std::to_wstring(first + w * count) + L" " + std::to_wstring(count);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(exe, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            fprintf(stderr, "cannot start a writer\n");
            exit(1);
        }
        CloseHandle(pi.hThread);
        processes.push_back(pi.hProcess);
    }
    WaitForMultipleObjects(writers, ready.data(), TRUE, INFINITE);
    const double t0 = Now();
    SetEvent(go);
    WaitForMultipleObjects(writers, processes.data(), TRUE, INFINITE);
    const double wall = Now() - t0;
    WriteRun r{0, writers * count / wall};
    for (int w = 0; w < writers; w++) {
        DWORD code = 1;
        GetExitCodeProcess(processes[w], &code);
        const std::wstring result = path + L"." + id + L"-" + std::to_wstring(w) + L".result";
        FILE* f = _wfopen(result.c_str(), L"r");
        double us = 0;
        if (code != 0 || !f || fscanf(f, "%lf", &us) != 1) {
            fprintf(stderr, "a writer failed\n");
            exit(1);
        }
        fclose(f);
        DeleteFileW(result.c_str());
        r.trackUs += us / writers;
        CloseHandle(processes[w]);
        CloseHandle(ready[w]);
    }
    CloseHandle(go);
    return r;
}

// The time of one listing of every track with its profile and date, as show --all reads them.
double ListTime(Component& component, const std::wstring& path, LONG expected)
{
    IMediaDatabase* db = component.New();
    Check(db->Open(path.c_str(), MDB_OPEN_CREATE), "Open");
    const LPCWSTR ids[2] = {kLevelgramId, kDateId};
    VARIANT table;
    const double t0 = Now();
    Check(db->GetTracks(2, ids, &table), "GetTracks");
    const double t = Now() - t0;
    if (static_cast<LONG>(table.parray->rgsabound[0].cElements) != 3 * expected) {
        fprintf(stderr, "GetTracks listed %lu cells, not %ld\n", table.parray->rgsabound[0].cElements, 3 * expected);
        exit(1);
    }
    VariantClear(&table);
    db->Close();
    db->Release();
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && strcmp(argv[1], "--writer") == 0) {
        std::wstring path(argv[2], argv[2] + strlen(argv[2])), tag(argv[3], argv[3] + strlen(argv[3]));
        return Writer(path, tag, atoi(argv[4]), atoi(argv[5]));
    }
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("%s", kUsage);
        return 0;
    }
    int writes = 200, opens = 5;
    if (argc > 3 || (argc > 1 && !TakeCount(argv[1], writes)) || (argc > 2 && !TakeCount(argv[2], opens))) {
        fprintf(stderr, "%s", kUsage);
        return 2;
    }
    Component component;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"orlo-bench-mediadb-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\" MEDIADB_FILE_NAME;

    // Only the state of the database closed last is kept: opening this one in between makes
    // the next Open a first one again.
    const std::wstring other = folder + L"\\other.dmd";
    auto openOther = [&] {
        IMediaDatabase* db = component.New();
        db->Open(other.c_str(), MDB_OPEN_CREATE);
        db->Close();
        db->Release();
    };
    printf("%8s %8s %12s %12s %10s %8s %14s %10s\n", "tracks", "file MB", "1st Open ms", "reopen ms", "list ms",
           "writers", "track us mean", "tracks/s");
    double first = 0, last = 0, firstOpen = 0, list100k = 0, ratio4 = 1e9;
    bool dropped = true;
    int run = 0;
    for (int n : {100, 10000, 100000}) {
        MakeDatabase(path, n);
        WIN32_FILE_ATTRIBUTE_DATA fa;
        GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &fa);

        // A first Open in the process reads the whole file; an Open after a Close (every
        // Acquire makes one) reads only what was appended since.
        std::vector<double> openTimes, reopenTimes;
        for (int k = 0; k < 2 * opens; k++) {
            if (k % 2 == 0) {
                openOther();
                dropped = DropPageCache() && dropped;
            }
            IMediaDatabase* db = component.New();
            const double t0 = Now();
            Check(db->Open(path.c_str(), MDB_OPEN_CREATE), "Open");
            (k % 2 == 0 ? openTimes : reopenTimes).push_back(Now() - t0);
            db->Close();
            db->Release();
        }
        const double list = ListTime(component, path, n);

        // 1 and 4 writers in turn, twice each.
        WriteRun sums[2] = {};
        int stored = n;
        for (int rep = 0; rep < 2; rep++)
            for (int w : {0, 1}) {
                const int writers = w ? 4 : 1;
                const WriteRun r = RunWriters(path, writers, stored, writes, run++);
                stored += writers * writes;
                sums[w].trackUs += r.trackUs / 2;
                sums[w].perSecond += r.perSecond / 2;
            }
        IMediaDatabase* db = component.New();
        Check(db->Open(path.c_str(), MDB_OPEN_CREATE), "Open");
        LONG count = 0;
        db->GetTrackCount(&count);
        db->Close();
        db->Release();
        if (count != stored) {
            fprintf(stderr, "expected %d tracks, found %ld\n", stored, count);
            return 1;
        }
        for (int w : {0, 1})
            printf("%8d %8.1f %12.1f %12.2f %10.1f %8d %14.1f %10.1f\n", n, fa.nFileSizeLow / 1048576.0,
                   Median(openTimes) * 1e3, Median(reopenTimes) * 1e3, list * 1e3, w ? 4 : 1, sums[w].trackUs,
                   sums[w].perSecond);
        if (n == 100)
            first = sums[0].trackUs;
        last = sums[0].trackUs;
        ratio4 = std::min(ratio4, sums[1].perSecond / sums[0].perSecond);
        firstOpen = Median(openTimes) * 1e3;
        list100k = list * 1e3;
        if (n == 100000)
            TimeParts(path);
        DeleteFileW(path.c_str());
    }
    printf("page cache before each first Open: %s\n", dropped ? "dropped" : "NOT dropped (not permitted here)");
    printf("cost of a track (one writer) at 100,000 tracks / at 100: %.2fx (goal: at most 2x)\n", last / first);
    printf("tracks a second, 4 writers / 1, at the worst size: %.2fx (goal: at least 1x)\n", ratio4);
    printf("first Open of 100,000 tracks: %.1f ms (goal: well under 100 ms)\n", firstOpen);
    printf("listing of 100,000 tracks with their values: %.1f ms (goal: well under 1000 ms)\n", list100k);
    DeleteFileW(other.c_str());
    RemoveDirectoryW(folder.c_str());
    return 0;
}
