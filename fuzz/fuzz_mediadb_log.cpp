// libFuzzer target: the input is a media database file (platform/mediadb/FORMAT.md), read as
// Open reads it. A file it takes must hold only what its records say: every value lies inside a
// sound record; the file cut at the end of its last whole record reads the same; read in two
// parts (as an Open after another process appended) it gives the same index; and the compacted
// image of that index reads back to the same tracks and values, and its journal is taken whole.
// Any violation aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dblog.h"
#include "FuzzCheck.h"

using namespace mediadb;

namespace {

// A track as its stored bytes, for comparing two indexes of different files.
struct Track {
    std::wstring key;
    std::vector<std::pair<uint32_t, Bytes>> values;
    bool operator==(const Track& o) const { return key == o.key && values == o.values; }
};

std::vector<Track> Contents(CLogIndex& index, const uint8_t* file, size_t size)
{
    std::vector<Track> out;
    std::wstring last;
    for (size_t i = 0; i < index.TrackCount(); i++) {
        const std::wstring& key = index.SortedKey(i);
        CHECK(i == 0 || last < key);
        last = key;
        const TrackValues* values = index.FindTrack(key);
        CHECK(values && !values->empty());
        Track t{key, {}};
        for (size_t v = 0; v < values->size(); v++) {
            const ValueRef& r = (*values)[v];
            CHECK(r.attr < index.AttrCount());
            CHECK(v == 0 || (*values)[v - 1].attr < r.attr);
            CHECK(r.record >= kLogHeaderSize && uint64_t{r.record} + r.recordSize <= size);
            CHECK(r.pos >= r.record + kRecordHeadSize && uint64_t{r.pos} + r.size + kRecordCrcSize <= uint64_t{r.record} + r.recordSize);
            CHECK(IsStillSound(file + r.record, r.recordSize));
            t.values.emplace_back(r.attr, Bytes(file + r.pos, file + r.pos + r.size));
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Scans a whole file; MDB_OK with *end, or the refusal.
LONG Load(const uint8_t* data, size_t size, CLogIndex* index, uint64_t* end)
{
    uint64_t id = 0;
    const LONG r = CheckLogHeader(data, size, &id);
    if (r != MDB_OK)
        return r;
    CHECK(id != 0);
    return index->Scan(data + kLogHeaderSize, size - kLogHeaderSize, kLogHeaderSize, end);
}

Bytes Compacted(CLogIndex& index, const std::vector<Track>& tracks)
{
    Bytes image;
    PutLogHeader(&image, 1);
    for (uint32_t a = 0; a < index.AttrCount(); a++)
        PutAttributeRecord(&image, index.Attr(a));
    std::vector<ValueIn> in;
    for (const Track& t : tracks) {
        in.clear();
        for (const auto& v : t.values)
            in.push_back(ValueIn{v.first, v.second.data(), v.second.size()});
        PutValuesRecord(&image, t.key, in);
    }
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    uint64_t journalOld = 0, journalNew = 0;
    const size_t journalImage = CheckJournal(data, size, &journalOld, &journalNew);
    CHECK(journalImage == 0 || (journalImage + kJournalTrailer == size && journalNew != 0));
    CLogIndex index;
    uint64_t end = 0;
    const LONG r = Load(data, size, &index, &end);
    CHECK(r == MDB_OK || r == MDB_E_DAMAGED || r == MDB_E_VERSION || r == MDB_E_OLD_FORMAT);
    if (r != MDB_OK)
        return 0;
    CHECK(end >= kLogHeaderSize && end <= size);
    const std::vector<Track> tracks = Contents(index, data, size);
    CHECK(index.LiveBytes() >= kLogHeaderSize);

    // The torn tail cut off, as the next writer does: the same index.
    CLogIndex cut;
    uint64_t cutEnd = 0;
    CHECK(Load(data, static_cast<size_t>(end), &cut, &cutEnd) == MDB_OK && cutEnd == end);
    CHECK(Contents(cut, data, size) == tracks);

    // Read in two parts at a record boundary, as an Open that finds what another process appended.
    const size_t firstEnd = index.TrackCount() > 0 ? index.FindTrack(index.SortedKey(0))->front().record : 0;
    if (firstEnd > kLogHeaderSize) {
        CLogIndex parts;
        uint64_t e1 = 0, e2 = 0;
        CHECK(Load(data, firstEnd, &parts, &e1) == MDB_OK && e1 == firstEnd);
        CHECK(parts.Scan(data + firstEnd, size - firstEnd, firstEnd, &e2) == MDB_OK && e2 == end);
        CHECK(Contents(parts, data, size) == tracks);
    }

    // Compaction's image holds exactly the live tracks, and nothing more than LiveBytes says.
    const Bytes image = Compacted(index, tracks);
    CHECK(image.size() == index.LiveBytes());
    CLogIndex fresh;
    uint64_t freshEnd = 0;
    CHECK(Load(image.data(), image.size(), &fresh, &freshEnd) == MDB_OK && freshEnd == image.size());
    CHECK(Contents(fresh, image.data(), image.size()) == tracks);

    // Its journal is taken whole; the input read as a journal is taken only as one.
    Bytes journal = image;
    PutJournalTrailer(&journal, 7, 1);
    uint64_t oldId = 0, newId = 0;
    CHECK(CheckJournal(journal.data(), journal.size(), &oldId, &newId) == image.size() && oldId == 7 && newId == 1);
    journal.pop_back();
    CHECK(CheckJournal(journal.data(), journal.size(), &oldId, &newId) == 0);
    return 0;
}
