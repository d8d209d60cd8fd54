#include "OggPages.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint32_t HEADER = 27;

const std::array<uint32_t, 256>& CrcTable()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

uint32_t LittleEndian32(const uint8_t* b) { return b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

}  // namespace

uint32_t OggCrc(uint32_t crc, const uint8_t* bytes, size_t n)
{
    const std::array<uint32_t, 256>& table = CrcTable();
    for (size_t i = 0; i < n; ++i)
        crc = crc << 8 ^ table[(crc >> 24) ^ bytes[i]];
    return crc;
}

bool OggPage::EndsAPacket() const
{
    return std::any_of(lacing, lacing + segments, [](uint8_t v) { return v < 255; });
}

bool ReadOggPage(FileReader& file, uint64_t at, OggPage& page)
{
    if (at > file.Size() || file.Size() - at < HEADER)
        return false;
    const uint8_t* h = file.Bytes(at, HEADER);
    if (h == nullptr || std::memcmp(h, "OggS", 4) != 0 || h[4] != 0 || (h[5] & ~7) != 0)
        return false;
    page.at = at;
    page.flags = h[5];
    uint64_t granule = 0;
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
    page.bytes = HEADER + page.segments + body;
    if (file.Size() - at < page.bytes)
        return false;
    const uint8_t* b = file.Bytes(at, page.bytes);
    if (b == nullptr)
        return false;
    static const uint8_t zeros[4] = {};
    uint32_t sum = OggCrc(0, b, 22);
    sum = OggCrc(sum, zeros, 4);
    sum = OggCrc(sum, b + 26, page.bytes - 26);
    return sum == crc;
}

bool FindOggPage(FileReader& file, uint64_t from, uint64_t before, OggPage& page)
{
    before = std::min(before, file.Size());
    // In pieces of a page's most bytes: each candidate is read (moving the reader's window), then
    // the piece is asked for again from past it.
    uint64_t at = from;
    while (at < before) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(OggPage::MAX_BYTES, file.Size() - at));
        const uint8_t* b = file.Bytes(at, n);
        if (b == nullptr || n < 4)
            return false;
        const size_t span = static_cast<size_t>(std::min<uint64_t>(n, before - at + 3));
        const uint8_t* hit = span >= 4 ? static_cast<const uint8_t*>(memmem(b, span, "OggS", 4)) : nullptr;
        if (hit == nullptr) {
            at += span >= 4 ? span - 3 : span;
            continue;
        }
        const uint64_t candidate = at + static_cast<uint64_t>(hit - b);
        if (candidate >= before)
            return false;
        if (ReadOggPage(file, candidate, page))
            return true;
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
        end = hit + 3;
    }
    return false;
}
