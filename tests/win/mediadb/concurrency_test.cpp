// Several writers at once: objects of one process, threads, and a second process. No write
// that returned 0 may be lost.
#include "db_fixture.h"

#include <atomic>
#include <thread>

namespace dbtest {
namespace {

// Every track "<prefix><i>" for i < count holds what AcquireLike wrote for it.
void ExpectTracks(IMediaDatabase* db, const std::wstring& prefix, int count)
{
    // A missing track ends this helper at once, but only the helper: ASSERT returns from the
    // function it stands in, and the calling test goes on with its next line.
    for (int i = 0; i < count; i++) {
        const std::wstring key = prefix + std::to_wstring(i);
        Var v;
        ASSERT_EQ(MDB_OK, db->GetAttributeValue(key.c_str(), kLevelgramId, &v.v))
            << "lost: " << testing::PrintToString(key);
        // The seed wraps at 256 while the date does not. Track 300 holds the same bytes as track
        // 44 (300 - 256), and only its date, 40300, tells the two apart.
        EXPECT_EQ(ProfileBytes(static_cast<uint8_t>(i)), BytesOf(v.v));
        ASSERT_EQ(MDB_OK, db->GetAttributeValue(key.c_str(), kDateId, &v.v));
        EXPECT_EQ(40000.0 + i, v.v.date);
    }
}

TEST_F(DbTest, TwoObjectsInterleavingLoseNothing)
{
    // The order decides the answers: the first Open finds no file and creates it, the second finds
    // the path already open in this process and joins.
    IMediaDatabase* a = OpenDb(m_dbPath, MDB_S_CREATED);
    IMediaDatabase* b = OpenDb(m_dbPath, MDB_S_JOINED);
    for (int i = 0; i < 10; i++) {
        const std::wstring n = std::to_wstring(i);
        // The objects take turns, so each write follows one made through the other object and must
        // keep it.
        ASSERT_EQ(MDB_OK, AcquireLike(a, (L"a" + n).c_str(), ProfileBytes(static_cast<uint8_t>(i)), 40000.0 + i));
        ASSERT_EQ(MDB_OK, AcquireLike(b, (L"b" + n).c_str(), ProfileBytes(static_cast<uint8_t>(i)), 40000.0 + i));
    }
    // One closes while the other goes on writing.
    ASSERT_EQ(MDB_OK, a->Close());
    // Index 10 comes on top of the ten from the loop, hence the count of 11 for "b" below.
    ASSERT_EQ(MDB_OK, AcquireLike(b, L"b10", ProfileBytes(10), 40010.0));
    ASSERT_EQ(MDB_OK, b->Close());

    // With a and b both closed, the expected answer is plain MDB_OK: neither created nor joined.
    IMediaDatabase* c = OpenDb(m_dbPath, MDB_OK);
    ExpectTracks(c, L"a", 10);
    ExpectTracks(c, L"b", 11);
}

// The host's "--jobs 8": eight filters, each with its own object, acquiring at once.
TEST_F(DbTest, EightThreadsWithOwnObjectsLoseNothing)
{
    const int kThreads = 8, kTracks = 15;
    IMediaDatabase* dbs[kThreads];
    // All objects are made on this thread, because NewDb appends to the fixture's list without a
    // lock.
    for (IMediaDatabase*& db : dbs)
        db = NewDb();
    // Each thread writes only its own slot, so the arrays need no lock. Only failed starts at
    // zero; opened gets its value from the thread's first statement and is read after the join.
    LONG opened[kThreads], failed[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop moves on before the thread reads it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            opened[t] = dbs[t]->Open(m_dbPath.c_str(), MDB_OPEN_CREATE);
            const std::wstring prefix = L"t" + std::to_wstring(t) + L"-";
            // The first code other than 0 stops the loop and stays in failed[t]; Close is then
            // skipped so that it cannot overwrite it.
            for (int i = 0; i < kTracks && !failed[t]; i++)
                failed[t] = AcquireLike(dbs[t], (prefix + std::to_wstring(i)).c_str(),
                                        ProfileBytes(static_cast<uint8_t>(i)), 40000.0 + i);
            if (!failed[t])
                failed[t] = dbs[t]->Close();
        });
    }
    for (std::thread& th : threads)
        th.join();
    int created = 0;
    for (int t = 0; t < kThreads; t++) {
        // Which answer a thread gets depends on timing: the first creates, one that comes while
        // others are open joins, and one that comes after they have closed gets MDB_OK.
        EXPECT_TRUE(opened[t] == MDB_S_CREATED || opened[t] == MDB_S_JOINED || opened[t] == MDB_OK) << opened[t];
        created += opened[t] == MDB_S_CREATED;
        EXPECT_EQ(MDB_OK, failed[t]) << "thread " << t;
    }
    // Two creators would mean that one of them started the file afresh over the other's.
    EXPECT_EQ(1, created);

