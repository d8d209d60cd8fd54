// The log form of a database (FORMAT.md, version 2): a header, then records that are only ever
// appended, each with its own length check and CRC. CLogIndex is what a scan of the records
// keeps in memory: the attributes, and per track where its current values lie in the file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbfile.h"

namespace mediadb {

const uint32_t kLogVersion = 2;
const size_t kLogHeaderSize = 32;
const size_t kRecordHeadSize = 8;  // body length and its complement
const size_t kRecordCrcSize = 4;
const uint32_t kAttributeRecord = 1;
const uint32_t kValuesRecord = 2;
// The byte of the lock file ("<file>.lock") that readers share and a writer holds alone.
const uint32_t kLockOffset = 0;

// The format version of a file that starts with the magic, from its first 12 bytes.
uint32_t VersionOf(const uint8_t* first12);
void PutLogHeader(Bytes* out, uint64_t fileId);
// MDB_OK and *fileId for a sound version 2 header; MDB_E_DAMAGED otherwise.
LONG CheckLogHeader(const uint8_t* header, uint64_t* fileId);

void PutAttributeRecord(Bytes* out, const std::wstring& id, const Attribute& a);
struct ValueIn {
    uint32_t attr;
    const uint8_t* data;
    size_t size;
};
// values in strictly ascending attribute order.
void PutValuesRecord(Bytes* out, const wchar_t* key, size_t keyLen, const std::vector<ValueIn>& values);

struct AttrInfo {
    std::wstring id;
    Attribute a;
};

// Where one current value lies: its bytes, and the whole record that holds them (for its CRC).
struct ValueRef {
    uint32_t next;  // the track's next value, index + 1; 0 ends the list
    uint32_t attr;
    uint32_t record;
    uint32_t recordSize;
    uint32_t pos;
    uint32_t size;
};

// What ScanRecords found where it stopped.
enum ScanStop {
    kScanEnd,         // every byte given was a whole, sound record
    kScanIncomplete,  // the record at the stop needs *need bytes, more than were given
    kScanZeroHead,    // zeros where a record head should be
    kScanDamaged,
};

// The offset of the first record in data whose CRC is wrong, or SIZE_MAX; it looks at the
// records from the start for as long as their heads are sound and they fit.
size_t FirstBadCrc(const uint8_t* data, size_t size);

class CLogIndex {
public:
    size_t AttrCount() const { return m_attrs.size(); }
    const AttrInfo& Attr(uint32_t i) const { return m_attrs[i]; }
    // The attribute's index, or -1.
    long FindAttr(const std::wstring& id) const;

    size_t TrackCount() const { return m_tracks.size(); }
    // The track's index, or -1.
    long FindTrack(const wchar_t* key, size_t len) const;
    // The key of the index-th track in ascending key order.
    std::wstring SortedKey(size_t index);
    uint32_t SortedTrack(size_t index);
    const ValueRef* FindValue(uint32_t track, uint32_t attr) const;
    // The track's current values, in ascending attribute order.
    std::vector<const ValueRef*> Values(uint32_t track) const;
    const wchar_t* Key(uint32_t track, size_t* len) const;

    // The size a compacted file would have.
    uint64_t LiveBytes() const { return m_live; }

    // Room for the index of a log of fileSize bytes, as the profile and date of each track make
    // it (a guess: the index grows past it as needed), so that a load copies nothing.
    void Reserve(uint64_t fileSize);

    // Checks and applies the records in data (which starts at file offset base), each before
    // the next; *used is the length of the whole records applied. A damaged record leaves this
    // index holding the records before it: the caller discards it. Without checkCrc the caller
    // checks the CRCs with FirstBadCrc (on another thread, as a whole load does).
    ScanStop ScanRecords(const uint8_t* data, size_t size, uint64_t base, size_t* used, size_t* need,
                         bool checkCrc = true);

private:
    LONG ApplyAttribute(const uint8_t* body, size_t len);
    LONG ApplyValues(const uint8_t* body, size_t len, uint64_t record, uint32_t recordSize);
    ValueRef* FindRef(uint32_t track, uint32_t attr);
    // key: UTF-16LE units, where they lie (in the file's bytes or in memory).
    long FindTrack(const uint8_t* key, size_t len, uint32_t hash) const;
    uint32_t AddTrack(const uint8_t* key, size_t len, uint32_t hash);
    void Rehash(size_t slots);
    void Place(uint32_t hash, uint32_t slot);

    struct Track {
        uint32_t keyPos;
        uint32_t keyLen;
        uint32_t values;  // first ValueRef index + 1, 0 for none
        uint32_t hash;
    };
    std::vector<AttrInfo> m_attrs;
    std::map<std::wstring, uint32_t> m_attrById;
    std::vector<wchar_t> m_keys;  // every key, one after the other
    std::vector<Track> m_tracks;  // in order of first appearance
    // Open addressing; the hash beside the track, so that a probe reads one array only.
    struct Slot {
        uint32_t hash = 0;
        uint32_t track = 0;  // track index + 1, 0 free
    };
    std::vector<Slot> m_slots;
    std::vector<ValueRef> m_values;
    std::vector<uint32_t> m_sorted;  // track indices in key order, built on demand
    uint64_t m_live = kLogHeaderSize;
};

}  // namespace mediadb
