// Attributes and per-track values: what is written comes back exactly, after a reopen too;
// what is refused changes nothing, on disk or in memory.
#include "db_fixture.h"

#include <cmath>
#include <cstring>

namespace dbtest {
namespace {

std::wstring NameOf(IMediaDatabase* db, const wchar_t* id, LONG* type)
{
    WCHAR buf[MDB_MAX_NAME_CHARS + 1];
    return db->GetAttributeInfo(id, buf, MDB_MAX_NAME_CHARS + 1, type) == MDB_OK ? buf : L"<none>";
}

// Passes one id and one value as arrays of length 1. The default flags let the write make the
// track; a caller passes 0 when the track is there already.
LONG SetOne(IMediaDatabase* db, const wchar_t* key, const wchar_t* id, const VARIANT& v, LONG flags = 1)
{
    LPCWSTR ids[] = {id};
    return db->SetAttributeValues(key, 1, ids, &v, flags);
}

TEST_F(DbTest, AttributesKeepIdNameAndTypeAcrossReopen)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    const struct {
        const wchar_t* id;
        const wchar_t* name;
        LONG type;
    } attrs[] = {
        {kLevelgramId, L"Levelgram", ATTR_TYPE_BYTES},
        {kDateId, kDateId, ATTR_TYPE_DATE},
        {L"Title", L"", ATTR_TYPE_STRING},
        {L"Plays", L"Play count", ATTR_TYPE_INT32},
    };
    for (const auto& a : attrs)
        ASSERT_EQ(MDB_OK, db->CreateAttribute(a.id, a.name, a.type, 0));
    // Closed before the second open, so what is checked below was read back from the file.
    ASSERT_EQ(MDB_OK, db->Close());

    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    for (const auto& a : attrs) {
        LONG found = 0, type = 0;
        EXPECT_EQ(MDB_OK, again->FindAttribute(a.id, &found));
        EXPECT_EQ(1, found);
        EXPECT_EQ(a.name, NameOf(again, a.id, &type));
        EXPECT_EQ(a.type, type);
    }
    // Starts at 1 so that the 0 must have been written by the call. An absent id is an answer
    // here, not an error: the call still returns MDB_OK.
    LONG found = 1;
    EXPECT_EQ(MDB_OK, again->FindAttribute(L"3256c18212c34fee85ebba34b579c02f", &found));
    EXPECT_EQ(0, found) << "ids are compared exactly";
    WCHAR small[9];
    EXPECT_EQ(MDB_E_BUFFER, again->GetAttributeInfo(kLevelgramId, small, 9, nullptr)) << "\"Levelgram\" needs 10";
    // An unknown id is reported as such even with a null buffer of length 0; the buffer does not
    // decide the code.
    EXPECT_EQ(MDB_E_NO_ATTRIBUTE, again->GetAttributeInfo(L"nothing", nullptr, 0, nullptr));
}

TEST_F(DbTest, CreateAttributeRefusesConflictsAndBadArguments)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, db->CreateAttribute(kDateId, kDateId, ATTR_TYPE_DATE, 0));
    // Taken after the one creation that succeeds and compared at the end, so a single comparison
    // covers the repeat, the two conflicts and every bad argument.
    const Bytes before = ReadFileBytes(m_dbPath);
    // The same attribute again is already there: success, and nothing rewritten.
    EXPECT_EQ(MDB_OK, db->CreateAttribute(kDateId, kDateId, ATTR_TYPE_DATE, 0));
    // A known id conflicts when either its type or its name differs; each of these two calls
    // changes just one of them.
    EXPECT_EQ(MDB_E_EXISTS, db->CreateAttribute(kDateId, kDateId, ATTR_TYPE_BYTES, 0));
    EXPECT_EQ(MDB_E_EXISTS, db->CreateAttribute(kDateId, L"Date", ATTR_TYPE_DATE, 0));

    // Both strings are one character over their limit, the shortest length that must be refused.
    const std::wstring longId(MDB_MAX_ID_CHARS + 1, L'i');
    const std::wstring longName(MDB_MAX_NAME_CHARS + 1, L'n');
    const struct {
        const char* what;
        const wchar_t* id;
        const wchar_t* name;
        LONG type, flags, expected;
    } cases[] = {
        {"empty id", L"", L"x", ATTR_TYPE_DATE, 0, MDB_E_ARG},
        {"long id", longId.c_str(), L"x", ATTR_TYPE_DATE, 0, MDB_E_ARG},
        {"long name", L"x", longName.c_str(), ATTR_TYPE_DATE, 0, MDB_E_ARG},
        {"type 0", L"x", L"x", 0, 0, MDB_E_ARG},
        {"type 3", L"x", L"x", 3, 0, MDB_E_ARG},
        {"type 99", L"x", L"x", 99, 0, MDB_E_ARG},
        {"flags", L"x", L"x", ATTR_TYPE_DATE, 1, MDB_E_ARG},
        {"null id", nullptr, L"x", ATTR_TYPE_DATE, 0, MDB_E_POINTER},
        {"null name", L"x", nullptr, ATTR_TYPE_DATE, 0, MDB_E_POINTER},
    };
    // Each row has one wrong argument and is otherwise acceptable, so the code returned can only
    // be due to that argument.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, db->CreateAttribute(c.id, c.name, c.type, c.flags)) << c.what;
    EXPECT_EQ(before, ReadFileBytes(m_dbPath));
    // The rows with a valid id all use "x", so a refused call that had still registered its
    // attribute in memory would show here, where the file comparison cannot see it.
    LONG found = 1;
    EXPECT_EQ(MDB_OK, db->FindAttribute(L"x", &found));
    EXPECT_EQ(0, found);
}

