// The file form of a database (FORMAT.md). Everything read is checked against the file's
// own bounds before use: a damaged or foreign file is refused, never half-loaded.
#include "dbfile.h"

#include <cstring>

namespace mediadb {

// Turns the first file form into a Content and back-checks it, and supplies the little-endian
// helpers and fingerprints that go with it. ParseFile tests size, magic and version on the raw
// bytes, then lets a Reader walk everything before the trailing CRC. Attributes come first because
// a track's values name them by their position in that table. The result is built in a local
// Content and moved to the caller only after the last check, so a refused file leaves the caller's
// object as it was.
const uint8_t kMagic[8] = {'M', 'T', 'D', 'T', 'D', 'M', 'D', 0x1A};

namespace {

// The CRC-32 of everything before it.
const size_t kTrailerSize = 4;
const size_t kMinTrackRecord = 4 + 2 + 4;  // key length, one key unit, value count

// Bounds-checked little-endian reading; any overrun latches the failure.
class Reader {
public:
    // Borrows the bytes, which must outlive the reader.
    Reader(const uint8_t* p, size_t size) : m_p(p), m_size(size) {}
    // Numeric reads yield 0 after an overrun, and 0 can also be a real value, so only this tells
    // the two apart. A run of reads can be checked once at its end.
    bool Ok() const { return m_ok; }
    size_t Pos() const { return m_pos; }

    uint32_t U16() { return static_cast<uint32_t>(Take(2, 0)); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4, 0)); }
    uint64_t U64() { return Take(8, 0); }

    // Zero units are let through here; ParseFile refuses them with HasNul.
    bool Units(size_t count, std::wstring* out)
    {
        // ParseFile passes 16-bit counts or a key length already held to its limit, which keeps
        // the doubling small.
        if (!Have(count * 2))
            return false;
        out->resize(count);
        for (size_t i = 0; i < count; i++)
            (*out)[i] = static_cast<wchar_t>(m_p[m_pos + 2 * i] | (m_p[m_pos + 2 * i + 1] << 8));
        m_pos += count * 2;
        return true;
    }
    bool Raw(size_t count, Bytes* out)
    {
        if (!Have(count))
            return false;
        out->assign(m_p + m_pos, m_p + m_pos + count);
        m_pos += count;
        return true;
    }

private:
    // m_pos stays at or below m_size, so the subtraction cannot wrap, whereas m_pos + n could for
    // a huge n.
    bool Have(size_t n)
    {
        if (!m_ok || n > m_size - m_pos)
            m_ok = false;
        return m_ok;
    }
    // ORs the bytes into v, lowest first: 28 00 00 00 gives 40. A failed read leaves the position
    // where it was.
    uint64_t Take(size_t n, uint64_t v)
    {
        if (!Have(n))
            return 0;
        for (size_t i = 0; i < n; i++)
            v |= static_cast<uint64_t>(m_p[m_pos + i]) << (8 * i);
        m_pos += n;
        return v;
    }

    const uint8_t* m_p;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

}  // namespace

