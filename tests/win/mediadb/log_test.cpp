// The database file (FORMAT.md): a file laid out as documented is read and only ever appended
// to; damage is refused by name and left as it is; a tail that a writer which died or a power
// loss left unfinished is ignored by readers and cut off by the next write.
#include <cstring>
#include <functional>

#include "db_fixture.h"

namespace dbtest {
namespace {

// The longest tail, with a head that tells no length, that FORMAT.md takes for one torn record
// in a file of shorter records.
const size_t kTornFloorBytes = 512;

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
    // Open must fail with the code and leave the file, the folder and the object as they were.
    void ExpectRefused(const Bytes& file, LONG expected)
    {
        WriteFileBytes(m_dbPath, file);
        IMediaDatabase* db = NewDb();
        EXPECT_EQ(expected, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE));
        EXPECT_EQ(expected, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE)) << "nothing of the first try is kept";
        WCHAR buf[8];
        EXPECT_EQ(MDB_E_NOT_OPEN, db->GetPath(buf, 8));
        EXPECT_TRUE(file == ReadFileBytes(m_dbPath)) << "the file was changed";
        EXPECT_EQ(DbFiles(), FolderEntries(m_folder));
    }
};

TEST_F(DamagedLog, ForeignAndOldFilesAreRefusedByName)
{
    const Bytes good = Log::Sample().Build();
    Bytes magic = good;
    magic[0] = 'X';
    // The first form's header: the magic, version 1, a 40-byte header; then its tables.
    Bytes firstForm(good.begin(), good.begin() + 8);
    const uint8_t v1[] = {1, 0, 0, 0, 40, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0};
    firstForm.insert(firstForm.end(), std::begin(v1), std::end(v1));
    firstForm.resize(44, 0xA5);
    const Bytes riff = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                        ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1,
                        2,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    const std::string text = "[Database]\r\nLocation=C:\\Music\r\n";
    auto with = [](std::function<void(Log&)> f) {
        Log log = Log::Sample();
        f(log);
        return log.Build();
    };
    const struct {
        const char* what;
        Bytes file;
        LONG expected;
    } cases[] = {
        {"empty file", Bytes(), MDB_E_DAMAGED},
        {"header cut short", Bytes(good.begin(), good.begin() + 20), MDB_E_DAMAGED},
        {"wrong magic", magic, MDB_E_DAMAGED},
        {"a WAVE file", riff, MDB_E_DAMAGED},
        {"a text file", Bytes(text.begin(), text.end()), MDB_E_DAMAGED},
        {"zeros", Bytes(4096, 0), MDB_E_DAMAGED},
        {"the first form", firstForm, MDB_E_OLD_FORMAT},
        {"version 3", with([](Log& l) { l.version = 3; }), MDB_E_VERSION},
        {"version 0", with([](Log& l) { l.version = 0; }), MDB_E_VERSION},
        {"header size", with([](Log& l) { l.headerSize = 40; }), MDB_E_DAMAGED},
        {"reserved", with([](Log& l) { l.reserved = 1; }), MDB_E_DAMAGED},
        {"file id 0", with([](Log& l) { l.fileId = 0; }), MDB_E_DAMAGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.file, c.expected);
    }
}

