// Writing: an append that fails leaves the file byte for byte and the state as they were; a
// compaction rewrites the file in place from a journal, and no name in its way, nor a leftover,
// stops it; a journal a writer left is copied in, or deleted when it is not whole or not this
// file's.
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

// A compaction's journal as FORMAT.md lays it out: the image, then the magic, the file id it
// replaces, its own (the image's), the image's size, and a CRC of all before.
Bytes Journal(const Bytes& image, uint64_t oldId, uint64_t newId)
{
    Bytes j = image;
    const char magic[] = "MTDTJRNL";
    j.insert(j.end(), magic, magic + 8);
    for (uint64_t v : {oldId, newId, static_cast<uint64_t>(image.size())})
        for (int i = 0; i < 8; i++)
            j.push_back(static_cast<uint8_t>(v >> (8 * i)));
    const uint32_t crc = Crc32(j.data(), j.size());
    for (int i = 0; i < 4; i++)
        j.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return j;
}

// What a writer that died in a compaction leaves, at every step: the next Open copies a whole
// journal of this file in (before, while or after its image was written over the file) and
// deletes any other.
TEST_F(DbTest, AJournalLeftByACompactionIsCopiedInOrDropped)
{
    Log old = Log::Sample();
    old.fileId = 0x1111;
    for (int i = 0; i < 30; i++)
        old.Values(L"k1", {{0, ProfileBytes(static_cast<uint8_t>(i))}});  // superseded values
    Log compacted;
    compacted.fileId = 0x2222;
    compacted.Attr(ATTR_TYPE_BYTES, L"A", L"Alpha");
    compacted.Attr(ATTR_TYPE_DATE, L"B", L"Beta");
    compacted.Values(L"k1", {{0, ProfileBytes(29)}, {1, DateBytes(45000.5)}});
    compacted.Values(L"k2", {{1, DateBytes(-1.25)}});
    const Bytes before = old.Build(), image = compacted.Build();
    ASSERT_LT(image.size(), before.size() / 2);
    auto overwritten = [&](size_t n) {
        Bytes b = before;
        std::copy(image.begin(), image.begin() + n, b.begin());
        return b;
    };
    Bytes tornHeader = before;
    std::fill(tornHeader.begin(), tornHeader.begin() + 32, 0);
    Bytes cut = Journal(image, 0x1111, 0x2222);
    cut.resize(cut.size() - 10);
    const struct {
        const char* what;
        Bytes file, journal;
        bool copiedIn;
    } cases[] = {
        {"died after the journal was flushed", before, Journal(image, 0x1111, 0x2222), true},
        {"died while the image was written over the file", overwritten(image.size() / 2),
         Journal(image, 0x1111, 0x2222), true},
        {"died before the file was cut to the image", overwritten(image.size()), Journal(image, 0x1111, 0x2222),
         true},
        {"died after the copy, before deleting the journal", image, Journal(image, 0x1111, 0x2222), true},
        {"the file's header torn by the copy", tornHeader, Journal(image, 0x1111, 0x2222), true},
        {"died while writing the journal", before, cut, false},
        {"a journal of another file", before, Journal(image, 0x3333, 0x2222), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(m_dbPath, c.file);
        WriteFileBytes(m_dbPath + L".compacting", c.journal);
        IMediaDatabase* db = NewDb();
        ASSERT_EQ(MDB_OK, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE));
        EXPECT_EQ(c.copiedIn ? image : c.file, ReadFileBytes(m_dbPath));
        EXPECT_EQ(DbFiles(), FolderEntries(m_folder)) << "the journal stays";
        Var v;
        ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k1", L"A", &v.v));
        EXPECT_EQ(ProfileBytes(29), BytesOf(v.v));
        ASSERT_EQ(MDB_OK, db->GetAttributeValue(L"k2", L"B", &v.v));
        EXPECT_EQ(-1.25, v.v.date);
        ASSERT_EQ(MDB_OK, db->Close());
    }
}

}  // namespace
}  // namespace dbtest