    IMediaDatabase* check = OpenDb(m_dbPath, MDB_OK);
    LONG n = 0;
    EXPECT_EQ(MDB_OK, check->GetTrackCount(&n));
    // 8 * 15 = 120. The count also catches surplus tracks, which looking up known keys would not
    // show.
    EXPECT_EQ(kThreads * kTracks, n);
    for (int t = 0; t < kThreads; t++)
        ExpectTracks(check, L"t" + std::to_wstring(t) + L"-", kTracks);
}

// The test program again, as a second process, with the arguments given.
HANDLE StartSelf(const std::wstring& args)
{
    WCHAR exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // Only the program's path is quoted here; a caller whose argument may hold spaces quotes it in
    // args.
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" " + args;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not
    // c_str().
    if (!CreateProcessW(exe, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    // The thread handle is not needed. The process handle goes to the caller, who must close it;
    // null means that no process was started.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

TEST_F(DbTest, SecondProcessWritingMeanwhileLosesNothing)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, AcquireLike(db, L"first", ProfileBytes(0), 40000.0));

    const int kChildTracks = 40;
    HANDLE hChild = StartSelf(L"--mediadb-child \"" + m_dbPath + L"\" child- " + std::to_wstring(kChildTracks));
    ASSERT_NE(nullptr, hChild) << "CreateProcess failed, error " << GetLastError();
    // Keep writing for as long as the child does, so that the two really overlap.
    int written = 0;
    const DWORD start = GetTickCount();
    // A timeout of 0 only asks whether the child has ended. If it ends after 12 parent writes, the
    // loop still goes on to 40; if it takes longer, written grows past 40, so the checks below use
    // written and not the constant.
    while (written < kChildTracks || WaitForSingleObject(hChild, 0) == WAIT_TIMEOUT) {
        ASSERT_EQ(MDB_OK, AcquireLike(db, (L"parent-" + std::to_wstring(written)).c_str(),
                                      ProfileBytes(static_cast<uint8_t>(written)), 40000.0 + written));
        written++;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 0x200, which is 512 ms.
        ASSERT_LT(GetTickCount() - start, 120000u) << "the child did not finish";
    }
    // 99 stays in place if the exit code cannot be fetched, so that fails the check too.
    DWORD code = 99;
    GetExitCodeProcess(hChild, &code);
    CloseHandle(hChild);
    ASSERT_EQ(0u, code) << "the child process failed";

    // The object that stayed open sees the other process's writes, and its own.
    ExpectTracks(db, L"child-", kChildTracks);
    ExpectTracks(db, L"parent-", written);
    ASSERT_EQ(MDB_OK, db->Close());
    IMediaDatabase* check = OpenDb(m_dbPath, MDB_OK);
    LONG n = 0;
    EXPECT_EQ(MDB_OK, check->GetTrackCount(&n));
    // The 1 is the track "first", written before the child was started.
    EXPECT_EQ(1 + kChildTracks + written, n);
    ExpectTracks(check, L"child-", kChildTracks);
    ExpectTracks(check, L"parent-", written);
}

// A listing is one instant of the database: while another process adds and removes tracks, each
// stable track comes exactly once with its values, the keys in strict order, and every track
// listed holds what was written for it.
TEST_F(DbTest, ListingsAreOneInstantWhileAnotherProcessWrites)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    const int kStable = 40;
    for (int i = 0; i < kStable; i++)
        ASSERT_EQ(MDB_OK, AcquireLike(db, (L"stable-" + std::to_wstring(i)).c_str(),
                                      ProfileBytes(static_cast<uint8_t>(i)), 40000.0 + i));
    HANDLE hChild = StartSelf(L"--mediadb-churn \"" + m_dbPath + L"\" churn- 30");
    ASSERT_NE(nullptr, hChild);
    const LPCWSTR ids[] = {kLevelgramId, kDateId, L"no such attribute"};
    int listings = 0, withChurn = 0;
    do {
        Var table;
        ASSERT_EQ(MDB_OK, db->GetTracks(3, ids, &table.v));
        ASSERT_EQ(VT_ARRAY | VT_VARIANT, table.v.vt);
        const ULONG cells = table.v.parray->rgsabound[0].cElements;
        ASSERT_EQ(0u, cells % 4);
        VARIANT* cell = nullptr;
        ASSERT_HRESULT_SUCCEEDED(SafeArrayAccessData(table.v.parray, reinterpret_cast<void**>(&cell)));
        std::wstring last;
        int stable = 0, churn = 0;
        for (ULONG r = 0; r < cells; r += 4) {
            ASSERT_EQ(VT_BSTR, cell[r].vt);
            const std::wstring key(cell[r].bstrVal, SysStringLen(cell[r].bstrVal));
            EXPECT_LT(last, key) << "out of order or twice";
            last = key;
            const bool isStable = key.compare(0, 7, L"stable-") == 0;
            const int n = _wtoi(key.c_str() + (isStable ? 7 : 6));
            stable += isStable;
            churn += !isStable;
            EXPECT_EQ(ProfileBytes(static_cast<uint8_t>(n)), BytesOf(cell[r + 1])) << testing::PrintToString(key);
            // A churned track may be listed between its profile and its date.
            if (isStable || cell[r + 2].vt != VT_EMPTY) {
                ASSERT_EQ(VT_DATE, cell[r + 2].vt) << testing::PrintToString(key);
                EXPECT_EQ(40000.0 + n, cell[r + 2].date);
            }
            EXPECT_EQ(VT_EMPTY, cell[r + 3].vt);
        }
        SafeArrayUnaccessData(table.v.parray);
        EXPECT_EQ(kStable, stable);
        withChurn += churn > 0;
        listings++;
    } while (WaitForSingleObject(hChild, 0) == WAIT_TIMEOUT);
    DWORD code = 1;
    GetExitCodeProcess(hChild, &code);
    CloseHandle(hChild);
    EXPECT_EQ(0u, code) << "the other process's writes failed";
    EXPECT_GT(withChurn, 0) << "no listing met the other process's tracks (" << listings << " listings)";

    // Keys alone, and an empty database's empty table.
    Var keys;
    ASSERT_EQ(MDB_OK, db->GetTracks(0, nullptr, &keys.v));
    EXPECT_EQ(static_cast<ULONG>(kStable), keys.v.parray->rgsabound[0].cElements);
    EXPECT_EQ(MDB_E_ARG, db->GetTracks(-1, nullptr, &keys.v));
    EXPECT_EQ(VT_EMPTY, keys.v.vt);
    IMediaDatabase* empty = OpenDb(m_folder + L"\\empty\\" MEDIADB_FILE_NAME, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, empty->GetTracks(2, ids, &keys.v));
    EXPECT_EQ(0u, keys.v.parray->rgsabound[0].cElements);
}

