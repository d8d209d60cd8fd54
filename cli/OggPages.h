// Ogg pages read from a file in bounded pieces: each checked by its CRC before anything in it is
// believed, found from any offset by its capture pattern, and the last one by a search back from
// the file's end. A page holds at most 27 + 255 + 255 * 255 bytes, so no search reads further.
#pragma once

#include <cstdint>

#include "FileReader.h"

struct OggPage {
    static constexpr uint8_t CONTINUED = 1, FIRST = 2, LAST = 4;
    static constexpr uint32_t MAX_BYTES = 27 + 255 + 255 * 255;

    uint64_t at = 0;       // the page's offset in the file
    uint32_t bytes = 0;    // header and body
    uint8_t flags = 0;
    int64_t granule = -1;  // -1: no packet ends on the page
    uint32_t serial = 0, sequence = 0, crc = 0;
    uint8_t segments = 0;
    uint8_t lacing[255] = {};

    uint64_t End() const { return at + bytes; }
    uint64_t Body() const { return at + 27 + segments; }
    // Whether a packet ends on the page: a lacing value under 255 closes one.
    bool EndsAPacket() const;
};

// The reason a reader that seeks by the pages' positions gives where they lie.
constexpr const char* OGG_PAGES_DO_NOT_ADD_UP = "its page positions do not add up";

// The page at `at`, whose header and CRC hold; false where there is none.
bool ReadOggPage(FileReader& file, uint64_t at, OggPage& page);
// Its header alone, which must hold and account for bytes the file has.
bool ReadOggHeader(FileReader& file, uint64_t at, OggPage& page);

// The first page that begins in [from, before), its CRC checked or its header alone; false
// where there is none.
bool FindOggPage(FileReader& file, uint64_t from, uint64_t before, OggPage& page, bool checked = true);

// The page that ends where the file ends; false where its last bytes are no page.
bool LastOggPage(FileReader& file, OggPage& page);

// Ogg's CRC-32 (polynomial 0x04C11DB7, not reflected, no final inversion), carried on over n bytes.
uint32_t OggCrc(uint32_t crc, const uint8_t* bytes, size_t n);
