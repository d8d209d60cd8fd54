// The log form (FORMAT.md, version 2): a log laid out as documented is read and only ever
// appended to; damage anywhere is refused by name and left as it is; a tail that a writer
// which died left unfinished is ignored by readers and cut off by the next write.
#include <cstring>
#include <functional>

#include "db_fixture.h"

namespace dbtest {
namespace {

uint32_t Crc32(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void Put(Bytes* b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutUnits(Bytes* b, const std::wstring& s)
{
    for (wchar_t c : s)
        Put(b, static_cast<uint16_t>(c), 2);
}

Bytes DateBytes(double d)
{
    Bytes b(8);
    std::memcpy(b.data(), &d, 8);
    return b;
}

// Stores a date as the track's value of attribute "B"; the file at path must then be longer and
// start with before, unchanged. The file after it in *after.
void AppendDate(IMediaDatabase* db, const wchar_t* key, DATE d, const std::wstring& path, const Bytes& before,
                Bytes* after)
{
    Var date;
    MakeDate(&date.v, d);
    LPCWSTR ids[] = {L"B"};
    ASSERT_EQ(MDB_OK, db->SetAttributeValues(key, 1, ids, &date.v, MDB_SET_CREATE_TRACK));
    *after = ReadFileBytes(path);
    ASSERT_GT(after->size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after->begin())) << "what was there before changed";
}

// A log written by hand from FORMAT.md.
struct Log {
    uint32_t version = 2, headerSize = 32, reserved = 0;
    uint64_t fileId = 0x1122334455667788ull;
    std::vector<Bytes> bodies;
    // What spoils the record at Build's spoilAt: its body (before its head and CRC are made),
    // its head, or its CRC.
    std::function<void(Bytes&)> spoilBody, spoilHead;
    bool spoilCrc = false;

    void Attr(uint32_t type, const std::wstring& id, const std::wstring& name)
    {
        Bytes b;
        Put(&b, 1, 4);
        Put(&b, type, 4);
        Put(&b, id.size(), 2);
        Put(&b, name.size(), 2);
        PutUnits(&b, id);
        PutUnits(&b, name);
        bodies.push_back(b);
    }
    void Values(const std::wstring& key, const std::vector<std::pair<uint32_t, Bytes>>& values)
    {
        Bytes b;
        Put(&b, 2, 4);
        Put(&b, key.size(), 4);
        PutUnits(&b, key);
        Put(&b, values.size(), 4);
        for (const auto& v : values) {
            Put(&b, v.first, 4);
            Put(&b, v.second.size(), 4);
            b.insert(b.end(), v.second.begin(), v.second.end());
        }
        bodies.push_back(b);
    }
    Bytes Build(size_t spoilAt = SIZE_MAX) const
    {
        Bytes f = {'M', 'T', 'D', 'T', 'D', 'M', 'D', 0x1A};
        Put(&f, version, 4);
        Put(&f, headerSize, 4);
        Put(&f, fileId, 8);
        Put(&f, reserved, 4);
        Put(&f, Crc32(f.data(), f.size()), 4);
        for (size_t i = 0; i < bodies.size(); i++) {
            Bytes body = bodies[i], head;
            if (i == spoilAt && spoilBody)
                spoilBody(body);
            Put(&head, body.size(), 4);
            Put(&head, ~static_cast<uint32_t>(body.size()), 4);
            if (i == spoilAt && spoilHead)
                spoilHead(head);
            Bytes crc;
            Put(&crc, Crc32(body.data(), body.size()) ^ (i == spoilAt && spoilCrc ? 1u : 0u), 4);
            f.insert(f.end(), head.begin(), head.end());
            f.insert(f.end(), body.begin(), body.end());
            f.insert(f.end(), crc.begin(), crc.end());
        }
        return f;
    }
    // Two attributes, two tracks, and a later record that changes the first track.
    static Log Sample()
    {
        Log log;
        log.Attr(ATTR_TYPE_BYTES, L"A", L"Alpha");
        log.Attr(ATTR_TYPE_DATE, L"B", L"Beta");
        log.Values(L"k1", {{0, {1, 2, 3}}});
        log.Values(L"k2", {{1, DateBytes(-1.25)}});
        log.Values(L"k1", {{0, {9}}, {1, DateBytes(45000.5)}});
        return log;
    }
};

TEST_F(DbTest, LoadsALogLaidOutAsDocumentedAndOnlyAppends)
{
    const Bytes file = Log::Sample().Build();
    WriteFileBytes(m_dbPath, file);
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_OK);
    Var v;
    ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k1", L"A", &v.v));
    EXPECT_EQ(Bytes{9}, BytesOf(v.v)) << "the later record wins";
    ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k1", L"B", &v.v));
    EXPECT_EQ(45000.5, v.v.date);
    ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k2", L"B", &v.v));
    EXPECT_EQ(-1.25, v.v.date);
    EXPECT_EQ(MDB_E_NO_VALUE, db->GetAttributeValue(L"k2", L"A", &v.v));
    LONG n = 0;
    EXPECT_EQ(MDB_OK, db->GetTrackCount(&n));
    EXPECT_EQ(2, n);
    WCHAR key[8];
    ASSERT_EQ(MDB_OK, db->GetTrackKey(1, key, 8));
    EXPECT_STREQ(L"k2", key);

    // A write appends one record, laid out as documented, and changes nothing before it.
    Bytes after;
    AppendDate(db, L"k3", 7.5, m_dbPath, file, &after);
    Log expected;
    expected.bodies.clear();
    expected.Values(L"k3", {{1, DateBytes(7.5)}});
    const Bytes record = expected.Build();
    EXPECT_EQ(Bytes(record.begin() + 32, record.end()), Bytes(after.begin() + file.size(), after.end()));
}

class DamagedLog : public DbTest {
protected:
    void ExpectRefused(const Bytes& file, LONG expected)
    {
        WriteFileBytes(m_dbPath, file);
        IMediaDatabase* db = NewDb();
        EXPECT_EQ(expected, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE));
        EXPECT_TRUE(file == ReadFileBytes(m_dbPath)) << "the file was changed";
    }
};

TEST_F(DamagedLog, SpoiltHeadersAndRecordsAreRefused)
{
    typedef std::function<void(Bytes&)> Spoil;
    // Records of the sample: 0 and 1 the attributes, 2 to 4 values; every one but the last has
    // another after it.
    const struct {
        const char* what;
        std::function<void(Log&)> header;
        size_t record;
        Spoil body, head;
        bool crc;
        LONG expected;
    } cases[] = {
        {"version 3", [](Log& l) { l.version = 3; }, SIZE_MAX, nullptr, nullptr, false, MDB_E_VERSION},
        {"header size", [](Log& l) { l.headerSize = 40; }, SIZE_MAX, nullptr, nullptr, false, MDB_E_DAMAGED},
        {"reserved", [](Log& l) { l.reserved = 1; }, SIZE_MAX, nullptr, nullptr, false, MDB_E_DAMAGED},
        {"file id 0", [](Log& l) { l.fileId = 0; }, SIZE_MAX, nullptr, nullptr, false, MDB_E_DAMAGED},
        {"record CRC", nullptr, 2, nullptr, nullptr, true, MDB_E_DAMAGED},
        {"CRC of the last record", nullptr, 4, nullptr, nullptr, true, MDB_E_DAMAGED},
        {"length without its complement", nullptr, 2, nullptr, [](Bytes& h) { h[4] ^= 1; }, false, MDB_E_DAMAGED},
        {"length of the last record without its complement", nullptr, 4, nullptr, [](Bytes& h) { h[0] ^= 0x40; }, false,
         MDB_E_DAMAGED},
        {"length running into the next record", nullptr, 2, nullptr,
         [](Bytes& h) {
             h[0] += 2;
             h[4] -= 2;
         },
         false, MDB_E_DAMAGED},
        {"unknown kind", nullptr, 2, [](Bytes& b) { b[0] = 3; }, nullptr, false, MDB_E_DAMAGED},
        {"unknown type", nullptr, 0, [](Bytes& b) { b[4] = 3; }, nullptr, false, MDB_E_DAMAGED},
        {"empty id", nullptr, 0,
         [](Bytes& b) {
             b.erase(b.begin() + 12, b.begin() + 14);
             b[8] = 0;
         },
         nullptr, false, MDB_E_DAMAGED},
        {"repeated attribute", nullptr, 1, [](Bytes& b) { b[12] = 'A'; }, nullptr, false, MDB_E_DAMAGED},
        {"attribute index out of range", nullptr, 3, [](Bytes& b) { b[16] = 2; }, nullptr, false, MDB_E_DAMAGED},
        {"attribute indices out of order", nullptr, 4,
         [](Bytes& b) {
             // Swaps the two values (A: 1 byte, B: 8 bytes) so that B comes first.
             Bytes v(b.begin() + 16, b.end());
             Bytes swapped(v.begin() + 9, v.end());
             swapped.insert(swapped.end(), v.begin(), v.begin() + 9);
             std::copy(swapped.begin(), swapped.end(), b.begin() + 16);
         },
         nullptr, false, MDB_E_DAMAGED},
        {"no values", nullptr, 3,
         [](Bytes& b) {
             b.resize(16);
             b[12] = 0;
         },
         nullptr, false, MDB_E_DAMAGED},
        {"date of 7 bytes", nullptr, 3,
         [](Bytes& b) {
             b.pop_back();
             b[20] = 7;
         },
         nullptr, false, MDB_E_DAMAGED},
        {"zero unit in a key", nullptr, 3, [](Bytes& b) { b[10] = b[11] = 0; }, nullptr, false, MDB_E_DAMAGED},
        {"empty key", nullptr, 2, [](Bytes& b) { b[4] = 0; }, nullptr, false, MDB_E_DAMAGED},
        {"a byte after the last value", nullptr, 2, [](Bytes& b) { b.push_back(0); }, nullptr, false, MDB_E_DAMAGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Log log = Log::Sample();
        if (c.header)
            c.header(log);
        log.spoilBody = c.body;
        log.spoilHead = c.head;
        log.spoilCrc = c.crc;
        ExpectRefused(log.Build(c.record), c.expected);
    }
}

// The CRC is the zip CRC for a record of any length: every remainder of the 16-byte blocks a
// fast CRC takes, below and above the length where it starts, and a file large enough to be
// checked on a second thread while it is loaded. A byte spoilt anywhere in a long record is
// still refused.
TEST_F(DamagedLog, RecordsOfEveryLengthAreCheckedByTheirCrc)
{
    auto value = [](size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = static_cast<uint8_t>(i * 31 + n);
        return b;
    };
    const std::vector<size_t> sizes = {1, 2, 15, 16, 17, 40, 47, 48, 49, 63, 64, 65, 127, 128, 129, 200, 437, 3u << 20};
    Log log;
    log.Attr(ATTR_TYPE_BYTES, L"A", L"Alpha");
    for (size_t n : sizes)
        log.Values(L"k" + std::to_wstring(n), {{0, value(n)}});
    WriteFileBytes(m_dbPath, log.Build());
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_OK);
    for (size_t n : sizes) {
        Var v;
        ASSERT_EQ(MDB_OK, db->GetAttributeValue((L"k" + std::to_wstring(n)).c_str(), L"A", &v.v)) << n;
        EXPECT_TRUE(value(n) == BytesOf(v.v)) << n;
    }
    ASSERT_EQ(MDB_OK, db->Close());

    for (size_t n : {64u, 65u, 200u, 3u << 20}) {
        SCOPED_TRACE(n);
        Log one;
        one.Attr(ATTR_TYPE_BYTES, L"A", L"Alpha");
        one.Values(L"k", {{0, value(n)}});
        for (size_t at : {n / 2, n - 1}) {
            Bytes file = one.Build();
            file[file.size() - 4 - n + at] ^= 0x10;  // a byte of the value, the last record's
            ExpectRefused(file, MDB_E_DAMAGED);
        }
    }
}

// A large file is read in parts: records that straddle two parts are read whole, damage in a
// later part is refused, and a torn tail after many parts is still only a torn tail.
TEST_F(DamagedLog, ALargeLogIsReadWholeAcrossItsParts)
{
    const int tracks = 7000;  // about 3.5 MB of 500-byte records
    auto value = [](int i) { return Bytes(473, static_cast<uint8_t>(i * 7 + 1)); };
    Log log;
    log.Attr(ATTR_TYPE_BYTES, L"A", L"Alpha");
    for (int i = 0; i < tracks; i++)
        log.Values(L"track " + std::to_wstring(i), {{0, value(i)}});
    const Bytes file = log.Build();
    WriteFileBytes(m_dbPath, file);
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_OK);
    LONG n = 0;
    ASSERT_EQ(MDB_OK, db->GetTrackCount(&n));
    EXPECT_EQ(tracks, n);
    for (int i = 0; i < tracks; i++) {
        Var v;
        ASSERT_EQ(MDB_OK, db->GetAttributeValue((L"track " + std::to_wstring(i)).c_str(), L"A", &v.v)) << i;
        ASSERT_TRUE(value(i) == BytesOf(v.v)) << i;
    }
    ASSERT_EQ(MDB_OK, db->Close());

