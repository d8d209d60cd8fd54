// An MPEG audio layer III frame header and the encoder's info frame (Xing or Info) that may open
// the stream, read from bytes alone: orlo-level's frame scan and the host's check of a track's
// declared length both read them here.
#pragma once

#include <cstddef>
#include <cstdint>

struct Mp3Header {
    int size = 0;     // the frame's bytes, header included
    int bitrate = 0;  // kbit/s
    int rate = 0;
    int channels = 0;
    int samples = 0;
    int sideInfo = 0;
    bool crc = false;
};

// The sync bits, and layer III (b holds 2 bytes or more).
inline bool Mp3Layer3Sync(const uint8_t* b) { return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && ((b[1] >> 1) & 3) == 1; }

// The side information's bytes after the header (and its CRC).
inline int Mp3SideInfoBytes(bool mpeg1, bool mono) { return mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17); }

// A layer III frame header; false for free format, reserved values and other layers.
bool ParseMp3Header(const uint8_t* b, size_t left, Mp3Header& h);

struct Mp3InfoTag {
    uint32_t frames = 0;  // the audio frames the tag counts, itself left out
    bool cbr = false;     // "Info": constant bitrate
    bool lame = false;    // with LAME's extension (as LAME and FFmpeg write it): delay and padding known
    int delay = 0, padding = 0;
};

// The info frame's count (and LAME's extension where it has one) from the frame's h.size bytes at
// b; false where it is no info frame or counts no frames.
bool ReadMp3InfoTag(const uint8_t* b, const Mp3Header& h, Mp3InfoTag& tag);

// The bytes of the ID3v2 tag that starts at b (10 bytes or more), its footer included; 0 for none.
uint64_t Id3v2TagBytes(const uint8_t* b);

// The length in seconds that an MP3's info frame declares, from the file's first bytes (its ID3v2
// tags skipped where they lie within them); false where they hold no info frame.
bool Mp3DeclaredSeconds(const uint8_t* bytes, size_t n, double& seconds);