// Three tracks each get one value of every type in a single call, and all are read back after a
// reopen. The loop number picks the data, so a value stored under the wrong track or attribute
// would not match.
TEST_F(DbTest, ValuesRoundTripPerTrackExactly)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, db->CreateAttribute(kLevelgramId, L"Levelgram", ATTR_TYPE_BYTES, 0));
    ASSERT_EQ(MDB_OK, db->CreateAttribute(kDateId, kDateId, ATTR_TYPE_DATE, 0));
    ASSERT_EQ(MDB_OK, db->CreateAttribute(L"Title", L"Title", ATTR_TYPE_STRING, 0));
    ASSERT_EQ(MDB_OK, db->CreateAttribute(L"Plays", L"Plays", ATTR_TYPE_INT32, 0));

    // Dates that a rounding or float conversion would change.
    const DATE dates[] = {45283.61280092593, -657434.0, std::nextafter(45283.5, 0.0)};
    const wchar_t title[] = L"a\0b";  // a BSTR may hold zero units
    Var bytes, date, str, num;
    for (int t = 0; t < 3; t++) {
        const std::wstring key = L"track " + std::to_wstring(t);
        MakeBytes(&bytes.v, ProfileBytes(static_cast<uint8_t>(t)));
        MakeDate(&date.v, dates[t]);
        // Frees the string of the previous round before its pointer is overwritten below.
        VariantClear(&str.v);
        str.v.vt = VT_BSTR;
        // The length is the loop number: 0 gives an empty string, 1 gives "a", and 2 gives "a"
        // followed by a zero unit, which a store relying on terminators would lose.
        str.v.bstrVal = SysAllocStringLen(title, t);
        VariantClear(&num.v);
        num.v.vt = VT_I4;
        num.v.lVal = t == 2 ? INT32_MIN : t;
        LPCWSTR ids[] = {kLevelgramId, kDateId, L"Title", L"Plays"};
        // These are plain structure copies that share the array and string pointers of the four
        // variants above. Those keep ownership; clearing the copies too would free the same memory
        // twice.
        const VARIANT values[] = {bytes.v, date.v, str.v, num.v};
        ASSERT_EQ(MDB_OK, db->SetAttributeValues(key.c_str(), 4, ids, values, MDB_SET_CREATE_TRACK));
    }
    ASSERT_EQ(MDB_OK, db->Close());

    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    for (int t = 0; t < 3; t++) {
        SCOPED_TRACE(t);
        const std::wstring key = L"track " + std::to_wstring(t);
        Var v;
        ASSERT_EQ(MDB_OK, again->GetAttributeValue(key.c_str(), kLevelgramId, &v.v));
        // Starts at -1 so that the 0 expected below has to come from the array returned.
        LONG lb = -1;
        EXPECT_EQ(ProfileBytes(static_cast<uint8_t>(t)), BytesOf(v.v, &lb));
        EXPECT_EQ(0, lb);
        ASSERT_EQ(MDB_OK, again->GetAttributeValue(key.c_str(), kDateId, &v.v));
        ASSERT_EQ(VT_DATE, v.v.vt);
        // Compared bit by bit: the third date is the double just below 45283.5, and a pass through
        // float would turn it into 45283.5 itself.
        EXPECT_EQ(0, std::memcmp(&dates[t], &v.v.date, sizeof(DATE)));
        ASSERT_EQ(MDB_OK, again->GetAttributeValue(key.c_str(), L"Title", &v.v));
        ASSERT_EQ(VT_BSTR, v.v.vt);
        // Both strings are built with an explicit length. From the pointer alone, the third would
        // stop at its zero unit and be one character long instead of two.
        EXPECT_EQ(std::wstring(title, t), std::wstring(v.v.bstrVal, SysStringLen(v.v.bstrVal)));
        ASSERT_EQ(MDB_OK, again->GetAttributeValue(key.c_str(), L"Plays", &v.v));
        ASSERT_EQ(VT_I4, v.v.vt);
        EXPECT_EQ(t == 2 ? INT32_MIN : t, v.v.lVal);
    }
}

