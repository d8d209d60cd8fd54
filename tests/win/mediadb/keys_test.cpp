// Refused writes change nothing; track keys are data, never names in the file system.
#include "db_fixture.h"

namespace dbtest {
namespace {

// Checks that a refused SetAttributeValues call leaves the file's bytes and the values read
// through the open object as they were, and that odd track keys come back as plain data. SetUp
// stores one track, k, with profile 3, and adds a date attribute that k has no value for. Both
// refusal tests read the file once, run a table of bad calls and compare everything after each of
// them. The last test builds on DbTest directly, because it counts tracks and needs a database
// that holds only its own.
class Refused : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the database would be opened on a half-made fixture.
        if (HasFatalFailure())
            return;
        m_db = OpenDb(m_dbPath, MDB_S_CREATED);
        ASSERT_EQ(MDB_OK, PutProfile(m_db, L"k", ProfileBytes(3)));
        ASSERT_EQ(MDB_OK, m_db->CreateAttribute(kDateId, kDateId, ATTR_TYPE_DATE, 0));
    }

    // Nothing of a refused call may show, in the file or through the object.
    void ExpectUnchanged(const Bytes& file)
    {
        EXPECT_EQ(file, ReadFileBytes(m_dbPath));
        Var v;
        EXPECT_EQ(MDB_OK, m_db->GetAttributeValue(L"k", kLevelgramId, &v.v));
        EXPECT_EQ(ProfileBytes(3), BytesOf(v.v));
        // The attribute exists but k has no value for it, so the date half of a refused two-value
        // call would show up here.
        EXPECT_EQ(MDB_E_NO_VALUE, m_db->GetAttributeValue(L"k", kDateId, &v.v));
        LONG n = 0;
        EXPECT_EQ(MDB_OK, m_db->GetTrackCount(&n));
        // A track left over from a refused call on the key "new" would make this 2.
        EXPECT_EQ(1, n);
    }

    IMediaDatabase* m_db = nullptr;
};

TEST_F(Refused, MismatchedValuesWriteNothing)
{
    Var good, date, i4, r8, empty, null, ui1Vector2D, i2Array, nullArray, byref;
    MakeBytes(&good.v, ProfileBytes(9));
    MakeDate(&date.v, 45000.0);
    i4.v.vt = VT_I4;
    r8.v.vt = VT_R8;
    null.v.vt = VT_NULL;
    // Each bound is a count and a lower bound, so this is 4 by 4 from 0. The variant type is the
    // same as for a good value; only the number of dimensions is wrong.
    SAFEARRAYBOUND bounds[2] = {{4, 0}, {4, 0}};
    ui1Vector2D.v.vt = VT_ARRAY | VT_UI1;
    ui1Vector2D.v.parray = SafeArrayCreate(VT_UI1, 2, bounds);
    i2Array.v.vt = VT_ARRAY | VT_I2;
    i2Array.v.parray = SafeArrayCreateVector(VT_I2, 0, 4);
    nullArray.v.vt = VT_ARRAY | VT_UI1;
    // Static because byref is declared earlier and so destroyed later than a local would be; pbVal
    // stays valid throughout.
    static BYTE dummy = 0;
    byref.v.vt = VT_BYREF | VT_UI1;
    byref.v.pbVal = &dummy;

    // A null id2 means a call with one value. The last two rows put the bad value second and then
    // first: a good value must not be written before the whole call has been checked.
    const struct {
        const char* what;
        const wchar_t* id1;
        const VARIANT* v1;
        const wchar_t* id2;
        const VARIANT* v2;
    } cases[] = {
        {"date into bytes", kLevelgramId, &date.v, nullptr, nullptr},
        {"VT_I4 into bytes", kLevelgramId, &i4.v, nullptr, nullptr},
        {"VT_EMPTY into bytes", kLevelgramId, &empty.v, nullptr, nullptr},
        {"VT_NULL into bytes", kLevelgramId, &null.v, nullptr, nullptr},
        {"two-dimensional array", kLevelgramId, &ui1Vector2D.v, nullptr, nullptr},
        {"array of VT_I2", kLevelgramId, &i2Array.v, nullptr, nullptr},
        {"null array", kLevelgramId, &nullArray.v, nullptr, nullptr},
        {"by reference", kLevelgramId, &byref.v, nullptr, nullptr},
        {"bytes into date", kDateId, &good.v, nullptr, nullptr},
        {"VT_R8 into date", kDateId, &r8.v, nullptr, nullptr},
        {"good value then a bad one", kLevelgramId, &good.v, kDateId, &i4.v},
        {"bad value then a good one", kDateId, &i4.v, kLevelgramId, &good.v},
    };
    const Bytes file = ReadFileBytes(m_dbPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LPCWSTR ids[] = {c.id1, c.id2};
        // Plain struct copies that share their arrays with the Vars above. The Vars keep
        // ownership, so these must not be cleared.
        const VARIANT values[] = {*c.v1, c.v2 ? *c.v2 : empty.v};
        EXPECT_EQ(MDB_E_TYPE, m_db->SetAttributeValues(L"k", c.id2 ? 2 : 1, ids, values, MDB_SET_CREATE_TRACK));
        // The create flag permits a new track, so the type must be checked before the track is
        // made.
        EXPECT_EQ(MDB_E_TYPE, m_db->SetAttributeValues(L"new", c.id2 ? 2 : 1, ids, values, MDB_SET_CREATE_TRACK));
        ExpectUnchanged(file);
    }
}

