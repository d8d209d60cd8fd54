// Several writers at once: objects of one process, threads, and a second process. No write
// that returned 0 may be lost.
#include "db_fixture.h"

#include <thread>

namespace dbtest {
namespace {

// Every track "<prefix><i>" for i < count holds what AcquireLike wrote for it.
void ExpectTracks(IMediaDatabase* db, const std::wstring& prefix, int count)
{
    for (int i = 0; i < count; i++) {
        const std::wstring key = prefix + std::to_wstring(i);
        Var v;
        ASSERT_EQ(MDB_OK, db->GetAttributeValue(key.c_str(), kLevelgramId, &v.v))
            << "lost: " << testing::PrintToString(key);
        EXPECT_EQ(ProfileBytes(static_cast<uint8_t>(i)), BytesOf(v.v));
        ASSERT_EQ(MDB_OK, db->GetAttributeValue(key.c_str(), kDateId, &v.v));
        EXPECT_EQ(40000.0 + i, v.v.date);
    }
}

TEST_F(DbTest, TwoObjectsInterleavingLoseNothing)
{
    IMediaDatabase* a = OpenDb(m_dbPath, MDB_S_CREATED);
    IMediaDatabase* b = OpenDb(m_dbPath, MDB_S_JOINED);
    for (int i = 0; i < 10; i++) {
        const std::wstring n = std::to_wstring(i);
        ASSERT_EQ(MDB_OK, AcquireLike(a, (L"a" + n).c_str(), ProfileBytes(static_cast<uint8_t>(i)), 40000.0 + i));
        ASSERT_EQ(MDB_OK, AcquireLike(b, (L"b" + n).c_str(), ProfileBytes(static_cast<uint8_t>(i)), 40000.0 + i));
    }
    // One closes while the other goes on writing.
    ASSERT_EQ(MDB_OK, a->Close());
    ASSERT_EQ(MDB_OK, AcquireLike(b, L"b10", ProfileBytes(10), 40010.0));
    ASSERT_EQ(MDB_OK, b->Close());

    IMediaDatabase* c = OpenDb(m_dbPath, MDB_OK);
    ExpectTracks(c, L"a", 10);
    ExpectTracks(c, L"b", 11);
}

// The host's "--jobs 8": eight filters, each with its own object, acquiring at once.
TEST_F(DbTest, EightThreadsWithOwnObjectsLoseNothing)
{
    const int kThreads = 8, kTracks = 15;
    IMediaDatabase* dbs[kThreads];
    for (IMediaDatabase*& db : dbs)
        db = NewDb();
    LONG opened[kThreads], failed[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            opened[t] = dbs[t]->Open(m_dbPath.c_str(), MDB_OPEN_CREATE);
            const std::wstring prefix = L"t" + std::to_wstring(t) + L"-";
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
        EXPECT_TRUE(opened[t] == MDB_S_CREATED || opened[t] == MDB_S_JOINED || opened[t] == MDB_OK) << opened[t];
        created += opened[t] == MDB_S_CREATED;
        EXPECT_EQ(MDB_OK, failed[t]) << "thread " << t;
    }
    EXPECT_EQ(1, created);

    IMediaDatabase* check = OpenDb(m_dbPath, MDB_OK);
    LONG n = 0;
    EXPECT_EQ(MDB_OK, check->GetTrackCount(&n));
    EXPECT_EQ(kThreads * kTracks, n);
    for (int t = 0; t < kThreads; t++)
        ExpectTracks(check, L"t" + std::to_wstring(t) + L"-", kTracks);
}

// The test program again, as a second process writing into the same database.
HANDLE StartChild(const std::wstring& path, const std::wstring& prefix, int count)
{
    WCHAR exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd =
        L"\"" + std::wstring(exe) + L"\" --mediadb-child \"" + path + L"\" " + prefix + L" " + std::to_wstring(count);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

TEST_F(DbTest, SecondProcessWritingMeanwhileLosesNothing)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, AcquireLike(db, L"first", ProfileBytes(0), 40000.0));

    const int kChildTracks = 40;
    HANDLE hChild = StartChild(m_dbPath, L"child-", kChildTracks);
    ASSERT_NE(nullptr, hChild) << "CreateProcess failed, error " << GetLastError();
    // Keep writing for as long as the child does, so that the two really overlap.
    int written = 0;
    const DWORD start = GetTickCount();
    while (written < kChildTracks || WaitForSingleObject(hChild, 0) == WAIT_TIMEOUT) {
        ASSERT_EQ(MDB_OK, AcquireLike(db, (L"parent-" + std::to_wstring(written)).c_str(),
                                      ProfileBytes(static_cast<uint8_t>(written)), 40000.0 + written));
        written++;
        ASSERT_LT(GetTickCount() - start, 120000u) << "the child did not finish";
    }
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
    EXPECT_EQ(1 + kChildTracks + written, n);
    ExpectTracks(check, L"child-", kChildTracks);
    ExpectTracks(check, L"parent-", written);
}

}  // namespace
}  // namespace dbtest