// One track is written three times: a profile, a date, then a second profile. The last write must
// replace the first and leave the date between them alone.
TEST_F(DbTest, LaterValueReplacesEarlierOneAndLeavesOthers)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(1)));
    ASSERT_EQ(MDB_OK, db->CreateAttribute(kDateId, kDateId, ATTR_TYPE_DATE, 0));
    Var date;
    MakeDate(&date.v, 45000.25);
    ASSERT_EQ(MDB_OK, SetOne(db, L"k", kDateId, date.v));
    // An array with another lower bound, without the create flag: the track exists.
    Var bytes;
    // The array's indexes run from 5 to 7. Only its bytes are kept, so it comes back with lower
    // bound 0.
    MakeBytes(&bytes.v, Bytes{9, 8, 7}, 5);
    ASSERT_EQ(MDB_OK, SetOne(db, L"k", kLevelgramId, bytes.v, 0));
    ASSERT_EQ(MDB_OK, db->Close());

    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    Var v;
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k", kLevelgramId, &v.v));
    LONG lb = -1;
    EXPECT_EQ((Bytes{9, 8, 7}), BytesOf(v.v, &lb));
    EXPECT_EQ(0, lb);
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k", kDateId, &v.v));
    EXPECT_EQ(45000.25, v.v.date);
    // Three writes to the same key still make one track.
    LONG n = 0;
    EXPECT_EQ(MDB_OK, again->GetTrackCount(&n));
    EXPECT_EQ(1, n);
    EXPECT_EQ(MDB_E_NO_TRACK, again->GetAttributeValue(L"other", kDateId, &v.v));
    // The variant held the date read above; a failed read must leave it empty, not with the old
    // value.
    EXPECT_EQ(VT_EMPTY, v.v.vt);
    EXPECT_EQ(MDB_E_NO_ATTRIBUTE, again->GetAttributeValue(L"k", L"nothing", &v.v));
}

}  // namespace
}  // namespace dbtest
