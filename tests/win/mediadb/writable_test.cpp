// A database that cannot be written: it is still read, and every write is refused with a code
// that names the cause (the file, a folder that cannot be made), changing nothing; once the
// cause is gone, writes go on.
#include "db_fixture.h"
#include "unix_shell.h"

namespace dbtest {
namespace {

class Unwritable : public DbTest {
protected:
    // A database holding one track, closed.
    void MakeDatabase()
    {
        IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
        ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(1)));
        ASSERT_EQ(MDB_OK, db->Close());
    }

    // Open and reads work; every kind of write answers expected and leaves the file as it was.
    void ExpectWritesRefused(LONG expected)
    {
        const Bytes file = ReadFileBytes(m_dbPath);
        IMediaDatabase* db = OpenDb(m_dbPath, MDB_OK);
        Var v;
        ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k", kLevelgramId, &v.v));
        EXPECT_EQ(ProfileBytes(1), BytesOf(v.v));
        EXPECT_EQ(expected, PutProfile(db, L"k", ProfileBytes(2)));
        EXPECT_EQ(expected, db->CreateAttribute(kLevelgramId, L"Levelgram", ATTR_TYPE_BYTES, 0));
        EXPECT_EQ(expected, db->RemoveTrack(L"k"));
        EXPECT_EQ(file, ReadFileBytes(m_dbPath));
        EXPECT_EQ(MDB_OK, db->Close());
    }

    void ExpectWritesWork()
    {
        IMediaDatabase* db = OpenDb(m_dbPath, MDB_OK);
        EXPECT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(3)));
        Var v;
        ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k", kLevelgramId, &v.v));
        EXPECT_EQ(ProfileBytes(3), BytesOf(v.v));
        EXPECT_EQ(MDB_OK, db->Close());
    }
};

// The lock is on the database file itself: what stands beside it (a folder or a sealed file at
// the names of a lock file or a journal, as an older build or a cleaner may leave) stops nothing.
TEST_F(Unwritable, NothingBesideTheDatabaseStopsWrites)
{
    MakeDatabase();
    ASSERT_TRUE(CreateDirectoryW((m_dbPath + L".lock").c_str(), nullptr));
    WriteFileBytes(m_dbPath + L".old", Bytes{1, 2, 3});
    ASSERT_TRUE(SetFileAttributesW((m_dbPath + L".old").c_str(), FILE_ATTRIBUTE_READONLY));
    ExpectWritesWork();
    const std::wstring other = m_folder + L"\\new\\" MEDIADB_FILE_NAME;
    ASSERT_TRUE(CreateDirectoryW((m_folder + L"\\new").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((other + L".lock").c_str(), nullptr));
    EXPECT_EQ(MDB_S_CREATED, NewDb()->Open(other.c_str(), MDB_OPEN_CREATE));
    SetFileAttributesW((m_dbPath + L".old").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Unwritable, ReadOnlyDatabaseFileRefusesWrites)
{
    MakeDatabase();
    ASSERT_TRUE(SetFileAttributesW(m_dbPath.c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE h = CreateFileW(m_dbPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        SetFileAttributesW(m_dbPath.c_str(), FILE_ATTRIBUTE_NORMAL);
        GTEST_SKIP() << "a read-only file is not refused to writers here";
    }
    ExpectWritesRefused(MDB_E_READ_ONLY);
    ASSERT_TRUE(SetFileAttributesW(m_dbPath.c_str(), FILE_ATTRIBUTE_NORMAL));
    ExpectWritesWork();
}

// chattr +i, where this machine allows it (root on a file system that has the flag).
class Immutable : public Unwritable {
protected:
    static bool Chattr(const std::wstring& path, bool on)
    {
        const std::string unix = UnixPath(path);
        return !unix.empty() && RunUnixShell(std::string("chattr ") + (on ? "+i" : "-i") + " '" + unix + "'");
    }
    void TearDown() override
    {
        for (const std::wstring& p : m_flagged)
            Chattr(p, false);
        Unwritable::TearDown();
    }
    // False when the flag cannot be set here.
    bool Flag(const std::wstring& path)
    {
        if (!Chattr(path, true))
            return false;
        m_flagged.push_back(path);
        return true;
    }
    void Unflag(const std::wstring& path) { ASSERT_TRUE(Chattr(path, false)); }

    std::vector<std::wstring> m_flagged;
};

TEST_F(Immutable, ImmutableFilesAndFoldersRefuseWritesByCause)
{
    MakeDatabase();
    if (!Flag(m_dbPath))
        GTEST_SKIP() << "chattr +i is not permitted here";
    ExpectWritesRefused(MDB_E_READ_ONLY);
    Unflag(m_dbPath);
    ExpectWritesWork();

    // A folder that takes no new file: no database is made in it, nor any folder below it.
    const std::wstring frozen = m_folder + L"\\frozen";
    ASSERT_TRUE(CreateDirectoryW(frozen.c_str(), nullptr));
    ASSERT_TRUE(Flag(frozen));
    EXPECT_EQ(MDB_E_READ_ONLY, NewDb()->Open((frozen + L"\\" MEDIADB_FILE_NAME).c_str(), MDB_OPEN_CREATE));
    EXPECT_EQ(MDB_E_NO_FOLDER, NewDb()->Open((frozen + L"\\sub\\" MEDIADB_FILE_NAME).c_str(), MDB_OPEN_CREATE));
    EXPECT_TRUE(FolderEntries(frozen).empty());
}

}  // namespace
}  // namespace dbtest
