// Writing: a change goes through a temporary sibling and one rename; when any step fails the
// old file stays byte for byte, the change is dropped and no temporary file lingers.
#include "db_fixture.h"

namespace dbtest {
namespace {

TEST_F(DbTest, FailedWriteLeavesOldFileAndState)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(1)));
    const Bytes before = ReadFileBytes(m_dbPath);

    // A folder where the temporary file must go makes the write fail before the rename.
    const std::wstring temp = m_dbPath + L".tmp";
    ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
    EXPECT_EQ(MDB_E_IO, PutProfile(db, L"k", ProfileBytes(2)));
    EXPECT_EQ(MDB_E_IO, PutProfile(db, L"new", ProfileBytes(2)));
    EXPECT_EQ(MDB_E_IO, db->CreateAttribute(kDateId, kDateId, ATTR_TYPE_DATE, 0));
    EXPECT_EQ(before, ReadFileBytes(m_dbPath));
    Var v;
    EXPECT_EQ(MDB_OK, db->GetAttributeValue(L"k", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(1), BytesOf(v.v));
    EXPECT_EQ(MDB_E_NO_TRACK, db->GetAttributeValue(L"new", kLevelgramId, &v.v));
    LONG found = 1;
    EXPECT_EQ(MDB_OK, db->FindAttribute(kDateId, &found));
    EXPECT_EQ(0, found);

    // Once the way is clear again, writing resumes from the old state.
    ASSERT_TRUE(RemoveDirectoryW(temp.c_str()));
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(3)));
    ASSERT_EQ(MDB_OK, db->Close());
    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    EXPECT_EQ(MDB_OK, again->GetAttributeValue(L"k", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(3), BytesOf(v.v));
    LONG n = 0;
    EXPECT_EQ(MDB_OK, again->GetTrackCount(&n));
    EXPECT_EQ(1, n);
    EXPECT_EQ(std::set<std::wstring>{MEDIADB_FILE_NAME}, FolderEntries(m_folder));
}

TEST_F(DbTest, RefusedRenameLeavesOldFileAndNoTemporary)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(1)));
    const Bytes before = ReadFileBytes(m_dbPath);

    // Another program holding the file without FILE_SHARE_DELETE: it cannot be replaced.
    HANDLE hHeld = CreateFileW(m_dbPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    EXPECT_EQ(MDB_E_IO, PutProfile(db, L"k", ProfileBytes(2)));
    EXPECT_EQ(std::set<std::wstring>{MEDIADB_FILE_NAME}, FolderEntries(m_folder));
    CloseHandle(hHeld);
    EXPECT_EQ(before, ReadFileBytes(m_dbPath));
    Var v;
    EXPECT_EQ(MDB_OK, db->GetAttributeValue(L"k", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(1), BytesOf(v.v));
}

TEST_F(DbTest, TemporaryLeftByACrashIsRemovedAtOpen)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(1)));
    ASSERT_EQ(MDB_OK, db->Close());
    // What a writer that died before its rename leaves: a half-written new file.
    WriteFileBytes(m_dbPath + L".tmp", Bytes(ReadFileBytes(m_dbPath).size() / 2, 0xCD));

    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    Var v;
    EXPECT_EQ(MDB_OK, again->GetAttributeValue(L"k", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(1), BytesOf(v.v));
    EXPECT_EQ(std::set<std::wstring>{MEDIADB_FILE_NAME}, FolderEntries(m_folder));
}

}  // namespace
}  // namespace dbtest
