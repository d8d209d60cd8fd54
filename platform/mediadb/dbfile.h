// The database's content in memory, and the first file form (FORMAT.md, version 1), which is
// read with full validation and converted to the log form on the first write.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "MediaDatabase.h"

namespace mediadb {

typedef std::vector<uint8_t> Bytes;

struct Attribute {
    std::wstring name;
    LONG type = 0;
};

// A track's values by attribute id; each value is its type's byte form (FORMAT.md).
typedef std::map<std::wstring, Bytes> TrackValues;

struct Content {
    uint64_t generation = 0;
    std::map<std::wstring, Attribute> attributes;
    std::map<std::wstring, TrackValues> tracks;
};

// The file layout's fixed numbers.
const size_t kHeaderSize = 40;
const uint32_t kFormatVersion = 1;
const size_t kMaxFileBytes = 256u << 20;
const size_t kMaxAttributes = 4096;
extern const uint8_t kMagic[8];

// What identifies one written state of a file: changes with every write of any process.
struct Fingerprint {
    uint64_t generation = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    bool operator==(const Fingerprint& o) const { return generation == o.generation && size == o.size && crc == o.crc; }
    bool operator!=(const Fingerprint& o) const { return !(*this == o); }
};

uint32_t Crc32(const uint8_t* data, size_t size);

// Little-endian numbers and UTF-16LE units, as every file form stores them.
uint64_t LoadLE(const uint8_t* p, size_t n);
// The same for 4 bytes on the hot paths; this component is built for x86 only (little-endian).
inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void PutLE(Bytes* out, uint64_t v, size_t n);
void PutUnits(Bytes* out, const wchar_t* s, size_t n);
bool HasNul(const std::wstring& s);

bool IsKnownType(LONG type);
// Whether a stored byte string is a well-formed value of the type.
bool IsValidValue(LONG type, const Bytes& value);

// Checks everything and fills content; MDB_E_DAMAGED or MDB_E_VERSION leave content alone.
LONG ParseFile(const uint8_t* data, size_t size, Content* content);
// The fingerprint of a file form that ParseFile accepted.
Fingerprint FingerprintOf(const Bytes& file);
// The same from a file's first kHeaderSize bytes, its size and its last 4 bytes.
Fingerprint FingerprintOf(const uint8_t* header, uint64_t size, const uint8_t* trailer);

}  // namespace mediadb
