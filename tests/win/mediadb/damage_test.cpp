// Loading a file of the first form (version 1): one laid out as FORMAT.md says is read and
// converted on the first write; a damaged or foreign one makes Open fail with a code and stays
// byte for byte as it was.
#include "db_fixture.h"

#include <cstring>
#include <functional>

namespace dbtest {
namespace {

// Takes the low bit first, starts from all ones and inverts at the end, so empty input gives 0.
// The term 0u - (c & 1) is all ones when the low bit is set and zero otherwise, which mixes the
// polynomial in only for a set bit.
uint32_t Crc32(const Bytes& b)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t byte : b) {
        c ^= byte;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// A small database written by hand from FORMAT.md; each field can be spoilt on its own.
struct Layout {
    // An attribute has no number of its own in the file: its place in attrs is what Value::index
    // refers to.
    struct Attr {
        uint32_t type;
        std::wstring id, name;
    };
    struct Value {
        // Position in attrs. With the two default attributes 0 and 1 are valid, and 2 is the first
        // out of range.
        uint32_t index;
        Bytes bytes;
        uint32_t lengthOverride = 0;  // 0: the real length
    };
    struct Track {
        std::wstring key;
        std::vector<Value> values;
        // Replaces only the length that is written; the key's real units still follow it.
        uint32_t keyLengthOverride = 0;
    };
    uint32_t version = 1, headerSize = 40, reserved = 0;
    uint64_t generation = 7;
    // Added to the true figures, so 0 leaves a correct file and a case can be one off without
    // knowing the count.
    int attrCountDelta = 0, trackCountDelta = 0, sizeDelta = 0;
    // Ids and keys stand in ascending order and without repeats, because a file that breaks this
    // is refused, as the swapped and repeated cases below expect.
    std::vector<Attr> attrs = {{ATTR_TYPE_BYTES, L"A", L"Alpha"}, {ATTR_TYPE_DATE, L"B", L"Beta"}};
    std::vector<Track> tracks = {
        {L"k1", {{0, {1, 2, 3}}, {1, DateBytes(45000.5)}}},
        {L"k2", {{1, DateBytes(-1.25)}}},
    };
    // Goes after the last track and is covered by both the size field and the CRC, so nothing but
    // the surplus itself is wrong.
    Bytes beforeTrailer;

    static Bytes DateBytes(double d)
    {
        Bytes b(8);
        std::memcpy(b.data(), &d, 8);
        return b;
    }

    Bytes Build() const
    {
        Bytes b = {'M', 'T', 'D', 'T', 'D', 'M', 'D', 0x1A};
        // Writes the n lowest bytes of v, lowest first: put(40, 4) gives 28 00 00 00 in hex.
        auto put = [&b](uint64_t v, int n) {
            for (int i = 0; i < n; i++)
                b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        // Two bytes per character, with neither length nor terminator; the count is written
        // separately.
        auto units = [&](const std::wstring& s) {
            for (wchar_t c : s)
                put(static_cast<uint16_t>(c), 2);
        };
        // The header takes 40 bytes: magic at 0, version at 8, header size at 12, generation at
        // 16, the two counts at 24 and 28, file size at 32 and reserved at 36.
        put(version, 4);
        put(headerSize, 4);
        put(generation, 8);
        put(attrs.size() + attrCountDelta, 4);
        // A delta of -1 is converted to unsigned and wraps, so 2 tracks are still written as 1.
        put(tracks.size() + trackCountDelta, 4);
        // Holds the place of the file size, which is known only once the records are written.
        put(0, 4);
        put(reserved, 4);
        for (const Attr& a : attrs) {
            put(a.type, 4);
            put(a.id.size(), 2);
            put(a.name.size(), 2);
            units(a.id);
            units(a.name);
        }
        for (const Track& t : tracks) {
            put(t.keyLengthOverride ? t.keyLengthOverride : t.key.size(), 4);
            units(t.key);
            put(t.values.size(), 4);
            for (const Value& v : t.values) {
                put(v.index, 4);
                put(v.lengthOverride ? v.lengthOverride : v.bytes.size(), 4);
                b.insert(b.end(), v.bytes.begin(), v.bytes.end());
            }
        }
        b.insert(b.end(), beforeTrailer.begin(), beforeTrailer.end());
        // The size covers the whole file, with the 4 CRC bytes still to come. For the default
        // layout that is 40 for the header, 38 for the attributes, 67 for the tracks and 4,
        // together 149.
        const uint32_t size = static_cast<uint32_t>(b.size() + 4 + sizeDelta);
        std::memcpy(&b[32], &size, 4);
        // Must come last, when the size is in place. It is computed over the spoilt fields, so the
        // checksum of a spoilt layout is right and the refusal has to come from the field itself.
        put(Crc32(b), 4);
        return b;
    }
};

TEST_F(DbTest, LoadsAFirstFormFileAndConvertsItOnTheFirstWrite)
{
    WriteFileBytes(m_dbPath, Layout().Build());
    IMediaDatabase* db = OpenDb(m_dbPath, MDB_OK);
    Var v;
    ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k1", L"A", &v.v));
    EXPECT_EQ((Bytes{1, 2, 3}), BytesOf(v.v));
    ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k2", L"B", &v.v));
    EXPECT_EQ(-1.25, v.v.date);
    // k2 has a date only; asking for an attribute that exists but has no value there has its own
    // code.
    EXPECT_EQ(MDB_E_NO_VALUE, db->GetAttributeValue(L"k2", L"A", &v.v));
    WCHAR name[16];
    LONG type = 0;
    ASSERT_EQ(MDB_OK, db->GetAttributeInfo(L"B", name, 16, &type));
    EXPECT_STREQ(L"Beta", name);
    EXPECT_EQ(ATTR_TYPE_DATE, type);

    // Reading changed nothing; the first write stores everything in the log form.
    EXPECT_EQ(Layout().Build(), ReadFileBytes(m_dbPath));
    ASSERT_EQ(MDB_OK, PutProfile(db, L"k3", ProfileBytes(0)));
    const Bytes after = ReadFileBytes(m_dbPath);
    // Makes sure that the 12 bytes compared next are there; 32 is the header size of the log form.
    ASSERT_GE(after.size(), 32u);
    // Eight bytes of magic, the same in both forms, then version 2 with its lowest byte first. The
    // length is given because the text contains zeros.
    EXPECT_EQ(0, std::memcmp(after.data(), "MTDTDMD\x1A\x02\0\0\0", 12));
    ASSERT_EQ(MDB_OK, db->Close());
    // A new object after Close: the old values must come back from what the conversion stored,
    // next to the new k3.
    IMediaDatabase* again = OpenDb(m_dbPath, MDB_OK);
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k1", L"A", &v.v));
    EXPECT_EQ((Bytes{1, 2, 3}), BytesOf(v.v));
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k1", L"B", &v.v));
    EXPECT_EQ(45000.5, v.v.date);
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k2", L"B", &v.v));
    EXPECT_EQ(-1.25, v.v.date);
    ASSERT_EQ(MDB_OK, again->GetAttributeValue(L"k3", kLevelgramId, &v.v));
    EXPECT_EQ(ProfileBytes(0), BytesOf(v.v));
    ASSERT_EQ(MDB_OK, again->GetAttributeInfo(L"A", name, 16, &type));
    EXPECT_STREQ(L"Alpha", name);
    LONG n = 0;
    EXPECT_EQ(MDB_OK, again->GetTrackCount(&n));
    EXPECT_EQ(3, n);
}

// Both tests run many files through one path in one folder. Each call overwrites the file and
// takes a new object, so no case depends on the one before.
class Damaged : public DbTest {
protected:
    // Open must fail with the code and leave the file, the folder and the object as they were.
    void ExpectRefused(const Bytes& file, LONG expected)
    {
        WriteFileBytes(m_dbPath, file);
        IMediaDatabase* db = NewDb();
        EXPECT_EQ(expected, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE));
        EXPECT_EQ(expected, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE)) << "nothing of the first try is kept";
        WCHAR buf[8];
        // After a failed Open the object must still count as unopened, not as half open.
        EXPECT_EQ(MDB_E_NOT_OPEN, db->GetPath(buf, 8));
        // Compared inside EXPECT_TRUE, so a mismatch prints the message and not both files byte by
        // byte.
        EXPECT_TRUE(file == ReadFileBytes(m_dbPath)) << "the file was changed";
        // The lock file is expected even after a refusal; any further entry, such as a temporary
        // file, fails the check.
        EXPECT_EQ(DbFiles(), FolderEntries(m_folder));
    }
};

TEST_F(Damaged, SpoiltFieldsAreRefused)
{
    const std::wstring longId(MDB_MAX_ID_CHARS + 1, L'i');
    // Each case breaks one rule and leaves the rest of the file consistent. In the last one
    // attribute A becomes a string while k1 still holds 3 bytes for it, which is no whole number
    // of 2-byte units.
    const struct {
        const char* what;
        std::function<void(Layout&)> spoil;
        LONG expected;
    } cases[] = {
        {"version 3", [](Layout& s) { s.version = 3; }, MDB_E_VERSION},
        {"version 0", [](Layout& s) { s.version = 0; }, MDB_E_VERSION},
        {"header size", [](Layout& s) { s.headerSize = 44; }, MDB_E_DAMAGED},
        {"reserved", [](Layout& s) { s.reserved = 1; }, MDB_E_DAMAGED},
        {"generation 0", [](Layout& s) { s.generation = 0; }, MDB_E_DAMAGED},
        {"attribute count too high", [](Layout& s) { s.attrCountDelta = 1; }, MDB_E_DAMAGED},
        {"attribute count huge", [](Layout& s) { s.attrCountDelta = 0x7FFFFFF0; }, MDB_E_DAMAGED},
        {"track count too high", [](Layout& s) { s.trackCountDelta = 1; }, MDB_E_DAMAGED},
        {"track count too low", [](Layout& s) { s.trackCountDelta = -1; }, MDB_E_DAMAGED},
        {"size field", [](Layout& s) { s.sizeDelta = 1; }, MDB_E_DAMAGED},
        {"bytes after the last record",
         [](Layout& s) {
             s.beforeTrailer = {0, 0, 0, 0};
         },
         MDB_E_DAMAGED},
        {"unknown type", [](Layout& s) { s.attrs[0].type = 3; }, MDB_E_DAMAGED},
        {"empty id", [](Layout& s) { s.attrs[0].id = L""; }, MDB_E_DAMAGED},
        {"id too long", [&](Layout& s) { s.attrs[1].id = longId; }, MDB_E_DAMAGED},
        {"zero unit in a name", [](Layout& s) { s.attrs[1].name = std::wstring(L"B\0t", 3); }, MDB_E_DAMAGED},
        {"ids out of order", [](Layout& s) { std::swap(s.attrs[0].id, s.attrs[1].id); }, MDB_E_DAMAGED},
        {"repeated id", [](Layout& s) { s.attrs[1].id = L"A"; }, MDB_E_DAMAGED},
        {"empty key", [](Layout& s) { s.tracks[0].key = L""; }, MDB_E_DAMAGED},
        {"zero unit in a key", [](Layout& s) { s.tracks[0].key = std::wstring(L"k\0", 2); }, MDB_E_DAMAGED},
        {"keys out of order", [](Layout& s) { std::swap(s.tracks[0].key, s.tracks[1].key); }, MDB_E_DAMAGED},
        {"repeated key", [](Layout& s) { s.tracks[1].key = L"k1"; }, MDB_E_DAMAGED},
        {"key length past the end", [](Layout& s) { s.tracks[1].keyLengthOverride = 30000; }, MDB_E_DAMAGED},
        {"attribute index out of range", [](Layout& s) { s.tracks[1].values[0].index = 2; }, MDB_E_DAMAGED},
        {"attribute indices out of order",
         [](Layout& s) { std::swap(s.tracks[0].values[0].index, s.tracks[0].values[1].index); }, MDB_E_DAMAGED},
        {"value length past the end", [](Layout& s) { s.tracks[1].values[0].lengthOverride = 0x7FFFFFFF; },
         MDB_E_DAMAGED},
        {"date of 7 bytes", [](Layout& s) { s.tracks[1].values[0].bytes.resize(7); }, MDB_E_DAMAGED},
        {"string of odd length", [](Layout& s) { s.attrs[0].type = ATTR_TYPE_STRING; }, MDB_E_DAMAGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh layout for each case, so that the faults do not add up.
        Layout s;
        c.spoil(s);
        ExpectRefused(s.Build(), c.expected);
    }
}

TEST_F(Damaged, ForeignAndBrokenFilesAreRefused)
{
    const Bytes good = Layout().Build();
    Bytes flipped = good, magic = good;
    // Byte 149 / 2 = 74 is the "t" of the name "Beta", which turns into "u". The file still reads
    // as well formed, so only the CRC gives it away.
    flipped[good.size() / 2] ^= 0x01;
    magic[0] = 'X';
    // 44 bytes, more than the 40 of a header, so it is not simply too short.
    const Bytes riff = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                        ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1,
                        2,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    const std::string text = "[Database]\r\nLocation=C:\\Music\r\n";
    // Unlike the spoilt layouts, the cut files keep their old size field: it still says 149 when
    // 148 or 40 bytes are left.
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"empty file", Bytes()},
        {"header only", Bytes(good.begin(), good.begin() + 40)},
        {"truncated by half", Bytes(good.begin(), good.begin() + good.size() / 2)},
        {"last byte missing", Bytes(good.begin(), good.end() - 1)},
        {"one bit flipped", flipped},
        {"wrong magic", magic},
        {"a WAVE file", riff},
        {"a text file", Bytes(text.begin(), text.end())},
        {"zeros", Bytes(4096, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.file, MDB_E_DAMAGED);
    }
}

}  // namespace
}  // namespace dbtest