TEST_F(Refused, BadKeysIdsCountsAndFlagsWriteNothing)
{
    Var good, date;
    MakeBytes(&good.v, ProfileBytes(9));
    MakeDate(&date.v, 45000.0);
    // One character past the limit; the key test below stores a key of exactly MDB_MAX_KEY_CHARS.
    const std::wstring tooLong(MDB_MAX_KEY_CHARS + 1, L'k');
    LPCWSTR known[] = {kLevelgramId, kDateId};
    // Here and in nullId the bad entry comes second, after a pair that could have been written.
    LPCWSTR unknown[] = {kLevelgramId, L"Nothing"};
    LPCWSTR nullId[] = {kLevelgramId, nullptr};
    const VARIANT values[] = {good.v, date.v};
    const struct {
        const char* what;
        const wchar_t* key;
        LONG count;
        const LPCWSTR* ids;
        const VARIANT* values;
        // Flags are raw numbers: 3 sets a further bit beside the 1 that most rows pass, and 0 is
        // refused for "new" because the track does not exist.
        LONG flags, expected;
    } cases[] = {
        {"empty key", L"", 1, known, values, 1, MDB_E_KEY},
        {"key too long", tooLong.c_str(), 1, known, values, 1, MDB_E_KEY},
        {"null key", nullptr, 1, known, values, 1, MDB_E_POINTER},
        {"unknown attribute", L"k", 2, unknown, values, 1, MDB_E_NO_ATTRIBUTE},
        {"null id", L"k", 2, nullId, values, 1, MDB_E_POINTER},
        {"null ids", L"k", 1, nullptr, values, 1, MDB_E_POINTER},
        {"null values", L"k", 1, known, nullptr, 1, MDB_E_POINTER},
        {"count 0", L"k", 0, known, values, 1, MDB_E_ARG},
        {"negative count", L"k", -1, known, values, 1, MDB_E_ARG},
        {"unknown flag", L"k", 1, known, values, 3, MDB_E_ARG},
        {"new track without the create flag", L"new", 1, known, values, 0, MDB_E_NO_TRACK},
    };
    const Bytes file = ReadFileBytes(m_dbPath);
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, m_db->SetAttributeValues(c.key, c.count, c.ids, c.values, c.flags)) << c.what;
        ExpectUnchanged(file);
    }
    Var v;
    // Reading refuses an empty key as a bad key too, not as a missing track.
    EXPECT_EQ(MDB_E_KEY, m_db->GetAttributeValue(L"", kLevelgramId, &v.v));
}

TEST_F(DbTest, KeysAreStoredAsDataNeverAsPaths)
{
    // The keys must all differ, since the track count is compared with the array's length. The
    // lone surrogate is not valid UTF-16 and would be lost in a usual conversion to UTF-8 and
    // back.
    const std::wstring keys[] = {
        L"..\\x",
        L"..\\..\\..\\escape\\" MEDIADB_FILE_NAME,
        L"C:\\",
        L"*",
        L"\"quoted\"",
        L"a/b:c|d?<>",
        L"' OR 1=1 --",
        L"\\\\server\\share\\" + std::wstring(300, L'x'),  // past MAX_PATH
        std::wstring(MDB_MAX_KEY_CHARS, L'\\'),
        L"\xD800 lone surrogate",
    };
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    // Each key gets the profile of its own index, so values swapped between keys are noticed when
    // read back.
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++)
        ASSERT_EQ(MDB_OK, PutProfile(db, keys[i].c_str(), ProfileBytes(static_cast<uint8_t>(i)))) << i;
    ASSERT_EQ(MDB_OK, db->Close());
    EXPECT_EQ(DbFiles(), FolderEntries(m_folder));
    // This is the folder the second key would lead to if it were joined to the database's folder
    // as a path.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((m_folder + L"\\..\\..\\..\\escape").c_str()));

    // Opened again after Close, with MDB_OK and not MDB_S_JOINED, so the keys come from the file.
    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    std::set<std::wstring> listed;
    LONG n = 0;
    ASSERT_EQ(MDB_OK, again->GetTrackCount(&n));
    ASSERT_EQ(static_cast<LONG>(sizeof keys / sizeof keys[0]), n);
    std::vector<WCHAR> buf(MDB_MAX_KEY_CHARS + 1);
    std::wstring previous;
    for (LONG i = 0; i < n; i++) {
        ASSERT_EQ(MDB_OK, again->GetTrackKey(i, buf.data(), static_cast<ULONG>(buf.size())));
        const std::wstring key(buf.data());
        // Starts from an empty string, which is no valid key, so the first key passes too. The
        // strict comparison also rules out repeats.
        EXPECT_LT(previous, key) << "tracks come in ascending key order";
        previous = key;
        listed.insert(key);
    }
    EXPECT_EQ(std::set<std::wstring>(std::begin(keys), std::end(keys)), listed);
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++) {
        Var v;
        ASSERT_EQ(MDB_OK, again->GetAttributeValue(keys[i].c_str(), kLevelgramId, &v.v)) << i;
        EXPECT_EQ(ProfileBytes(static_cast<uint8_t>(i)), BytesOf(v.v)) << i;
    }
    // Valid indices run from 0 to n - 1; this call and the next try both neighbours.
    EXPECT_EQ(MDB_E_RANGE, again->GetTrackKey(n, buf.data(), 10));
    EXPECT_EQ(MDB_E_RANGE, again->GetTrackKey(-1, buf.data(), 10));
    // Index 0 is the quoted key, as the quotation mark sorts first. It needs 9 characters with its
    // terminator, and a buffer of 2 must come back empty, not with a shortened key.
    EXPECT_EQ(MDB_E_BUFFER, again->GetTrackKey(0, buf.data(), 2));
    EXPECT_EQ(L'\0', buf[0]);
    EXPECT_EQ(DbFiles(), FolderEntries(m_folder));
}

}  // namespace
}  // namespace dbtest
