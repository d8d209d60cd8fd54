// Writing: an append that fails leaves the file byte for byte and the state as they were; a
// whole-file replacement (a compaction) goes through a temporary file and one rename, and no
// name in its way, nor a leftover, stops it.
#include "db_fixture.h"

#include <algorithm>

namespace dbtest {
namespace {

TEST_F(DbTest, HeldFileRefusesWritesAndKeepsTheOldState)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(1)));
    const Bytes before = ReadFileBytes(m_dbPath);

    // Another program holding the file, sharing only reading: nothing can be written.
    HANDLE hHeld = CreateFileW(m_dbPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    EXPECT_EQ(MDB_E_IO, PutProfile(db, L"k", ProfileBytes(2)));
    EXPECT_EQ(MDB_E_IO, PutProfile(db, L"new", ProfileBytes(2)));
    EXPECT_EQ(MDB_E_IO, db->CreateAttribute(kDateId, kDateId, ATTR_TYPE_DATE, 0));
    Var v;
    EXPECT_EQ(MDB_OK, db->GetAttributeValue(L"k", kLevelgramId, &v.v)) << "reading goes on meanwhile";
    EXPECT_EQ(ProfileBytes(1), BytesOf(v.v));
    CloseHandle(hHeld);
    EXPECT_EQ(before, ReadFileBytes(m_dbPath));
    EXPECT_EQ(DbFiles(), FolderEntries(m_folder));
    EXPECT_EQ(MDB_E_NO_TRACK, db->GetAttributeValue(L"new", kLevelgramId, &v.v));
    LONG found = 1;
    EXPECT_EQ(MDB_OK, db->FindAttribute(kDateId, &found));
    EXPECT_EQ(0, found);

    // Once the file is free again, writing resumes from the old state.
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(3)));
    ASSERT_EQ(MDB_OK, db->Close());
    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    EXPECT_EQ(MDB_OK, again->GetAttributeValue(L"k", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(3), BytesOf(v.v));
    LONG n = 0;
    EXPECT_EQ(MDB_OK, again->GetTrackCount(&n));
    EXPECT_EQ(1, n);
}

// Rewriting one big value supersedes the earlier copies until the file is compacted.
TEST_F(DbTest, CompactionKeepsEveryCurrentValueAndNoNameStopsIt)
{
    // A folder at the temporary file's usual name, and a file there that cannot be removed.
    const std::wstring temp = m_dbPath + L".tmp";
    ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, AcquireLike(db, L"small", ProfileBytes(5), 40005.0));
    Bytes big(48 << 10);
    size_t largest = 0;
    for (uint8_t round = 0; round < 8; round++) {
        for (size_t i = 0; i < big.size(); i++)
            big[i] = static_cast<uint8_t>(round * 31 + i);
        ASSERT_EQ(MDB_OK, PutProfile(db, L"big", big)) << "round " << int(round);
        largest = std::max(largest, ReadFileBytes(m_dbPath).size());
    }
    const size_t now = ReadFileBytes(m_dbPath).size();
    EXPECT_LT(now, largest) << "never compacted";
    EXPECT_LT(now, 3 * big.size()) << "superseded values kept";
    const DWORD attributes = GetFileAttributesW(temp.c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
    ASSERT_EQ(MDB_OK, db->Close());

    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    Var v;
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"big", kLevelgramId, &v.v));
    EXPECT_EQ(big, BytesOf(v.v));
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"small", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(5), BytesOf(v.v));
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"small", kDateId, &v.v));
    EXPECT_EQ(40005.0, v.v.date);
    std::set<std::wstring> expected = DbFiles();
    expected.insert(MEDIADB_FILE_NAME L".tmp");
    EXPECT_EQ(expected, FolderEntries(m_folder));
}

TEST_F(DbTest, TemporariesLeftByACrashAreRemovedAtOpen)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(1)));
    ASSERT_EQ(MDB_OK, db->Close());
    // What writers that died before their rename leave: half-written new files.
    WriteFileBytes(m_dbPath + L".tmp", Bytes(ReadFileBytes(m_dbPath).size() / 2, 0xCD));
    WriteFileBytes(m_dbPath + L".tmp.1234-5", Bytes(10, 0xCD));

    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    Var v;
    EXPECT_EQ(MDB_OK, again->GetAttributeValue(L"k", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(1), BytesOf(v.v));
    EXPECT_EQ(DbFiles(), FolderEntries(m_folder));
}

}  // namespace
}  // namespace dbtest
