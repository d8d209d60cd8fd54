// The database file (FORMAT.md). A record is checked whole (length, complement, CRC, every
// field within its bounds) before anything of it reaches the index.
#include "dblog.h"

#include <algorithm>
#include <cstring>

namespace mediadb {

namespace {

// Turns attributes, track values and removals into checksummed records, and rebuilds an index from
// such records by replaying them in file order. The Put functions build bytes in memory;
// CLogIndex::Scan frames each record, and Apply sends its body to the handler for its kind. Values
// records name an attribute by its position among the attribute records, so replay order matters.
// The index holds offsets and sizes, not value bytes, and keeps a running count of live bytes from
// which CDbState decides when to compact. The header and journal checks tell the caller which file
// or image it has before any record is scanned.
const uint8_t kMagic[8] = {'M', 'T', 'D', 'T', 'D', 'M', 'D', 0x1A};
const uint8_t kJournalMagic[8] = {'M', 'T', 'D', 'T', 'J', 'R', 'N', 'L'};
const size_t kMinBody = 4 + 4 + 2;  // kind, key length and one key unit: a removal, the shortest
const size_t kTrackHead = kRecordHeadSize + kRecordCrcSize + 4 + 4 + 4;  // and the key
const size_t kValueHead = 8;                                             // and the value

// Eight tables, eight bytes a step: the CRC of every record is most of what a first Open of a
// large file costs (bench_mediadb: 183 ms of 500 at 100,000 tracks with one table).
struct CrcTable {
    // v[k][n] is the CRC contribution of byte n followed by k zero bytes, which lets eight bytes
    // be looked up separately and combined with XOR.
    uint32_t v[8][256];
    CrcTable()
    {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[0][n] = c;
        }
        for (int k = 1; k < 8; k++)
            for (uint32_t n = 0; n < 256; n++)
                v[k][n] = (v[k - 1][n] >> 8) ^ v[0][v[k - 1][n] & 0xFF];
    }
};

// Byte values may have any length, so they fall to the default; an unknown type does not get this
// far, because ApplyAttribute refuses it. An empty string is valid, an odd byte count is not.
bool IsValidSize(LONG type, size_t size)
{
    switch (type) {
    case ATTR_TYPE_STRING:
        return size % 2 == 0;
    case ATTR_TYPE_INT32:
        return size == 4;
    case ATTR_TYPE_DATE:
        return size == 8;
    default:
        return true;
    }
}

// UTF-16LE units as they lie in the file; false when one is zero.
bool LoadUnits(const uint8_t* p, size_t count, std::wstring* out)
{
    out->resize(count);
    for (size_t i = 0; i < count; i++)
        (*out)[i] = static_cast<wchar_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return out->find(L'\0') == std::wstring::npos;
}

void PutUnits(Bytes* out, const std::wstring& s)
{
    for (wchar_t c : s)
        PutLE(out, static_cast<uint16_t>(c), 2);
}

// Frames a body as length, complement, body, CRC. A 10-byte body is stored as 0A 00 00 00, F5 FF
// FF FF, the 10 bytes and 4 bytes of CRC, 22 in all. A run of zeros can't pass for a head, since
// the complement of 0 is FFFFFFFF.
void PutRecord(Bytes* out, const Bytes& body)
{
    PutLE(out, body.size(), 4);
    PutLE(out, ~static_cast<uint32_t>(body.size()), 4);
    out->insert(out->end(), body.begin(), body.end());
    PutLE(out, Crc32(body.data(), body.size()), 4);
}

// The key of a values or removal record; *pos is where what follows it starts.
bool ReadKey(const uint8_t* body, size_t len, std::wstring* key, size_t* pos)
{
    // Reading at body + 4 relies on IsSoundRecord having required kMinBody bytes. The key length
    // is capped before it is doubled, so the sum can't wrap. A key of 3 units puts *pos at 14.
    const size_t keyLen = Load32(body + 4);
    if (keyLen == 0 || keyLen > MDB_MAX_KEY_CHARS || 8 + 2 * keyLen > len)
        return false;
    *pos = 8 + 2 * keyLen;
    return LoadUnits(body + 8, keyLen, key);
}

// The size of the single record that would hold all of a track's current values. It must match
// what PutValuesRecord writes: a 3-unit key with one 4-byte value gives 24 + 6 + 8 + 4 = 42 bytes.
uint64_t TrackBytes(const std::wstring& key, const TrackValues& values)
{
    uint64_t n = kTrackHead + 2 * key.size();
    for (const ValueRef& v : values)
        n += kValueHead + v.size;
    return n;
}

// Whether a record with a sound length, complement and CRC starts at p; *total is its size.
bool IsSoundRecord(const uint8_t* p, size_t rest, size_t* total)
{
    // Without this minimum, the subtraction from rest below could wrap round and let a huge length
    // through.
    if (rest < kRecordHeadSize + kMinBody + kRecordCrcSize)
        return false;
    const uint32_t len = Load32(p);
    // The order matters: the length is proved to fit in rest before the CRC is computed over that
    // many bytes and the stored CRC is read after them.
    if (Load32(p + 4) != ~len || len < kMinBody || len > rest - kRecordHeadSize - kRecordCrcSize ||
        Crc32(p + kRecordHeadSize, len) != Load32(p + kRecordHeadSize + len))
        return false;
    *total = kRecordHeadSize + len + kRecordCrcSize;
    return true;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size)
{
    static const CrcTable table;
    const auto& t = table.v;
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        // The running CRC is folded into the first four bytes only; the earliest byte uses table 7
        // because seven more bytes follow it in this step.
        const uint32_t lo = c ^ Load32(data + i), hi = Load32(data + i + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
            t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    // The 0 to 7 bytes left over go one at a time; the result is the same as if every byte had
    // gone this way.
    for (; i < size; i++)
        c = t[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t Load32(const uint8_t* p)
{
    // The top byte is widened to unsigned before the shift, as a byte of 80 or more moved up 24
    // bits would reach the sign bit of an int.
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLE(Bytes* out, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool IsKnownType(LONG type)
{
    return type == ATTR_TYPE_STRING || type == ATTR_TYPE_INT32 || type == ATTR_TYPE_DATE || type == ATTR_TYPE_BYTES;
}

void PutLogHeader(Bytes* out, uint64_t fileId)
{
    // The header may be appended after other bytes, so its CRC is taken from here and not from the
    // front of the buffer.
    const size_t start = out->size();
    out->insert(out->end(), kMagic, kMagic + sizeof kMagic);
    PutLE(out, kLogVersion, 4);
    PutLE(out, kLogHeaderSize, 4);
    PutLE(out, fileId, 8);
    PutLE(out, 0, 4);
    PutLE(out, Crc32(out->data() + start, kLogHeaderSize - 4), 4);
}

// The version field is covered by the header's CRC: a flipped version is damage, not a version
// of another component.
LONG CheckLogHeader(const uint8_t* h, size_t size, uint64_t* fileId)
{
    // Twelve bytes are enough for the magic and the version, so a file too short for a whole
    // header can still be recognised as the first form.
    if (size < 12 || std::memcmp(h, kMagic, sizeof kMagic) != 0)
        return MDB_E_DAMAGED;
    const uint32_t version = Load32(h + 8);
    const bool whole = size >= kLogHeaderSize;
    if (version != kLogVersion) {
        // Tries the CRC as if the version were the current one. A stored 3 whose CRC fits a 2
        // means only the version bytes changed, hence damage; a stored 3 whose CRC fits 3 is a
        // real other version.
        uint8_t as2[kLogHeaderSize];
        if (whole) {
            std::memcpy(as2, h, sizeof as2);
            PutLE32(as2 + 8, kLogVersion);
        }
        if (whole && Load32(h + 28) == Crc32(as2, kLogHeaderSize - 4))
            return MDB_E_DAMAGED;
        if (version == kFirstFormVersion)
            return MDB_E_OLD_FORMAT;
        return whole && Load32(h + 28) == Crc32(h, kLogHeaderSize - 4) ? MDB_E_VERSION : MDB_E_DAMAGED;
    }
    if (!whole)
        return MDB_E_DAMAGED;
    *fileId = static_cast<uint64_t>(Load32(h + 20)) << 32 | Load32(h + 16);
    // *fileId is already set when this fails, so callers must look at the result first. An id of 0
    // is refused because CDbState uses 0 for "nothing loaded".
    if (Load32(h + 12) != kLogHeaderSize || Load32(h + 24) != 0 ||
        Load32(h + 28) != Crc32(h, kLogHeaderSize - 4) || *fileId == 0)
        return MDB_E_DAMAGED;
    return MDB_OK;
}

void PutJournalTrailer(Bytes* image, uint64_t oldId, uint64_t newId)
{
    const size_t imageSize = image->size();
    image->insert(image->end(), kJournalMagic, kJournalMagic + sizeof kJournalMagic);
    PutLE(image, oldId, 8);
    PutLE(image, newId, 8);
    PutLE(image, imageSize, 8);
    // This CRC covers the image and the trailer fields before it, so it must be added last.
    PutLE(image, Crc32(image->data(), image->size()), 4);
}

size_t CheckJournal(const uint8_t* j, size_t size, uint64_t* oldId, uint64_t* newId)
{
    if (size < kLogHeaderSize + kJournalTrailer)
        return 0;
    // The trailer is found from the end of the journal, so a journal cut short shows other bytes
    // here and fails. Its fields lie at 0 magic, 8 old id, 16 new id, 24 image size and 32 CRC.
    const uint8_t* t = j + size - kJournalTrailer;
    auto load64 = [](const uint8_t* p) { return static_cast<uint64_t>(Load32(p + 4)) << 32 | Load32(p); };
    uint64_t headerId = 0;
    if (std::memcmp(t, kJournalMagic, sizeof kJournalMagic) != 0 || load64(t + 24) != size - kJournalTrailer ||
        Load32(t + 32) != Crc32(j, size - 4) || CheckLogHeader(j, kLogHeaderSize, &headerId) != MDB_OK ||
        headerId != load64(t + 16))
        return 0;
    *oldId = load64(t + 8);
    *newId = headerId;
    return size - kJournalTrailer;
}

void PutAttributeRecord(Bytes* out, const Attribute& a)
{
    Bytes body;
    PutLE(&body, kAttributeRecord, 4);
    PutLE(&body, static_cast<uint32_t>(a.type), 4);
    // Both lengths take two bytes, so id and name must keep within the limits that ApplyAttribute
    // enforces on reading.
    PutLE(&body, a.id.size(), 2);
    PutLE(&body, a.name.size(), 2);
    PutUnits(&body, a.id);
    PutUnits(&body, a.name);
    PutRecord(out, body);
}

void PutValuesRecord(Bytes* out, const std::wstring& key, const std::vector<ValueIn>& values)
{
    Bytes body;
    PutLE(&body, kValuesRecord, 4);
    PutLE(&body, key.size(), 4);
    PutUnits(&body, key);
    PutLE(&body, values.size(), 4);
    for (const ValueIn& v : values) {
        // Only the attribute's number is stored, so its attribute record must come earlier in the
        // file, and compaction must write the attributes first and in the same order.
        PutLE(&body, v.attr, 4);
        PutLE(&body, v.size, 4);
        body.insert(body.end(), v.data, v.data + v.size);
    }
    PutRecord(out, body);
}

void PutRemovalRecord(Bytes* out, const std::wstring& key)
{
    Bytes body;
    PutLE(&body, kRemovalRecord, 4);
    PutLE(&body, key.size(), 4);
    PutUnits(&body, key);
    PutRecord(out, body);
}

bool IsStillSound(const uint8_t* record, uint32_t recordSize)
{
    // recordSize comes from the index, which took it from a record that passed IsSoundRecord, so
    // the subtraction can't wrap.
    const uint32_t len = recordSize - kRecordHeadSize - kRecordCrcSize;
    return Load32(record) == len && Crc32(record + kRecordHeadSize, len) == Load32(record + kRecordHeadSize + len);
}

long CLogIndex::FindAttr(const std::wstring& id) const
{
    auto it = m_attrById.find(id);
    return it == m_attrById.end() ? -1 : static_cast<long>(it->second);
}

const TrackValues* CLogIndex::FindTrack(const std::wstring& key) const
{
    auto it = m_tracks.find(key);
    return it == m_tracks.end() ? nullptr : &it->second;
}

const std::wstring& CLogIndex::SortedKey(size_t index)
{
    // A cleared list differs in size from any non-empty map, which triggers the rebuild. Sizes
    // alone would miss one track removed and another added, so the handlers clear the list
    // themselves. The pointers survive rehashing, since unordered_map doesn't move its elements.
    // The index must be below TrackCount; it isn't checked.
    if (m_sorted.size() != m_tracks.size()) {
        m_sorted.clear();
        m_sorted.reserve(m_tracks.size());
        for (const auto& t : m_tracks)
            m_sorted.push_back(&t.first);
        std::sort(m_sorted.begin(), m_sorted.end(),
                  [](const std::wstring* a, const std::wstring* b) { return *a < *b; });
    }
    return *m_sorted[index];
}

LONG CLogIndex::Scan(const uint8_t* data, size_t size, uint64_t base, uint64_t* end)
{
    if (m_tracks.empty())
        m_tracks.reserve(size / 1024);  // room for a file of profiles and dates, rehashed past it
    size_t pos = 0, total = 0;
    while (pos < size && IsSoundRecord(data + pos, size - pos, &total)) {
        const LONG r = Apply(data + pos + kRecordHeadSize, total - kRecordHeadSize - kRecordCrcSize, base + pos);
        if (r != MDB_OK)
            return r;
        m_largest = std::max<uint64_t>(m_largest, total);
        m_lastRecord = base + pos;
        m_lastRecordSize = static_cast<uint32_t>(total);
        // Kept so that CDbState can tell when a different record, sound in itself, has taken this
        // one's place.
        m_lastCrc = Load32(data + pos + total - kRecordCrcSize);
        pos += total;
    }
    if (pos < size && !IsTornTail(data + pos, size - pos))
        return MDB_E_DAMAGED;
    // Nor can a torn write leave a sound record after it.
    for (size_t at = pos + 1; at < size; at++)
        if (IsSoundRecord(data + at, size - at, &total))
            return MDB_E_DAMAGED;
    *end = base + pos;
    return MDB_OK;
}

// An append that died can tear only itself, the last record: the file ends inside it or at its
// end. Where its head tells no length (zeros, garbage), what follows the last sound record must
// be no longer than the longest record the file holds, or kTornFloor (a torn record may be
// the longest yet).
bool CLogIndex::IsTornTail(const uint8_t* p, size_t rest) const
{
    if (rest < kRecordHeadSize)
        return true;
    const uint32_t len = Load32(p);
    // With a readable length the tail may reach that record's end but not pass it: for a body of
    // 100, up to 112 bytes are accepted and 113 are damage.
    if (Load32(p + 4) == ~len && len >= kMinBody && len <= kMaxFileBytes)
        return rest <= kRecordHeadSize + static_cast<uint64_t>(len) + kRecordCrcSize;
    return rest <= std::max<uint64_t>(m_largest, kTornFloor);
}

LONG CLogIndex::Apply(const uint8_t* body, size_t len, uint64_t record)
{
    switch (Load32(body)) {
    case kAttributeRecord:
        return ApplyAttribute(body, len);
    case kValuesRecord:
        return ApplyValues(body, len, record);
    case kRemovalRecord:
        return ApplyRemoval(body, len);
    default:
        return MDB_E_DAMAGED;
    }
}

LONG CLogIndex::ApplyAttribute(const uint8_t* body, size_t len)
{
    // The general minimum is only 10 bytes, while the fixed fields here take 12.
    if (len < 12)
        return MDB_E_DAMAGED;
    Attribute a;
    a.type = static_cast<LONG>(Load32(body + 4));
    const size_t idLen = body[8] | body[9] << 8;
    const size_t nameLen = body[10] | body[11] << 8;
    // The lengths are checked against the body before the units are loaded, and a repeated id is
    // damage. Nothing in the index has changed when this fails.
    if (!IsKnownType(a.type) || idLen == 0 || idLen > MDB_MAX_ID_CHARS || nameLen > MDB_MAX_NAME_CHARS ||
        12 + 2 * (idLen + nameLen) != len || m_attrs.size() >= kMaxAttributes || !LoadUnits(body + 12, idLen, &a.id) ||
        !LoadUnits(body + 12 + 2 * idLen, nameLen, &a.name) || m_attrById.count(a.id))
        return MDB_E_DAMAGED;
    // The number is the position the attribute is about to take, so it must be read before the
    // push.
    m_attrById.emplace(a.id, static_cast<uint32_t>(m_attrs.size()));
    m_attrs.push_back(std::move(a));
    m_live += kRecordHeadSize + len + kRecordCrcSize;
    return MDB_OK;
}

LONG CLogIndex::ApplyValues(const uint8_t* body, size_t len, uint64_t record)
{
    std::wstring& key = m_key;  // kept, so that a track's later records allocate no key
    size_t pos = 0;
    if (!ReadKey(body, len, &key, &pos) || len - pos < 4)
        return MDB_E_DAMAGED;
    const size_t count = Load32(body + pos);
    pos += 4;
    // Attributes ascend strictly, so a record can't hold more values than there are attributes.
    if (count == 0 || count > m_attrs.size())
        return MDB_E_DAMAGED;
    // Every value is checked before the first one is applied.
    TrackValues& in = m_scratch;
    in.clear();
    // File offsets fit 32 bits because CDbState keeps files within kMaxFileBytes. For a record at
    // 1000 with a 3-unit key, the body is at 1008 and the first value's bytes start 26 further on,
    // at 1034.
    const uint32_t bodyAt = static_cast<uint32_t>(record + kRecordHeadSize);
    const uint32_t total = static_cast<uint32_t>(kRecordHeadSize + len + kRecordCrcSize);
    for (size_t i = 0; i < count; i++) {
        if (len - pos < kValueHead)
            return MDB_E_DAMAGED;
        const uint32_t attr = Load32(body + pos), size = Load32(body + pos + 4);
        pos += kValueHead;
        if (attr >= m_attrs.size() || (!in.empty() && attr <= in.back().attr) || size > len - pos ||
            size > MDB_MAX_VALUE_BYTES || !IsValidSize(m_attrs[attr].type, size))
            return MDB_E_DAMAGED;
        in.push_back(ValueRef{attr, static_cast<uint32_t>(record), total, bodyAt + static_cast<uint32_t>(pos), size});
        pos += size;
    }
    // Bytes left over after the last value make the record damaged, even though its CRC is right.
    if (pos != len)
        return MDB_E_DAMAGED;

    auto it = m_tracks.find(key);
    if (it == m_tracks.end()) {
        m_sorted.clear();
        it = m_tracks.emplace(key, TrackValues()).first;
        it->second.reserve(2);  // a profile and a date, as the plug-in writes them
    } else {
        // The track's old size is taken off before the merge and its new size added after it.
        // Replacing a value with one of equal size leaves m_live unchanged while the file grows by
        // a whole record.
        m_live -= TrackBytes(it->first, it->second);
    }
    TrackValues& values = it->second;
    for (const ValueRef& v : in) {
        // Values merge by attribute: one that this record doesn't mention keeps its reference into
        // an earlier record, so a track's values can be spread over several records.
        auto at = std::lower_bound(values.begin(), values.end(), v.attr,
                                   [](const ValueRef& r, uint32_t attr) { return r.attr < attr; });
        if (at != values.end() && at->attr == v.attr)
            *at = v;
        else
            values.insert(at, v);
    }
    m_live += TrackBytes(it->first, values);
    return MDB_OK;
}

LONG CLogIndex::ApplyRemoval(const uint8_t* body, size_t len)
{
    std::wstring key;
    size_t pos = 0;
    if (!ReadKey(body, len, &key, &pos) || pos != len)
        return MDB_E_DAMAGED;
    auto it = m_tracks.find(key);
    if (it == m_tracks.end())
        return MDB_E_DAMAGED;  // a writer removes only a track that exists
    // Must come before the erase, which destroys the values being measured. The removal record
    // itself is not counted as live, since compaction writes none.
    m_live -= TrackBytes(it->first, it->second);
    m_tracks.erase(it);
    m_sorted.clear();
    return MDB_OK;
}

}  // namespace mediadb