    for (size_t at : {file.size() / 2, file.size() - 600}) {
        Bytes bad = file;
        bad[at] ^= 0x04;
        ExpectRefused(bad, MDB_E_DAMAGED);
    }
    const Bytes torn(file.begin(), file.end() - 100);
    WriteFileBytes(m_dbPath, torn);
    db = OpenDb(m_dbPath, MDB_OK);
    ASSERT_EQ(MDB_OK, db->GetTrackCount(&n));
    EXPECT_EQ(tracks - 1, n);
    ASSERT_EQ(MDB_OK, db->Close());
    EXPECT_EQ(torn, ReadFileBytes(m_dbPath));
}

TEST_F(DbTest, TornTailIsIgnoredThenCutOffByTheNextWrite)
{
    const Bytes good = Log::Sample().Build();
    Log head = Log::Sample();
    head.bodies.pop_back();
    const Bytes whole = head.Build();  // what stays: every record but the last
    const size_t last = good.size() - whole.size();
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"last byte missing", Bytes(good.begin(), good.end() - 1)},
        {"half of the last record", Bytes(good.begin(), good.end() - last / 2)},
        {"part of a record head", Bytes(good.begin(), good.begin() + whole.size() + 5)},
        {"zeros in place of the last record",
         [&] {
             Bytes b = whole;
             b.resize(good.size(), 0);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(m_dbPath, c.file);
        IMediaDatabase* db = NewDb();
        ASSERT_EQ(MDB_OK, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE));
        Var v;
        ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k1", L"A", &v.v));
        EXPECT_EQ((Bytes{1, 2, 3}), BytesOf(v.v)) << "the torn record was taken";
        EXPECT_EQ(MDB_E_NO_VALUE, db->GetAttributeValue(L"k1", L"B", &v.v));
        EXPECT_EQ(c.file, ReadFileBytes(m_dbPath)) << "reading changed the file";

        Bytes after;
        AppendDate(db, L"k3", 3.0, m_dbPath, whole, &after);
        ASSERT_EQ(MDB_OK, db->Close());
        IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
        ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k3", L"B", &v.v));
        EXPECT_EQ(3.0, v.v.date);
        ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k2", L"B", &v.v));
        EXPECT_EQ(-1.25, v.v.date);
        ASSERT_EQ(MDB_OK, again->Close());
    }
}

