// An MP4 file's audio track as its boxes describe it: the decoder's configuration, the edit that
// trims the encoder's delay, and where its sample tables lie. Only the few boxes on the way are
// read, wherever moov lies; the tables themselves stay in the file (Mp4SampleTable reads them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FileReader.h"

// How far a file's boxes could be read: not an MP4, an MP4 read another way (a fragmented file,
// another codec, an edit list of more than the delay, boxes missing or broken, which the
// demuxer's reading judges), one whose sample table does not add up, or its audio track.
enum class Mp4Reading { NotMp4, Unsupported, Damaged, Read };

// One of a sample table's boxes: its entries' place and count.
struct Mp4TableBox {
    uint64_t at = 0;     // the first entry
    uint32_t count = 0;  // entries
    bool present = false;
};

struct Mp4Track {
    enum class Codec { Aac, Alac } codec = Codec::Aac;
    uint32_t sampleRate = 0;  // as the sample description gives it
    uint32_t channels = 0;
    uint32_t sampleBits = 0;
    std::vector<uint8_t> config;  // the decoder's: AAC's AudioSpecificConfig, ALAC's whole 'alac' box
    uint32_t timescale = 0;       // the media's, in which the tables count
    uint64_t mediaDuration = 0;   // the media header's
    uint32_t movieTimescale = 0;
    bool edited = false;  // one edit: media from editStart on, for editDuration (movie timescale)
    int64_t editStart = 0;
    uint64_t editDuration = 0;
    Mp4TableBox stts, stsc, chunks, sizes;
    uint32_t chunkOffsetBytes = 4;  // stco's 4 or co64's 8
    uint32_t uniformSize = 0;       // stsz's size of every sample, or 0: each has its own entry
    uint32_t sizeBits = 32;         // each entry's: stsz's 32, stz2's 4, 8 or 16
};

// Reads the one audio track of the file's moov; why says what is unsupported or damaged.
Mp4Reading ReadMp4Track(FileReader& file, Mp4Track& track, std::string& why);

// The four-character code as a number, as a box header holds it.
constexpr uint32_t Fourcc(const char (&c)[5])
{
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 | uint8_t(c[3]);
}
