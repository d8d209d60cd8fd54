/*
 * Parses and validates Ogg pages at given file offsets and searches for them in both directions.
 * The header parse comes first: it fills the page and bounds it by the file's size, and the full
 * read then sums the bytes that header spans. The forward search accepts a candidate by either
 * test, while the backward one insists on the full read and on the page ending exactly at the
 * file's end. Apart from the checksum tables, built once, nothing is kept between calls.
 */
#include "OggPages.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint32_t HEADER = 27;
constexpr uint64_t SEARCH_PIECE = 1 << 10;

// A page is checked each time a search or a run reads it: eight bytes at a time, by eight
// tables (table k: a byte followed by k zero bytes).
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

const CrcTables& Tables()
{
    static const CrcTables tables = [] {
        CrcTables t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[0][i] = c;
        }
        // Each table extends the one before by a zero byte: t[0][1] is 0x04C11DB7, so t[1][1] is
        // 0xC11DB700 ^ t[0][4] = 0xD219C1DC.
        for (size_t k = 1; k < t.size(); ++k)
            for (uint32_t i = 0; i < 256; ++i)
                t[k][i] = t[k - 1][i] << 8 ^ t[0][t[k - 1][i] >> 24];
        return t;
    }();
    return tables;
}

uint32_t LittleEndian32(const uint8_t* b) { return b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

}  // namespace

uint32_t OggCrc(uint32_t crc, const uint8_t* bytes, size_t n)
{
    const CrcTables& t = Tables();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The running CRC folds into the first four bytes only. The first byte has seven more
        // after it in the block, hence t[7], and the eighth has none, hence t[0].
        const uint32_t a = crc ^ BigEndian(bytes + i, 4), b = BigEndian(bytes + i + 4, 4);
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
              t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
    }
    for (; i < n; ++i)
        crc = crc << 8 ^ t[0][(crc >> 24) ^ bytes[i]];
    return crc;
}

bool OggPage::EndsAPacket() const
{
    return std::any_of(lacing, lacing + segments, [](uint8_t v) { return v < 255; });
}

bool ReadOggHeader(FileReader& file, uint64_t at, OggPage& page)
{
    // The order matters: past the file's end the unsigned subtraction would wrap and pass.
    if (at > file.Size() || file.Size() - at < HEADER)
        return false;
    const uint8_t* h = file.Bytes(at, HEADER);
    if (h == nullptr || std::memcmp(h, "OggS", 4) != 0 || h[4] != 0 || (h[5] & ~7) != 0)
        return false;
    page.at = at;
    page.flags = h[5];
    uint64_t granule = 0;
    // Stored low byte first, so read from the top byte down; eight 0xFF bytes become -1.
    for (int i = 7; i >= 0; --i)
        granule = granule << 8 | h[6 + i];
    page.granule = static_cast<int64_t>(granule);
    page.serial = LittleEndian32(h + 14);
    page.sequence = LittleEndian32(h + 18);
    const uint32_t crc = LittleEndian32(h + 22);
    page.segments = h[26];
    if (file.Size() - at < HEADER + page.segments)
        return false;
    const uint8_t* lacing = file.Bytes(at + HEADER, page.segments);
    if (lacing == nullptr)
        return false;
    std::memcpy(page.lacing, lacing, page.segments);
    uint32_t body = 0;
    for (int i = 0; i < page.segments; ++i)
        body += page.lacing[i];
    // Lacing values 255 and 10 give 27 + 2 + 265 = 294 bytes.
    page.bytes = HEADER + page.segments + body;
    page.crc = crc;
    return file.Size() - at >= page.bytes;
}

bool ReadOggPage(FileReader& file, uint64_t at, OggPage& page)
{
    if (!ReadOggHeader(file, at, page))
        return false;
    const uint8_t* b = file.Bytes(at, page.bytes);
    if (b == nullptr)
        return false;
    // The sum is taken with the CRC's own four bytes, 22 to 25, as zeros.
    static const uint8_t zeros[4] = {};
    uint32_t sum = OggCrc(0, b, 22);
    sum = OggCrc(sum, zeros, 4);
    sum = OggCrc(sum, b + 26, page.bytes - 26);
    return sum == page.crc;
}

bool FindOggPage(FileReader& file, uint64_t from, uint64_t before, OggPage& page, bool checked)
{
    before = std::min(before, file.Size());
    // In pieces of 1 KB, a small part of a page, so that little is read past the capture
    // pattern: each candidate is read, then the search goes on from past it (a capped window
    // reads again only what it no longer holds).
    uint64_t at = from;
    while (at < before) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(SEARCH_PIECE, file.Size() - at));
        const uint8_t* b = file.Bytes(at, n);
        if (b == nullptr || n < 4)
            return false;
        // Three bytes beyond `before` let a pattern starting at before - 1 match whole.
        const size_t span = static_cast<size_t>(std::min<uint64_t>(n, before - at + 3));
        const uint8_t* hit = span >= 4 ? static_cast<const uint8_t*>(memmem(b, span, "OggS", 4)) : nullptr;
        if (hit == nullptr) {
            // The last three bytes are searched again, as a pattern may straddle two pieces: a
            // full 1024-byte piece advances 1021.
            at += span >= 4 ? span - 3 : span;
            continue;
        }
        const uint64_t candidate = at + static_cast<uint64_t>(hit - b);
        if (candidate >= before)
            return false;
        if (checked ? ReadOggPage(file, candidate, page) : ReadOggHeader(file, candidate, page))
            return true;
        // Only one byte on, since a rejected candidate's length cannot be relied on to skip by.
        at = candidate + 1;
    }
    return false;
}

bool LastOggPage(FileReader& file, OggPage& page)
{
    const uint64_t size = file.Size();
    const uint64_t from = size > OggPage::MAX_BYTES ? size - OggPage::MAX_BYTES : 0;
    const size_t n = static_cast<size_t>(size - from);
    // Back from the end, each capture pattern tried until one is a page that ends the file.
    for (size_t end = n; end >= 4;) {
        // Fetched anew each round, because ReadOggPage reads through the same file in between.
        const uint8_t* b = file.Bytes(from, n);
        if (b == nullptr)
            return false;
        size_t hit = end - 4 + 1;
        bool found = false;
        while (hit-- > 0) {
            if (std::memcmp(b + hit, "OggS", 4) == 0) {
                found = true;
                break;
            }
        }
        if (!found)
            return false;
        if (ReadOggPage(file, from + hit, page) && page.End() == size)
            return true;
        // The next round starts comparing at hit - 1, so each round moves back and the loop ends.
        end = hit + 3;
    }
    return false;
}
