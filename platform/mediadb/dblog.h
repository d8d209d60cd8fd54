// The database file (FORMAT.md): a header, then records that are only ever appended, each with
// its own length check and CRC. CLogIndex is what a scan of the records keeps in memory: the
// attributes, and per track where its current values lie in the file.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "MediaDbCodes.h"

namespace mediadb {

typedef std::vector<uint8_t> Bytes;

const uint32_t kFirstFormVersion = 1;
const uint32_t kLogVersion = 2;
const size_t kLogHeaderSize = 32;
const size_t kRecordHeadSize = 8;  // body length and its complement
const size_t kRecordCrcSize = 4;
const size_t kMaxFileBytes = 256u << 20;
const size_t kMaxAttributes = 4096;
const uint32_t kAttributeRecord = 1;
const uint32_t kValuesRecord = 2;
const uint32_t kRemovalRecord = 3;
// A torn tail whose head gives no length is no longer than the longest record, or than this
// (a profile and its date together are longer).
const size_t kTornFloor = 512;

uint32_t Crc32(const uint8_t* data, size_t size);
uint32_t Load32(const uint8_t* p);
void PutLE(Bytes* out, uint64_t v, size_t n);
void PutLE32(uint8_t* p, uint32_t v);

bool IsKnownType(LONG type);

void PutLogHeader(Bytes* out, uint64_t fileId);
// MDB_OK and *fileId for a sound header of this version; MDB_E_OLD_FORMAT, MDB_E_VERSION or
// MDB_E_DAMAGED otherwise.
LONG CheckLogHeader(const uint8_t* header, size_t size, uint64_t* fileId);

// A compaction's journal: the compacted image of a file, then a trailer naming the file id it
// replaces and its own, its size, and a CRC of everything before.
const size_t kJournalTrailer = 8 + 8 + 8 + 8 + 4;
void PutJournalTrailer(Bytes* image, uint64_t oldId, uint64_t newId);
// The image's size when the journal is whole (its trailer and CRC sound, the image's header
// bearing newId), else 0.
size_t CheckJournal(const uint8_t* journal, size_t size, uint64_t* oldId, uint64_t* newId);

struct Attribute {
    std::wstring id, name;
    LONG type = 0;
};
void PutAttributeRecord(Bytes* out, const Attribute& a);

struct ValueIn {
    uint32_t attr;
    const uint8_t* data;
    size_t size;
};
// values in strictly ascending attribute order.
void PutValuesRecord(Bytes* out, const std::wstring& key, const std::vector<ValueIn>& values);
void PutRemovalRecord(Bytes* out, const std::wstring& key);

// Where one current value lies in the file: its bytes, and the whole record that holds them.
struct ValueRef {
    uint32_t attr;
    uint32_t record, recordSize;
    uint32_t pos, size;
};
typedef std::vector<ValueRef> TrackValues;  // in ascending attribute order

// Whether a record the index took, read again whole (its recordSize bytes from its head), still
// holds its length and CRC: damage since the load is refused, never passed on.
bool IsStillSound(const uint8_t* record, uint32_t recordSize);

class CLogIndex {
public:
    size_t AttrCount() const { return m_attrs.size(); }
    const Attribute& Attr(uint32_t i) const { return m_attrs[i]; }
    // The attribute's number, or -1.
    long FindAttr(const std::wstring& id) const;

    size_t TrackCount() const { return m_tracks.size(); }
    const TrackValues* FindTrack(const std::wstring& key) const;
    // The index-th key in ascending order, code unit by code unit.
    const std::wstring& SortedKey(size_t index);

    // Where the last record applied starts, its size (0 before any) and its CRC.
    uint64_t LastRecord() const { return m_lastRecord; }
    uint32_t LastRecordSize() const { return m_lastRecordSize; }
    uint32_t LastRecordCrc() const { return m_lastCrc; }

    // The size a compacted file would have.
    uint64_t LiveBytes() const { return m_live; }

    // Checks and applies the records in data, the file's bytes from offset base to its end;
    // *end is the end of the last whole record. What follows it is a torn tail, left out, only
    // when it is one record cut short or spoilt (IsTornTail) with no sound record after it;
    // else MDB_E_DAMAGED, which leaves this index part-applied: the caller discards it.
    LONG Scan(const uint8_t* data, size_t size, uint64_t base, uint64_t* end);

private:
    bool IsTornTail(const uint8_t* p, size_t rest) const;
    LONG Apply(const uint8_t* body, size_t len, uint64_t record);
    LONG ApplyAttribute(const uint8_t* body, size_t len);
    LONG ApplyValues(const uint8_t* body, size_t len, uint64_t record);
    LONG ApplyRemoval(const uint8_t* body, size_t len);

    std::vector<Attribute> m_attrs;
    std::unordered_map<std::wstring, uint32_t> m_attrById;
    std::unordered_map<std::wstring, TrackValues> m_tracks;
    std::vector<const std::wstring*> m_sorted;  // built on demand, cleared when tracks come or go
    TrackValues m_scratch;                      // a record's values while they are checked
    std::wstring m_key;                         // and its key
    uint64_t m_live = kLogHeaderSize;
    uint64_t m_largest = 0;  // the longest record applied
    uint64_t m_lastRecord = 0;
    uint32_t m_lastRecordSize = 0, m_lastCrc = 0;
};

}  // namespace mediadb