// Every single spoilt byte of a file the component wrote itself is refused; every shorter
// length is a tail cut short: the records before the cut are read, the one it cuts is not.
TEST_F(DbTest, NoSingleByteDamageIsLoadedAndNoCutRecordIsTaken)
{
    {
        IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
        ASSERT_EQ(MDB_OK, PutProfile(db, L"track", Bytes{1, 2, 3, 4}));
        ASSERT_EQ(MDB_OK, db->Close());
    }
    const Bytes good = ReadFileBytes(m_dbPath);
    IMediaDatabase* db = NewDb();
    for (size_t i = 0; i < good.size(); i++) {
        Bytes bad = good;
        bad[i] ^= 0x5A;
        WriteFileBytes(m_dbPath, bad);
        const LONG r = db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE);
        ASSERT_TRUE(r == MDB_E_DAMAGED || (r == MDB_E_VERSION && i >= 8 && i < 12)) << "byte " << i << ": " << r;

        const Bytes cut(good.begin(), good.begin() + i);
        WriteFileBytes(m_dbPath, cut);
        if (i < 32) {
            ASSERT_EQ(MDB_E_DAMAGED, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE)) << "length " << i;
            continue;
        }
        ASSERT_EQ(MDB_OK, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE)) << "length " << i;
        Var v;
        const LONG read = db->GetAttributeValue(L"track", kLevelgramId, &v.v);
        EXPECT_TRUE(read == MDB_E_NO_ATTRIBUTE || read == MDB_E_NO_TRACK) << "length " << i << ": " << read;
        ASSERT_EQ(MDB_OK, db->Close());
        ASSERT_EQ(cut, ReadFileBytes(m_dbPath)) << "length " << i;
    }
}

TEST_F(DbTest, DamageAfterLoadingIsReportedByNameAndLeftAlone)
{
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k", ProfileBytes(1)));
    ASSERT_EQ(MDB_OK, PutProfile(db, L"other", ProfileBytes(2)));
    // A byte of the first profile goes bad on the disk while the database is open.
    Bytes file = ReadFileBytes(m_dbPath);
    const Bytes profile = ProfileBytes(1);
    auto at = std::search(file.begin(), file.end(), profile.begin(), profile.end());
    ASSERT_NE(file.end(), at);
    at[100] ^= 0x01;
    WriteFileBytes(m_dbPath, file);

    Var v;
    EXPECT_EQ(MDB_E_DAMAGED, db->GetAttributeValue(L"k", kLevelgramId, &v.v));
    EXPECT_EQ(VT_EMPTY, v.v.vt);
    ASSERT_EQ(MDB_OK, db->Close());
    EXPECT_EQ(MDB_E_DAMAGED, NewDb()->Open(m_dbPath.c_str(), MDB_OPEN_CREATE));
    EXPECT_EQ(file, ReadFileBytes(m_dbPath));
}

}  // namespace
}  // namespace dbtest
