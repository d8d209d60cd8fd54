/*
 * Works out an MP3's length from its first bytes without decoding. Mp3DeclaredSeconds steps over
 * leading ID3v2 tags, parses the frame header behind them and hands it to ReadMp3InfoTag, which
 * relies on that header's size and sideInfo to find the frame count. So a header must parse, and
 * its whole frame lie in the buffer, before the tag is read.
 */
#include "Mp3Header.h"

#include <cstring>

namespace {

uint32_t BigEndian32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

}  // namespace

bool ParseMp3Header(const uint8_t* b, size_t left, Mp3Header& h)
{
    static const int kBitrate[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const int kRate[3] = {44100, 48000, 32000};
    if (left < 4 || !Mp3Layer3Sync(b))
        return false;
    const int version = (b[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int bitrateIndex = b[2] >> 4, rateIndex = (b[2] >> 2) & 3;
    // Returns before h is written, so a refused header leaves it unchanged.
    if (version == 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return false;
    const bool mpeg1 = version == 3;
    h.rate = kRate[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    h.channels = (b[3] >> 6) == 3 ? 1 : 2;
    h.samples = mpeg1 ? 1152 : 576;
    h.bitrate = kBitrate[mpeg1][bitrateIndex];
    // Integer division drops the fraction, then the padding bit adds a byte: MPEG-1 at 128 kbit/s
    // and 44100 Hz gives 417, or 418 padded.
    h.size = (mpeg1 ? 144000 : 72000) * h.bitrate / h.rate + ((b[2] >> 1) & 1);
    h.sideInfo = Mp3SideInfoBytes(mpeg1, h.channels == 1);
    h.crc = (b[1] & 1) == 0;
    return true;
}

bool ReadMp3InfoTag(const uint8_t* b, const Mp3Header& h, Mp3InfoTag& tag)
{
    tag = Mp3InfoTag{};
    const uint8_t* p = b + 4 + h.sideInfo;
    const uint8_t* end = b + h.size;
    // p allows no room for a CRC after the header, so frames with one are refused.
    if (h.crc || end - p < 12 || (std::memcmp(p, "Xing", 4) != 0 && std::memcmp(p, "Info", 4) != 0))
        return false;
    tag.cbr = std::memcmp(p, "Info", 4) == 0;
    const uint32_t flags = BigEndian32(p + 4);
    if ((flags & 1) == 0)
        return false;
    tag.frames = BigEndian32(p + 8);
    p += 12;
    // The byte count, the table of contents and the quality, each where its flag says.
    const long skip = ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
    if (end - p >= skip + 24) {
        p += skip;
        tag.lame =
            std::memcmp(p, "LAME", 4) == 0 || std::memcmp(p, "Lavf", 4) == 0 || std::memcmp(p, "Lavc", 4) == 0;
        if (tag.lame) {
            // Two 12-bit values share three bytes: 24 05 00 hex gives delay 576 and padding 1280.
            tag.delay = (p[21] << 4) | (p[22] >> 4);
            tag.padding = ((p[22] & 0x0F) << 8) | p[23];
        }
    }
    return true;
}

uint64_t Id3v2TagBytes(const uint8_t* b)
{
    if (std::memcmp(b, "ID3", 3) != 0 || ((b[6] | b[7] | b[8] | b[9]) & 0x80))
        return 0;
    // Seven bits a byte: 0, 0, 2, 1 makes 257.
    const uint64_t size = uint64_t(b[6]) << 21 | uint64_t(b[7]) << 14 | uint64_t(b[8]) << 7 | b[9];
    return 10 + size + ((b[5] & 0x10) ? 10 : 0);
}

bool Mp3DeclaredSeconds(const uint8_t* bytes, size_t n, double& seconds)
{
    uint64_t at = 0;
    for (uint64_t tag; n - at >= 10 && (tag = Id3v2TagBytes(bytes + at)) != 0;) {
        // Keeps at within n, so n - at cannot wrap.
        if (tag > n - at)
            return false;
        at += tag;
    }
    Mp3Header h;
    Mp3InfoTag info;
    if (!ParseMp3Header(bytes + at, n - at, h) || static_cast<uint64_t>(h.size) > n - at ||
        !ReadMp3InfoTag(bytes + at, h, info))
        return false;
    seconds = static_cast<double>(info.frames) * h.samples / h.rate;
    return true;
}