// Appends the low n bytes of v and drops the rest: 40 in 4 bytes is 28 00 00 00. n may be at most
// 8, the width of v.
void PutLE(Bytes* out, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutUnits(Bytes* out, const wchar_t* s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        PutLE(out, static_cast<uint16_t>(s[i]), 2);
}

// Searches the whole length. Strings cross the interface zero-terminated, so an embedded zero
// would cut one short there.
bool HasNul(const std::wstring& s) { return s.find(L'\0') != std::wstring::npos; }

// Checks no bounds; the caller guarantees n readable bytes, n at most 8.
uint64_t LoadLE(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

bool IsKnownType(LONG type)
{
    return type == ATTR_TYPE_STRING || type == ATTR_TYPE_INT32 || type == ATTR_TYPE_DATE || type == ATTR_TYPE_BYTES;
}

// An empty string value is valid, since 0 is even; an odd byte count would split a UTF-16 unit.
bool IsValidValue(LONG type, const Bytes& value)
{
    if (value.size() > MDB_MAX_VALUE_BYTES)
        return false;
    switch (type) {
    case ATTR_TYPE_STRING:
        return value.size() % 2 == 0;
    case ATTR_TYPE_INT32:
        return value.size() == 4;
    case ATTR_TYPE_DATE:
        return value.size() == 8;
    case ATTR_TYPE_BYTES:
        return true;
    default:
        return false;
    }
}

LONG ParseFile(const uint8_t* data, size_t size, Content* content)
{
    // From here on there are at least 44 bytes, so the fixed header reads and the subtraction of
    // the trailer stay in range.
    if (size < kHeaderSize + kTrailerSize || size > kMaxFileBytes)
        return MDB_E_DAMAGED;
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return MDB_E_DAMAGED;
    // A later version may lay out everything after the version differently.
    if (LoadLE(data + 8, 4) != kFormatVersion)
        return MDB_E_VERSION;

    // The trailer is left out, so no field can be read from the CRC itself.
    Reader r(data, size - kTrailerSize);
    // Steps over the magic and version checked above; the header size follows at offset 12 and the
    // generation at 16, where FingerprintOf also reads it.
    r.U64();
    r.U32();
    const uint32_t headerSize = r.U32();
    Content c;
    c.generation = r.U64();
    const uint32_t attributeCount = r.U32();
    const uint32_t trackCount = r.U32();
    const uint32_t fileSize = r.U32();
    const uint32_t reserved = r.U32();
    if (headerSize != kHeaderSize || fileSize != size || reserved != 0 || c.generation == 0)
        return MDB_E_DAMAGED;
    if (Crc32(data, size - kTrailerSize) != LoadLE(data + size - kTrailerSize, 4))
        return MDB_E_DAMAGED;
    // Refuses impossible counts before looping on them: a file of 1040 bytes has room for at most
    // (1040 - 40) / 10 = 100 tracks.
    if (attributeCount > kMaxAttributes || trackCount > (size - kHeaderSize) / kMinTrackRecord)
        return MDB_E_DAMAGED;

    // Pointers to map keys stay valid while more attributes are added, because std::map does not
    // move its nodes.
    std::vector<const std::wstring*> ids;  // by index, for the track table
    ids.reserve(attributeCount);
    std::vector<LONG> types;
    for (uint32_t i = 0; i < attributeCount; i++) {
        Attribute a;
        a.type = static_cast<LONG>(r.U32());
        const uint32_t idLen = r.U16();
        const uint32_t nameLen = r.U16();
        std::wstring id;
        if (!r.Units(idLen, &id) || !r.Units(nameLen, &a.name))
            return MDB_E_DAMAGED;
        if (!IsKnownType(a.type) || idLen == 0 || idLen > MDB_MAX_ID_CHARS || nameLen > MDB_MAX_NAME_CHARS ||
            HasNul(id) || HasNul(a.name))
            return MDB_E_DAMAGED;
        // Strictly ascending ids: sorted and free of duplicates.
        if (!c.attributes.empty() && !(c.attributes.rbegin()->first < id))
            return MDB_E_DAMAGED;
        // Ascending ids make the end the right hint. The moves empty id and a, so the next two
        // lines read from the map entry.
        auto it = c.attributes.emplace_hint(c.attributes.end(), std::move(id), std::move(a));
        ids.push_back(&it->first);
        types.push_back(it->second.type);
    }

    for (uint32_t t = 0; t < trackCount; t++) {
        const uint32_t keyLen = r.U32();
        std::wstring key;
        // The length is held to its limit before Units doubles it and allocates.
        if (!r.Ok() || keyLen == 0 || keyLen > MDB_MAX_KEY_CHARS || !r.Units(keyLen, &key) || HasNul(key))
            return MDB_E_DAMAGED;
        if (!c.tracks.empty() && !(c.tracks.rbegin()->first < key))
            return MDB_E_DAMAGED;
        const uint32_t valueCount = r.U32();
        // Indices within a track strictly ascend, so it cannot have more values than there are
        // attributes.
        if (!r.Ok() || valueCount > attributeCount)
            return MDB_E_DAMAGED;
        TrackValues values;
        // Signed and starting at -1, so that index 0 passes as the first; after index 2, another 2
        // or a 1 is refused.
        int64_t lastIndex = -1;
        for (uint32_t v = 0; v < valueCount; v++) {
            const uint32_t index = r.U32();
            const uint32_t length = r.U32();
            Bytes value;
            // The order matters: index is proven in range before types[index], and length before
            // Raw copies that much.
            if (!r.Ok() || index >= attributeCount || static_cast<int64_t>(index) <= lastIndex ||
                length > MDB_MAX_VALUE_BYTES || !r.Raw(length, &value) || !IsValidValue(types[index], value))
                return MDB_E_DAMAGED;
            lastIndex = index;
            // Ids ascend with their index, so the end is the right place here too.
            values.emplace_hint(values.end(), *ids[index], std::move(value));
        }
        c.tracks.emplace_hint(c.tracks.end(), std::move(key), std::move(values));
    }
    // Bytes left over between the last track and the CRC are refused as well.
    if (!r.Ok() || r.Pos() != size - kTrailerSize)
        return MDB_E_DAMAGED;

    *content = std::move(c);
    return MDB_OK;
}

// Takes the stored CRC as it stands and computes nothing, so 44 bytes of a file are enough to
// identify its state.
Fingerprint FingerprintOf(const uint8_t* header, uint64_t size, const uint8_t* trailer)
{
    Fingerprint f;
    f.size = size;
    f.generation = LoadLE(header + 16, 8);
    f.crc = static_cast<uint32_t>(LoadLE(trailer, 4));
    return f;
}

Fingerprint FingerprintOf(const Bytes& file)
{
    // The all-zero result equals that of no file ParseFile accepts, since those have a nonzero
    // generation and size.
    if (file.size() < kHeaderSize + kTrailerSize)
        return Fingerprint();
    return FingerprintOf(file.data(), file.size(), file.data() + file.size() - kTrailerSize);
}

}  // namespace mediadb
