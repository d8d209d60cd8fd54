// Opening and closing: results 0, 20 and 21, folders created, paths and modes refused.
#include "db_fixture.h"

namespace dbtest {
namespace {

std::wstring PathOf(IMediaDatabase* db)
{
    WCHAR buf[MDB_MAX_PATH_CHARS + 1];
    // Either branch is a pointer; the returned string copies the characters before buf goes out of
    // scope.
    return db->GetPath(buf, MDB_MAX_PATH_CHARS + 1) == MDB_OK ? buf : L"<none>";
}

TEST_F(DbTest, OpenCreatesFileAndFoldersThenReopens)
{
    // None of the three folders exists yet, so Open has to create the whole chain.
    const std::wstring deep = m_folder + L"\\one\\two\\three";
    const std::wstring path = deep + L"\\" MEDIADB_FILE_NAME;
    IMediaDatabase* db = OpenDb(path, MDB_S_CREATED);
    EXPECT_EQ(DbFiles(), FolderEntries(deep));
    EXPECT_EQ(path, PathOf(db));
    // Starts at -1 so that the 0 expected below must have been written by the call.
    LONG count = -1;
    EXPECT_EQ(MDB_OK, db->GetTrackCount(&count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(MDB_OK, db->Close());
    EXPECT_EQ(MDB_E_NOT_OPEN, db->Close());

    // The created file is a valid, empty database.
    IMediaDatabase* again = OpenDb(path, MDB_OK);
    EXPECT_EQ(MDB_OK, again->GetTrackCount(&count));
    EXPECT_EQ(0, count);
    // Forward slashes and dot segments name the same file.
    EXPECT_EQ(MDB_S_JOINED, again->Open((m_folder + L"/one/./two/../two/three/" MEDIADB_FILE_NAME).c_str(), 1));
}

TEST_F(DbTest, OpenWhileOpenJoinsOrRefuses)
{
    IMediaDatabase* a = OpenDb(m_dbPath, MDB_S_CREATED);
    EXPECT_EQ(MDB_S_JOINED, a->Open(m_dbPath.c_str(), MDB_OPEN_CREATE));
    const std::wstring other = m_folder + L"\\other.dmd";
    // A different path is refused without closing the current database; the path stays the same
    // and no second file appears in the folder.
    EXPECT_EQ(MDB_E_ALREADY_OPEN, a->Open(other.c_str(), MDB_OPEN_CREATE));
    EXPECT_EQ(m_dbPath, PathOf(a));
    EXPECT_EQ(DbFiles(), FolderEntries(m_folder));

    // Another object of the process shares the open database, whatever the path's case.
    std::wstring upper = m_dbPath;
    for (wchar_t& c : upper)
        c = towupper(c);
    IMediaDatabase* b = OpenDb(upper, MDB_S_JOINED);
    // Written through b and read through a, with no Close between: both work on the same open
    // database.
    ASSERT_EQ(MDB_OK, PutProfile(b, L"track", ProfileBytes(1)));
    Var v;
    EXPECT_EQ(MDB_OK, a->GetAttributeValue(L"track", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(1), BytesOf(v.v));

    // Once every object has closed, the next Open reads the file again.
    EXPECT_EQ(MDB_OK, a->Close());
    // Only this second Close ends the sharing. MDB_OK from the next OpenDb, where a live database
    // would give MDB_S_JOINED, shows that it has ended.
    EXPECT_EQ(MDB_OK, b->Close());
    IMediaDatabase* c = OpenDb(m_dbPath, MDB_OK);
    EXPECT_EQ(MDB_OK, c->GetAttributeValue(L"track", kLevelgramId, &v.v));
}

TEST_F(DbTest, OpenRefusesBadPathsAndModes)
{
    IMediaDatabase* db = NewDb();
    EXPECT_EQ(MDB_E_POINTER, db->Open(nullptr, MDB_OPEN_CREATE));
    // The path is a good one, so the mode alone is the reason for the refusal.
    for (LONG mode : {0, 2, -1}) {
        EXPECT_EQ(MDB_E_MODE, db->Open(m_dbPath.c_str(), mode)) << "mode " << mode;
    }
    // All rows use one object, so each refusal must leave it unopened or the next row would get a
    // different code. The drive-relative path has a drive but no root, which Windows resolves
    // against that drive's current folder.
    const struct {
        const char* what;
        std::wstring path;
    } cases[] = {
        {"empty", L""},
        {"relative", L"sub\\" MEDIADB_FILE_NAME},
        {"drive-relative", L"C:" MEDIADB_FILE_NAME},
        {"wildcard", m_folder + L"\\*.dmd"},
        {"quote", m_folder + L"\\\"x\".dmd"},
        {"stream", m_folder + L"\\x.dmd:stream"},
        {"trailing separator", m_folder + L"\\"},
        {"an existing folder", m_folder},
        {"too long", m_folder + L"\\" + std::wstring(MDB_MAX_PATH_CHARS, L'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MDB_E_PATH, db->Open(c.path.c_str(), MDB_OPEN_CREATE));
        EXPECT_EQ(L"<none>", PathOf(db));
    }
    // Refusal must come before anything is created: several rows name places inside this folder.
    EXPECT_TRUE(FolderEntries(m_folder).empty());
    EXPECT_EQ(MDB_E_NOT_OPEN, db->Close());
}

TEST_F(DbTest, UnopenedObjectRefusesDatabaseOperations)
{
    IMediaDatabase* db = NewDb();
    LONG n = -1;
    WCHAR buf[64];
    Var v;
    LPCWSTR ids[] = {kLevelgramId};
    // The arguments are well formed, so the missing Open is the only ground for refusal.
    MakeBytes(&v.v, ProfileBytes(0));
    EXPECT_EQ(MDB_E_NOT_OPEN, db->FindAttribute(kLevelgramId, &n));
    // n was -1, so the failed call did write its output.
    EXPECT_EQ(0, n);
    EXPECT_EQ(MDB_E_NOT_OPEN, db->CreateAttribute(kLevelgramId, L"Levelgram", ATTR_TYPE_BYTES, 0));
    EXPECT_EQ(MDB_E_NOT_OPEN, db->SetAttributeValues(L"k", 1, ids, &v.v, MDB_SET_CREATE_TRACK));
    Var out;
    EXPECT_EQ(MDB_E_NOT_OPEN, db->GetAttributeValue(L"k", kLevelgramId, &out.v));
    EXPECT_EQ(VT_EMPTY, out.v.vt);
    EXPECT_EQ(MDB_E_NOT_OPEN, db->GetAttributeInfo(kLevelgramId, buf, 64, &n));
    EXPECT_EQ(MDB_E_NOT_OPEN, db->GetTrackCount(&n));
    EXPECT_EQ(MDB_E_NOT_OPEN, db->GetTrackKey(0, buf, 64));
    EXPECT_EQ(MDB_E_NOT_OPEN, db->GetPath(buf, 64));
    // The version belongs to the component, not to a database, so it is answered without Open.
    EXPECT_EQ(MDB_OK, db->GetVersion(&n));
    EXPECT_EQ(MDB_VERSION, n);
    EXPECT_EQ(MDB_E_POINTER, db->GetVersion(nullptr));
}

TEST_F(DbTest, AnswersItsInterfaces)
{
    IMediaDatabase* db = NewDb();
    IUnknown* pUnk = nullptr;
    ASSERT_EQ(S_OK, db->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)));
    IMediaDatabase* again = nullptr;
    ASSERT_EQ(S_OK, pUnk->QueryInterface(IID_IMediaDatabase, reinterpret_cast<void**>(&again)));
    EXPECT_EQ(db, again);
    // A non-null start value shows that the failed QueryInterface sets the pointer to null, as COM
    // requires.
    IClassFactory* pNot = reinterpret_cast<IClassFactory*>(1);
    EXPECT_EQ(E_NOINTERFACE, db->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&pNot)));
    EXPECT_EQ(nullptr, pNot);
    again->Release();
    // db, pUnk and again hold one reference each; after both releases the one behind db is left.
    EXPECT_EQ(1u, pUnk->Release());
}

}  // namespace
}  // namespace dbtest