// A writer killed while it holds the lock: the next one waits only until the kill. One that
// holds it on: the next write gives up after the longest wait, named as a lock held elsewhere.
TEST_F(DbTest, ALockHeldElsewhereIsWaitedForThenNamed)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, PutProfile(db, L"before", ProfileBytes(1)));
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "holder killed" : "holder holds on");
        const std::wstring event =
            L"orlo-mediadb-locked-" + std::to_wstring(GetCurrentProcessId()) + (killed ? L"-k" : L"-h");
        HANDLE hLocked = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
        ASSERT_NE(nullptr, hLocked);
        HANDLE hChild = StartSelf(L"--mediadb-hold-lock \"" + m_dbPath + L"\" " + event);
        ASSERT_NE(nullptr, hChild);
        HANDLE both[] = {hLocked, hChild};
        ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, FALSE, 60000)) << "the child did not take the lock";

        std::atomic<LONG> written(-1);
        const ULONGLONG start = GetTickCount64();
        std::thread writer([&] { written = PutProfile(db, L"after", ProfileBytes(2)); });
        Sleep(300);
        EXPECT_EQ(-1, written) << "a write went on while another process held the lock";
        if (killed)
            ASSERT_TRUE(TerminateProcess(hChild, 9));
        writer.join();
        if (killed) {
            EXPECT_EQ(MDB_OK, written);
        } else {
            EXPECT_EQ(MDB_E_LOCKED, written);
            EXPECT_GE(GetTickCount64() - start, static_cast<ULONGLONG>(MDB_LOCK_WAIT_MS) - 1000);
            ASSERT_TRUE(TerminateProcess(hChild, 9));
        }
        WaitForSingleObject(hChild, 10000);
        CloseHandle(hChild);
        CloseHandle(hLocked);
    }

    Var v;
    ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"after", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(2), BytesOf(v.v));
    ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"before", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(1), BytesOf(v.v));
}

// What a process keeps of a database it closed is brought up to date at its next Open.
TEST_F(DbTest, ReopenSeesWhatAnotherProcessWroteMeanwhile)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, AcquireLike(db, L"mine", ProfileBytes(7), 40007.0));
    ASSERT_EQ(MDB_OK, db->Close());
    HANDLE hChild = StartSelf(L"--mediadb-child \"" + m_dbPath + L"\" child- 5");
    ASSERT_NE(nullptr, hChild);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hChild, 60000));
    DWORD code = 99;
    GetExitCodeProcess(hChild, &code);
    CloseHandle(hChild);
    ASSERT_EQ(0u, code);

    // The same object is opened a second time, not a new one, so anything it kept from before
    // Close is put to the test as well.
    ASSERT_EQ(MDB_OK, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE));
    ExpectTracks(db, L"child-", 5);
    Var v;
    ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"mine", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(7), BytesOf(v.v));
    LONG n = 0;
    EXPECT_EQ(MDB_OK, db->GetTrackCount(&n));
    // "mine" and the child's five.
    EXPECT_EQ(6, n);
}

}  // namespace
}  // namespace dbtest
