// The log form (FORMAT.md, version 2). A record is checked whole (length, complement, CRC,
// every field within its bounds) before anything of it reaches the index.
#include "dblog.h"

#include <algorithm>
#include <cstring>

namespace mediadb {

namespace {

const size_t kMinAttributeBody = 4 + 4 + 2 + 2 + 2;   // kind, type, two lengths, one id unit
const size_t kMinValuesBody = 4 + 4 + 2 + 4 + 4 + 4;  // kind, key length, one unit, count, one value head
const size_t kPerTrackBytes = kRecordHeadSize + kRecordCrcSize + 4 + 4 + 4;  // and the key
const size_t kPerValueBytes = 8;                                             // and the value

uint32_t Rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

uint32_t MixWord(uint32_t h, uint32_t k)
{
    k = Rotl(k * 0xCC9E2D51u, 15) * 0x1B873593u;
    return Rotl(h ^ k, 13) * 5 + 0xE6546B64u;
}

// Two code units per step (murmur3's mixing), then its finaliser, so that keys sharing a long
// prefix and suffix still spread over the slots. Over the UTF-16LE bytes, which are the memory
// form of a key as well as its file form: a key is hashed where it lies. *hasNul: whether a
// unit is zero, found in the same pass.
uint32_t HashUnits(const uint8_t* p, size_t len, bool* hasNul)
{
    uint32_t h = static_cast<uint32_t>(len);
    uint32_t zero = 0;
    size_t i = 0;
    for (; i + 1 < len; i += 2) {
        const uint32_t k = Load32(p + 2 * i);
        zero |= (k - 0x00010001u) & ~k & 0x80008000u;  // nonzero when a 16-bit half is zero
        h = MixWord(h, k);
    }
    if (i < len) {
        const uint32_t k = static_cast<uint32_t>(p[2 * i] | p[2 * i + 1] << 8);
        zero |= k == 0;
        h ^= Rotl(k * 0xCC9E2D51u, 15) * 0x1B873593u;
    }
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    *hasNul = zero != 0;
    return h;
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        if (Load32(a + i) != Load32(b + i))
            return false;
    for (; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// The key units of a record, which may lie unaligned in the file.
void LoadUnits(const uint8_t* p, size_t count, std::wstring* out)
{
    out->resize(count);
    for (size_t i = 0; i < count; i++)
        (*out)[i] = static_cast<wchar_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

void PutRecord(Bytes* out, const Bytes& body)
{
    PutLE(out, body.size(), 4);
    PutLE(out, ~static_cast<uint32_t>(body.size()), 4);
    out->insert(out->end(), body.begin(), body.end());
    PutLE(out, Crc32(body.data(), body.size()), 4);
}

}  // namespace

uint32_t VersionOf(const uint8_t* first12) { return static_cast<uint32_t>(Load32(first12 + 8)); }

void PutLogHeader(Bytes* out, uint64_t fileId)
{
    const size_t start = out->size();
    out->insert(out->end(), kMagic, kMagic + sizeof kMagic);
    PutLE(out, kLogVersion, 4);
    PutLE(out, kLogHeaderSize, 4);
    PutLE(out, fileId, 8);
    PutLE(out, 0, 4);
    PutLE(out, Crc32(out->data() + start, kLogHeaderSize - 4), 4);
}

LONG CheckLogHeader(const uint8_t* h, uint64_t* fileId)
{
    if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || VersionOf(h) != kLogVersion ||
        LoadLE(h + 12, 4) != kLogHeaderSize || LoadLE(h + 24, 4) != 0 ||
        LoadLE(h + 28, 4) != Crc32(h, kLogHeaderSize - 4) || LoadLE(h + 16, 8) == 0)
        return MDB_E_DAMAGED;
    *fileId = LoadLE(h + 16, 8);
    return MDB_OK;
}

void PutAttributeRecord(Bytes* out, const std::wstring& id, const Attribute& a)
{
    Bytes body;
    PutLE(&body, kAttributeRecord, 4);
    PutLE(&body, static_cast<uint32_t>(a.type), 4);
    PutLE(&body, id.size(), 2);
    PutLE(&body, a.name.size(), 2);
    PutUnits(&body, id.data(), id.size());
    PutUnits(&body, a.name.data(), a.name.size());
    PutRecord(out, body);
}

void PutValuesRecord(Bytes* out, const wchar_t* key, size_t keyLen, const std::vector<ValueIn>& values)
{
    Bytes body;
    size_t total = 4 + 4 + 2 * keyLen + 4;
    for (const ValueIn& v : values)
        total += 8 + v.size;
    body.reserve(total);
    PutLE(&body, kValuesRecord, 4);
    PutLE(&body, keyLen, 4);
    PutUnits(&body, key, keyLen);
    PutLE(&body, values.size(), 4);
    for (const ValueIn& v : values) {
        PutLE(&body, v.attr, 4);
        PutLE(&body, v.size, 4);
        body.insert(body.end(), v.data, v.data + v.size);
    }
    PutRecord(out, body);
}

long CLogIndex::FindAttr(const std::wstring& id) const
{
    auto it = m_attrById.find(id);
    return it == m_attrById.end() ? -1 : static_cast<long>(it->second);
}

long CLogIndex::FindTrack(const wchar_t* key, size_t len) const
{
    static_assert(sizeof(wchar_t) == 2, "UTF-16 code units");
    bool hasNul = false;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(key);
    return FindTrack(bytes, len, HashUnits(bytes, len, &hasNul));
}

long CLogIndex::FindTrack(const uint8_t* key, size_t len, uint32_t hash) const
{
    if (m_slots.empty())
        return -1;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = m_slots[i];
        if (s.track == 0)
            return -1;
        if (s.hash != hash)
            continue;
        const Track& t = m_tracks[s.track - 1];
        if (t.keyLen == len && SameBytes(key, reinterpret_cast<const uint8_t*>(m_keys.data() + t.keyPos), 2 * len))
            return static_cast<long>(s.track - 1);
    }
}

const wchar_t* CLogIndex::Key(uint32_t track, size_t* len) const
{
    *len = m_tracks[track].keyLen;
    return m_keys.data() + m_tracks[track].keyPos;
}

uint32_t CLogIndex::SortedTrack(size_t index)
{
    if (m_sorted.size() != m_tracks.size()) {
        m_sorted.resize(m_tracks.size());
        for (uint32_t i = 0; i < m_sorted.size(); i++)
            m_sorted[i] = i;
        const wchar_t* keys = m_keys.data();
        std::sort(m_sorted.begin(), m_sorted.end(), [&](uint32_t a, uint32_t b) {
            const Track& ta = m_tracks[a];
            const Track& tb = m_tracks[b];
            return std::lexicographical_compare(keys + ta.keyPos, keys + ta.keyPos + ta.keyLen, keys + tb.keyPos,
                                                keys + tb.keyPos + tb.keyLen);
        });
    }
    return m_sorted[index];
}

std::wstring CLogIndex::SortedKey(size_t index)
{
    const Track& t = m_tracks[SortedTrack(index)];
    return std::wstring(m_keys.data() + t.keyPos, t.keyLen);
}

ValueRef* CLogIndex::FindRef(uint32_t track, uint32_t attr)
{
    for (uint32_t v = m_tracks[track].values; v != 0; v = m_values[v - 1].next)
        if (m_values[v - 1].attr == attr)
            return &m_values[v - 1];
    return nullptr;
}

const ValueRef* CLogIndex::FindValue(uint32_t track, uint32_t attr) const
{
    for (uint32_t v = m_tracks[track].values; v != 0; v = m_values[v - 1].next)
        if (m_values[v - 1].attr == attr)
            return &m_values[v - 1];
    return nullptr;
}

std::vector<const ValueRef*> CLogIndex::Values(uint32_t track) const
{
    std::vector<const ValueRef*> out;
    for (uint32_t v = m_tracks[track].values; v != 0; v = m_values[v - 1].next)
        out.push_back(&m_values[v - 1]);
    std::sort(out.begin(), out.end(), [](const ValueRef* a, const ValueRef* b) { return a->attr < b->attr; });
    return out;
}

void CLogIndex::Rehash(size_t slots)
{
    m_slots.assign(slots, Slot());
    for (uint32_t t = 0; t < m_tracks.size(); t++)
        Place(m_tracks[t].hash, t + 1);
}

void CLogIndex::Place(uint32_t hash, uint32_t slot)
{
    const size_t mask = m_slots.size() - 1;
    size_t i = hash & mask;
    while (m_slots[i].track != 0)
        i = (i + 1) & mask;
    m_slots[i].hash = hash;
    m_slots[i].track = slot;
}

uint32_t CLogIndex::AddTrack(const uint8_t* key, size_t len, uint32_t hash)
{
    if ((m_tracks.size() + 1) * 2 > m_slots.size())
        Rehash(m_slots.empty() ? 1024 : m_slots.size() * 2);
    Track t;
    t.keyPos = static_cast<uint32_t>(m_keys.size());
    t.keyLen = static_cast<uint32_t>(len);
    t.values = 0;
    t.hash = hash;
    m_keys.resize(m_keys.size() + len);
    std::memcpy(m_keys.data() + t.keyPos, key, 2 * len);
    m_tracks.push_back(t);
    Place(hash, static_cast<uint32_t>(m_tracks.size()));
    m_live += kPerTrackBytes + 2 * len;
    return static_cast<uint32_t>(m_tracks.size() - 1);
}

LONG CLogIndex::ApplyAttribute(const uint8_t* body, size_t len)
{
    if (len < kMinAttributeBody)
        return MDB_E_DAMAGED;
    AttrInfo info;
    info.a.type = static_cast<LONG>(LoadLE(body + 4, 4));
    const size_t idLen = static_cast<size_t>(LoadLE(body + 8, 2));
    const size_t nameLen = static_cast<size_t>(LoadLE(body + 10, 2));
    if (!IsKnownType(info.a.type) || idLen == 0 || idLen > MDB_MAX_ID_CHARS || nameLen > MDB_MAX_NAME_CHARS ||
        12 + 2 * (idLen + nameLen) != len || m_attrs.size() >= kMaxAttributes)
        return MDB_E_DAMAGED;
    LoadUnits(body + 12, idLen, &info.id);
    LoadUnits(body + 12 + 2 * idLen, nameLen, &info.a.name);
    if (HasNul(info.id) || HasNul(info.a.name) || m_attrById.count(info.id))
        return MDB_E_DAMAGED;
    m_attrById.emplace(info.id, static_cast<uint32_t>(m_attrs.size()));
    m_live += kRecordHeadSize + kRecordCrcSize + len;
    m_attrs.push_back(std::move(info));
    return MDB_OK;
}

LONG CLogIndex::ApplyValues(const uint8_t* body, size_t len, uint64_t record, uint32_t recordSize)
{
    if (len < kMinValuesBody)
        return MDB_E_DAMAGED;
    const size_t keyLen = static_cast<size_t>(Load32(body + 4));
    if (keyLen == 0 || keyLen > MDB_MAX_KEY_CHARS || 8 + 2 * keyLen + 4 > len)
        return MDB_E_DAMAGED;
    bool hasNul = false;
    const uint8_t* key = body + 8;
    const uint32_t hash = HashUnits(key, keyLen, &hasNul);
    if (hasNul)
        return MDB_E_DAMAGED;
    size_t pos = 8 + 2 * keyLen;
    const size_t count = static_cast<size_t>(Load32(body + pos));
    pos += 4;
    if (count == 0 || count > m_attrs.size())
        return MDB_E_DAMAGED;
    // Every value is checked before the first one is applied.
    const size_t first = pos;
    int64_t last = -1;
    for (size_t i = 0; i < count; i++) {
        if (len - pos < 8)
            return MDB_E_DAMAGED;
        const uint32_t attr = static_cast<uint32_t>(Load32(body + pos));
        const size_t size = static_cast<size_t>(Load32(body + pos + 4));
        pos += 8;
        if (attr >= m_attrs.size() || static_cast<int64_t>(attr) <= last || size > len - pos)
            return MDB_E_DAMAGED;
        const LONG type = m_attrs[attr].a.type;
        if (size > MDB_MAX_VALUE_BYTES || (type == ATTR_TYPE_STRING && size % 2 != 0) ||
            (type == ATTR_TYPE_INT32 && size != 4) || (type == ATTR_TYPE_DATE && size != 8))
            return MDB_E_DAMAGED;
        last = attr;
        pos += size;
    }
    if (pos != len)
        return MDB_E_DAMAGED;

    const long found = FindTrack(key, keyLen, hash);
    const uint32_t track = found >= 0 ? static_cast<uint32_t>(found) : AddTrack(key, keyLen, hash);
    if (found < 0)
        m_sorted.clear();
    const uint32_t bodyStart = static_cast<uint32_t>(record + kRecordHeadSize);
    for (pos = first; pos < len;) {
        const uint32_t attr = static_cast<uint32_t>(Load32(body + pos));
        const uint32_t size = static_cast<uint32_t>(Load32(body + pos + 4));
        pos += 8;
        ValueRef ref;
        ref.attr = attr;
        ref.record = static_cast<uint32_t>(record);
        ref.recordSize = recordSize;
        ref.pos = bodyStart + static_cast<uint32_t>(pos);
        ref.size = size;
        pos += size;
        ValueRef* old = FindRef(track, attr);
        if (old) {
            m_live -= old->size;
            ref.next = old->next;
            *old = ref;
        } else {
            m_live += kPerValueBytes;
            ref.next = m_tracks[track].values;
            m_values.push_back(ref);
            m_tracks[track].values = static_cast<uint32_t>(m_values.size());
        }
        m_live += size;
    }
    return MDB_OK;
}

size_t FirstBadCrc(const uint8_t* data, size_t size)
{
    for (size_t pos = 0; size - pos >= kRecordHeadSize + kRecordCrcSize;) {
        const uint32_t len = Load32(data + pos);
        if (Load32(data + pos + 4) != ~len || len > size - pos - kRecordHeadSize - kRecordCrcSize)
            break;
        const uint8_t* body = data + pos + kRecordHeadSize;
        if (Crc32(body, len) != Load32(body + len))
            return pos;
        pos += kRecordHeadSize + len + kRecordCrcSize;
    }
    return SIZE_MAX;
}

void CLogIndex::Reserve(uint64_t fileSize)
{
    const size_t tracks = static_cast<size_t>(fileSize / 640);
    m_tracks.reserve(tracks);
    m_values.reserve(2 * tracks);
    m_keys.reserve(static_cast<size_t>(fileSize / 8));
    size_t slots = 1024;
    while (slots < 2 * tracks)
        slots *= 2;
    if (slots > m_slots.size())
        Rehash(slots);
}

ScanStop CLogIndex::ScanRecords(const uint8_t* data, size_t size, uint64_t base, size_t* used, size_t* need,
                                bool checkCrc)
{
    size_t pos = 0;
    *used = 0;
    *need = 0;
    while (pos < size) {
        const size_t rest = size - pos;
        const uint8_t* p = data + pos;
        if (rest < kRecordHeadSize) {
            *need = kRecordHeadSize;
            return kScanIncomplete;
        }
        const uint32_t len = static_cast<uint32_t>(Load32(p));
        if (len == 0 && Load32(p + 4) == 0)
            return kScanZeroHead;
        // A length that does not match its complement is damage, not a write cut short.
        if (static_cast<uint32_t>(Load32(p + 4)) != ~len || len < kMinAttributeBody ||
            len > kMaxFileBytes - kLogHeaderSize - kRecordHeadSize - kRecordCrcSize)
            return kScanDamaged;
        const size_t total = kRecordHeadSize + len + kRecordCrcSize;
        if (total > rest) {
            *need = total;
            return kScanIncomplete;
        }
        const uint8_t* body = p + kRecordHeadSize;
        if (checkCrc && Crc32(body, len) != Load32(body + len))
            return kScanDamaged;
        const uint32_t kind = static_cast<uint32_t>(Load32(body));
        LONG r = MDB_E_DAMAGED;
        if (kind == kAttributeRecord)
            r = ApplyAttribute(body, len);
        else if (kind == kValuesRecord)
            r = ApplyValues(body, len, base + pos, static_cast<uint32_t>(total));
        if (r != MDB_OK)
            return kScanDamaged;
        pos += total;
        *used = pos;
    }
    return kScanEnd;
}

}  // namespace mediadb