// Damage with a sound record after it is never a write cut short.
TEST_F(DamagedLog, SpoiltRecordsAreRefused)
{
    typedef std::function<void(Bytes&)> Spoil;
    // Records of the sample: 0 and 1 the attributes, 2 to 4 values. A record that fails its own
    // check must have another after it; one whose CRC holds is refused for its fields anywhere.
    const struct {
        const char* what;
        size_t record;
        Spoil body, head;
        bool crc;
    } cases[] = {
        {"record CRC", 2, nullptr, nullptr, true},
        {"first attribute's CRC", 0, nullptr, nullptr, true},
        {"length without its complement", 2, nullptr, [](Bytes& h) { h[4] ^= 1; }, false},
        {"length running into the next record", 2, nullptr,
         [](Bytes& h) {
             h[0] += 2;
             h[4] -= 2;
         },
         false},
        {"unknown kind", 2, [](Bytes& b) { b[0] = 4; }, nullptr, false},
        {"unknown kind in the last record", 4, [](Bytes& b) { b[0] = 4; }, nullptr, false},
        {"unknown type", 0, [](Bytes& b) { b[4] = 3; }, nullptr, false},
        {"empty id", 0,
         [](Bytes& b) {
             b.erase(b.begin() + 12, b.begin() + 14);
             b[8] = 0;
         },
         nullptr, false},
        {"repeated attribute", 1, [](Bytes& b) { b[12] = 'A'; }, nullptr, false},
        {"attribute index out of range", 3, [](Bytes& b) { b[16] = 2; }, nullptr, false},
        {"attribute indices out of order", 4,
         [](Bytes& b) {
             // Swaps the two values (A: 1 byte, B: 8 bytes) so that B comes first.
             Bytes v(b.begin() + 16, b.end());
             Bytes swapped(v.begin() + 9, v.end());
             swapped.insert(swapped.end(), v.begin(), v.begin() + 9);
             std::copy(swapped.begin(), swapped.end(), b.begin() + 16);
         },
         nullptr, false},
        {"no values", 3,
         [](Bytes& b) {
             b.resize(16);
             b[12] = 0;
         },
         nullptr, false},
        {"date of 7 bytes", 3,
         [](Bytes& b) {
             b.pop_back();
             b[20] = 7;
         },
         nullptr, false},
        {"zero unit in a key", 3, [](Bytes& b) { b[10] = b[11] = 0; }, nullptr, false},
        {"empty key", 2, [](Bytes& b) { b[4] = 0; }, nullptr, false},
        {"a byte after the last value", 2, [](Bytes& b) { b.push_back(0); }, nullptr, false},
        {"removal of a track that has no record", 4,
         [](Bytes& b) {
             b.resize(12);
             b[0] = 3;
             b[4] = 2;
             b[8] = 'k';
             b[10] = '7';
         },
         nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Log log = Log::Sample();
        log.spoilBody = c.body;
        log.spoilHead = c.head;
        log.spoilCrc = c.crc;
        ExpectRefused(log.Build(c.record), MDB_E_DAMAGED);
    }

    // Zeros over the body of a record in the middle of the file.
    Log upTo = Log::Sample();
    upTo.bodies.resize(3);
    const size_t at = upTo.Build().size() - 4 - upTo.bodies[2].size();
    Bytes file = Log::Sample().Build();
    std::fill(file.begin() + at, file.begin() + at + upTo.bodies[2].size(), 0);
    ExpectRefused(file, MDB_E_DAMAGED);
}

// The CRC is the zip CRC for a record of any length; a byte spoilt anywhere in a long record
// that has another after it is refused.
TEST_F(DamagedLog, RecordsOfEveryLengthAreCheckedByTheirCrc)
{
    auto value = [](size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = static_cast<uint8_t>(i * 31 + n);
        return b;
    };
    const std::vector<size_t> sizes = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 437, 3u << 20};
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

    for (size_t n : {64u, 437u, 3u << 20}) {
        SCOPED_TRACE(n);
        Log one;
        one.Attr(ATTR_TYPE_BYTES, L"A", L"Alpha");
        one.Values(L"k", {{0, value(n)}});
        const size_t end = one.Build().size();
        one.Values(L"after", {{0, value(3)}});
        for (size_t at : {n / 2, n - 1}) {
            Bytes file = one.Build();
            file[end - 4 - n + at] ^= 0x10;  // a byte of the long value
            ExpectRefused(file, MDB_E_DAMAGED);
        }
    }
}

// What a power loss or a killed writer leaves at the end of the file: the last record cut
// short, or zeros or garbage in its place to the end of the file.
TEST_F(DbTest, TornTailIsIgnoredThenCutOffByTheNextWrite)
{
    const Bytes good = Log::Sample().Build();
    Log head = Log::Sample();
    head.bodies.pop_back();
    const Bytes whole = head.Build();  // what stays: every record but the last
    const size_t last = good.size() - whole.size();
    auto zerosFrom = [&](size_t offset, size_t beyond) {
        Bytes b = good;
        std::fill(b.begin() + whole.size() + offset, b.end(), 0);
        b.resize(b.size() + beyond, 0);
        return b;
    };
    auto garbageFrom = [&](size_t offset, size_t length) {
        Bytes b(good.begin(), good.begin() + whole.size() + offset);
        for (size_t i = 0; i < length; i++)
            b.push_back(static_cast<uint8_t>((i * 2654435761u) >> 13));
        return b;
    };
    Log badCrc = Log::Sample(), badHead = Log::Sample();
    badCrc.spoilCrc = true;
    badHead.spoilHead = [](Bytes& h) { h[0] ^= 0x40; };
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"last byte missing", Bytes(good.begin(), good.end() - 1)},
        {"half of the last record", Bytes(good.begin(), good.end() - last / 2)},
        {"part of a record head", Bytes(good.begin(), good.begin() + whole.size() + 5)},
        {"zeros in place of the last record", zerosFrom(0, 0)},
        {"zeros from its length's complement", zerosFrom(4, 0)},
        {"zeros from its body", zerosFrom(8, 0)},
        {"zeros from the middle of its body", zerosFrom(last / 2, 0)},
        {"zeros in place of its CRC", zerosFrom(last - 4, 0)},
        {"its last byte zero", zerosFrom(last - 1, 0)},
        {"garbage from its middle", garbageFrom(last / 2, last - last / 2)},
        {"garbage in place of it", garbageFrom(0, last)},
        {"its CRC wrong", badCrc.Build(4)},
        {"its length without its complement", badHead.Build(4)},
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

        // The next write cuts the tail off and takes its place.
        Bytes after;
        AppendDate(db, L"k3", 3.0, m_dbPath, whole, &after);
        Log appended;
        appended.Values(L"k3", {{1, DateBytes(3.0)}});
        EXPECT_EQ(whole.size() + appended.Build().size() - 32, after.size());
        ASSERT_EQ(MDB_OK, db->Close());
        IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
        ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k3", L"B", &v.v));
        EXPECT_EQ(3.0, v.v.date);
        ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k2", L"B", &v.v));
        EXPECT_EQ(-1.25, v.v.date);
        ASSERT_EQ(MDB_OK, again->Close());
    }
}

