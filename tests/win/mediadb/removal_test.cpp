// Removing a track: its record and every value of it go, durably, by one appended record; the
// keys listed are those of the tracks that remain.
#include "db_fixture.h"

namespace dbtest {
namespace {

std::vector<std::wstring> Keys(IMediaDatabase* db)
{
    std::vector<std::wstring> keys;
    LONG n = 0;
    EXPECT_EQ(MDB_OK, db->GetTrackCount(&n));
    WCHAR buf[64];
    for (LONG i = 0; i < n; i++)
        if (db->GetTrackKey(i, buf, 64) == MDB_OK)
            keys.push_back(buf);
    return keys;
}

TEST_F(DbTest, RemovedTrackIsGoneAfterReopen)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(MDB_OK, AcquireLike(db, (L"t" + std::to_wstring(i)).c_str(), ProfileBytes(i), 40000.0 + i));
    const Bytes before = ReadFileBytes(m_dbPath);
    ASSERT_EQ(MDB_OK, db->RemoveTrack(L"t1"));

    // One record appended, laid out as documented; nothing before it changed.
    Log removal;
    removal.Removal(L"t1");
    const Bytes record = removal.Build();
    Bytes expected = before;
    expected.insert(expected.end(), record.begin() + 32, record.end());
    EXPECT_EQ(expected, ReadFileBytes(m_dbPath));
    Var v;
    EXPECT_EQ(MDB_E_NO_TRACK, db->GetAttributeValue(L"t1", kLevelgramId, &v.v));
    EXPECT_EQ(MDB_E_NO_TRACK, db->GetAttributeValue(L"t1", kDateId, &v.v));
    ASSERT_EQ(MDB_OK, db->Close());

    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    EXPECT_EQ((std::vector<std::wstring>{L"t0", L"t2"}), Keys(again));
    EXPECT_EQ(MDB_E_NO_TRACK, again->GetAttributeValue(L"t1", kLevelgramId, &v.v));
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"t2", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(2), BytesOf(v.v));
    // The key can be used again; the values written before the removal stay gone.
    ASSERT_EQ(MDB_OK, PutProfile(again, L"t1", ProfileBytes(9)));
    EXPECT_EQ(MDB_E_NO_VALUE, again->GetAttributeValue(L"t1", kDateId, &v.v));
    ASSERT_EQ(MDB_OK, again->Close());
    IMediaDatabase* third = OpenDb(m_dbPath, MDB_OK);
    EXPECT_EQ((std::vector<std::wstring>{L"t0", L"t1", L"t2"}), Keys(third));
    ASSERT_EQ(MDB_OK, third->GetAttributeValue(L"t1", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(9), BytesOf(v.v));
    EXPECT_EQ(MDB_E_NO_VALUE, third->GetAttributeValue(L"t1", kDateId, &v.v));
}

TEST_F(DbTest, RemovingWhatIsNotThereIsRefusedAndWritesNothing)
{
    EXPECT_EQ(MDB_E_NOT_OPEN, NewDb()->RemoveTrack(L"t"));
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, AcquireLike(db, L"t", ProfileBytes(1), 40001.0));
    ASSERT_EQ(MDB_OK, AcquireLike(db, L"gone", ProfileBytes(2), 40002.0));
    ASSERT_EQ(MDB_OK, db->RemoveTrack(L"gone"));
    const Bytes file = ReadFileBytes(m_dbPath);
    const std::wstring tooLong(MDB_MAX_KEY_CHARS + 1, L'k');
    const struct {
        const char* what;
        const wchar_t* key;
        LONG expected;
    } cases[] = {
        {"a key never written", L"never", MDB_E_NO_TRACK},
        {"a key removed before", L"gone", MDB_E_NO_TRACK},
        {"another case of a key", L"T", MDB_E_NO_TRACK},
        {"null key", nullptr, MDB_E_POINTER},
        {"empty key", L"", MDB_E_KEY},
        {"key too long", tooLong.c_str(), MDB_E_KEY},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, db->RemoveTrack(c.key)) << c.what;
        EXPECT_EQ(file, ReadFileBytes(m_dbPath)) << c.what;
    }
    EXPECT_EQ((std::vector<std::wstring>{L"t"}), Keys(db));
}

// A removal is a write like any other: a torn tail after it leaves it in force.
TEST_F(DbTest, RemovalSurvivesATornTailAfterIt)
{
    Log log = Log::Sample();
    log.Removal(L"k2");
    const Bytes kept = log.Build();
    log.Values(L"k2", {{1, DateBytes(2.0)}});  // a write cut short by a power loss
    Bytes file = log.Build();
    std::fill(file.begin() + kept.size() + 10, file.end(), 0);
    WriteFileBytes(m_dbPath, file);

    IMediaDatabase* db = OpenDb(m_dbPath, MDB_OK);
    EXPECT_EQ((std::vector<std::wstring>{L"k1"}), Keys(db));
    ASSERT_EQ(MDB_OK, AcquireLike(db, L"k3", ProfileBytes(3), 40003.0));
    ASSERT_EQ(MDB_OK, db->Close());
    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    EXPECT_EQ((std::vector<std::wstring>{L"k1", L"k3"}), Keys(again));
    Var v;
    EXPECT_EQ(MDB_E_NO_TRACK, again->GetAttributeValue(L"k2", L"B", &v.v));
}

// What a removed track held counts as superseded, so compaction takes it out of the file.
TEST_F(DbTest, RemovedTracksAreCompactedAway)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, AcquireLike(db, L"small", ProfileBytes(5), 40005.0));
    ASSERT_EQ(MDB_OK, PutProfile(db, L"big", Bytes(96 << 10, 0x3C)));
    ASSERT_GT(ReadFileBytes(m_dbPath).size(), 96u << 10);
    ASSERT_EQ(MDB_OK, db->RemoveTrack(L"big"));
    EXPECT_LT(ReadFileBytes(m_dbPath).size(), 4096u) << "not compacted";
    ASSERT_EQ(MDB_OK, db->Close());

    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    EXPECT_EQ((std::vector<std::wstring>{L"small"}), Keys(again));
    Var v;
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"small", kDateId, &v.v));
    EXPECT_EQ(40005.0, v.v.date);
}

}  // namespace
}  // namespace dbtest