// Every single spoilt byte of a file the component wrote itself is refused, unless it lies in
// the last record (a torn tail: that record is not taken); every shorter length is a tail cut
// short: the records before the cut are read, the one it cuts is not.
TEST_F(DbTest, NoSingleByteDamageIsLoadedAndNoCutRecordIsTaken)
{
    {
        IMediaDatabase* db = OpenDb(m_dbPath, MDB_S_CREATED);
        ASSERT_EQ(MDB_OK, PutProfile(db, L"track", Bytes{1, 2, 3, 4}));
        ASSERT_EQ(MDB_OK, db->Close());
    }
    const Bytes good = ReadFileBytes(m_dbPath);
    ASSERT_GT(good.size(), 40u);
    const size_t lastRecord = 32 + 8 + (good[32] | good[33] << 8) + 4;  // after the attribute
    IMediaDatabase* db = NewDb();
    for (size_t i = 0; i < good.size(); i++) {
        Bytes bad = good;
        bad[i] ^= 0x5A;
        WriteFileBytes(m_dbPath, bad);
        const LONG r = db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE);
        Var v;
        if (i >= lastRecord) {
            ASSERT_EQ(MDB_OK, r) << "byte " << i;
            EXPECT_EQ(MDB_E_NO_TRACK, db->GetAttributeValue(L"track", kLevelgramId, &v.v)) << "byte " << i;
            ASSERT_EQ(MDB_OK, db->Close());
        } else {
            ASSERT_EQ(MDB_E_DAMAGED, r) << "byte " << i;
        }
        ASSERT_EQ(bad, ReadFileBytes(m_dbPath)) << "byte " << i;

        const Bytes cut(good.begin(), good.begin() + i);
        WriteFileBytes(m_dbPath, cut);
        if (i < 32) {
            ASSERT_EQ(MDB_E_DAMAGED, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE)) << "length " << i;
            continue;
        }
        ASSERT_EQ(MDB_OK, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE)) << "length " << i;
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
    // The next Open in this process reads only what was appended since; the value is still
    // refused when it is read.
    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    EXPECT_EQ(MDB_E_DAMAGED, again->GetAttributeValue(L"k", kLevelgramId, &v.v));
    ASSERT_EQ(MDB_OK, again->Close());
    EXPECT_EQ(file, ReadFileBytes(m_dbPath));
}

// A torn write tears only the record it appends: damage reaching over more than the last
// record, or with a whole record after it, is refused and left as it is.
TEST_F(DamagedLog, TailsLongerThanOneRecordAreRefused)
{
    Log log = Log::Sample();
    // As the plug-in writes them: a profile, then its date, under a key of a path's length.
    for (int i = 0; i < 120; i++) {
        const std::wstring key = L"Z:\\home\\user\\Music\\Some Artist\\Some Album\\" + std::to_wstring(i) + L".flac";
        log.Values(key, {{0, ProfileBytes(static_cast<uint8_t>(i))}});
        log.Values(key, {{1, DateBytes(i)}});
    }
    const Bytes good = log.Build();
    Log head = log;
    head.bodies.pop_back();
    const size_t last = good.size() - head.Build().size();
    head.bodies.pop_back();
    const size_t lastTwo = good.size() - head.Build().size();
    auto zeroLast = [&](size_t n, size_t beyond = 0) {
        Bytes b = good;
        std::fill(b.end() - n, b.end(), 0);
        b.resize(b.size() + beyond, 0);
        return b;
    };
    auto garbageLast = [&](size_t n) {
        Bytes b = good;
        for (size_t i = 0; i < n; i++)
            b[b.size() - n + i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        return b;
    };
    ASSERT_GT(good.size(), 64u << 10) << "the sample is too short for its 64 KiB case";
    ASSERT_GT(lastTwo, kTornFloorBytes) << "a profile and its date fit in what is taken for one torn record";
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"the last two records (a profile and its date) zeroed", zeroLast(lastTwo)},
        {"the last 4 KiB zeroed", zeroLast(4096)},
        {"the last 64 KiB zeroed", zeroLast(64u << 10)},
        {"the last record zeroed and 8 KiB of zeros past it", zeroLast(last, 8192)},
        {"from the middle of the last record, 4 KiB of zeros", zeroLast(last / 2, 4096 - last / 2)},
        {"the last two records garbage", garbageLast(lastTwo)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.file, MDB_E_DAMAGED);
    }
}

}  // namespace
}  // namespace dbtest
