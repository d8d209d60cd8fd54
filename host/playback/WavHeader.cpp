/*
 * Parses a RIFF/WAVE header through a caller-supplied read function and decides whether the
 * samples can be measured as they are, need converting, or must be refused. ParseWavHeader checks
 * the signature, FindData walks the chunks and fills in the format and data sizes, the length is
 * computed, and CheckFormat gives the verdict. The fields of WavInfo are filled along the way, so
 * a refused file may still carry some of them.
 */
#include "WavHeader.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Bytes 44 AC 00 00 give 0xAC44, or 44100. The top byte is cast first because shifting 0x80 or
// more by 24 would overflow a signed int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr uint16_t TAG_PCM = 1;
constexpr uint16_t TAG_FLOAT = 3;
constexpr uint16_t TAG_EXTENSIBLE = 0xFFFE;

const char CONVERT_HINT[] = "convert it with `sox IN -t wavpcm OUT`";

std::string MalformedText(const WavInfo& info)
{
    return Words(CutShortCause(std::to_string(info.channels) + " channels, " + std::to_string(info.sampleRate) +
                               " Hz, block align " + std::to_string(info.blockAlign)));
}

// What the filter would be given, named as a user knows it.
WavVerdict CheckFormat(const WavInfo& info, uint16_t subFormat, std::string& reason)
{
    // The order of the checks decides which reason is reported. Faults that conversion cannot cure
    // come first, so six-channel float is refused and not offered to the platform. Zero fields are
    // caught before the sample type is looked at.
    const bool extensible = info.formatTag == TAG_EXTENSIBLE;
    const uint16_t tag = extensible ? subFormat : info.formatTag;
    const std::string bits = std::to_string(info.bitsPerSample) + "-bit";
    // Whatever the sample format, no conversion makes more than two channels measurable.
    if (info.channels > 2) {
        reason = Words(ChannelsCause(info.channels));
        return WavVerdict::Refused;
    }
    if (info.channels == 0 || info.sampleRate == 0 || info.blockAlign == 0) {
        reason = MalformedText(info);
        return WavVerdict::Refused;
    }
    if (info.sampleRate > MAX_MEASURED_RATE) {
        reason = Words(RateCause(info.sampleRate));
        return WavVerdict::Refused;
    }
    if (tag == TAG_FLOAT) {
        reason = bits + " float (only 8- and 16-bit integer PCM is measured)";
        return WavVerdict::PlatformConverts;
    }
    if (tag != TAG_PCM) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", tag);
        reason = std::string("format tag ") + text + " (only plain PCM is measured)";
        return WavVerdict::PlatformConverts;
    }
    if (info.bitsPerSample != 8 && info.bitsPerSample != 16) {
        reason = bits + " PCM (only 8- and 16-bit PCM is measured)";
        return WavVerdict::PlatformConverts;
    }
    // Tested after tag and bit depth, so 24-bit extensible is reported as 24-bit PCM; only samples
    // that would otherwise fit get the header explanation.
    if (extensible) {
        reason = bits + " PCM in a WAVE_FORMAT_EXTENSIBLE header: the filter takes only plain PCM (format tag 1); " +
                 CONVERT_HINT;
        return WavVerdict::PlatformConverts;
    }
    // Plain PCM has no padding inside a frame: 16-bit stereo needs 2 * (16 / 8) = 4 bytes. Formats
    // left to the platform have already returned and are not held to this.
    if (info.blockAlign != info.channels * (info.bitsPerSample / 8)) {
        reason = MalformedText(info);
        return WavVerdict::Refused;
    }
    return WavVerdict::Playable;
}

// The fmt chunk's fields; subFormat is the WAVE_FORMAT_EXTENSIBLE sub-format's tag, else 0.
bool ReadFormatChunk(const WavReader& read, uint64_t body, uint32_t size, uint64_t fileSize, WavInfo& info,
                     uint16_t& subFormat, std::string& reason)
{
    if (size < 16) {
        reason = Words(CutShortCause("fmt chunk of " + std::to_string(size) + " bytes"));
        return false;
    }
    if (body + 16 > fileSize) {
        reason = Words(CutShortCause("the fmt chunk runs past the end of the file"));
        return false;
    }
    uint8_t f[26] = {};
    // The sub-format tag sits at bytes 24 and 25, so 26 bytes are enough. A smaller chunk, such as
    // one of 18 bytes, is read for its 16 common bytes only, and subFormat becomes 0.
    const size_t want = size >= 26 ? 26 : 16;
    if (!read(body, f, want)) {
        reason = "cannot read the fmt chunk";
        return false;
    }
    info.formatTag = Le16(f);
    info.channels = Le16(f + 2);
    info.sampleRate = Le32(f + 4);
    info.blockAlign = Le16(f + 12);
    info.bitsPerSample = Le16(f + 14);
    // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID begins with the plain format tag.
    subFormat = want == 26 ? Le16(f + 24) : 0;
    info.sampleTag = info.formatTag == TAG_EXTENSIBLE ? subFormat : info.formatTag;
    return true;
}

// Walks the chunks up to the data chunk; chunks of any size before it are skipped, not read.
bool FindData(const WavReader& read, uint64_t fileSize, WavInfo& info, uint16_t& subFormat, std::string& reason)
{
    bool haveFormat = false;
    // Chunks start after the 12-byte RIFF header. With a 16-byte fmt chunk first, its body is at
    // 20 and the next header at 36. Each pass moves on by at least 8 bytes, so even empty chunks
    // bring the walk to an end.
    for (uint64_t pos = 12;;) {
        if (pos + 8 > fileSize) {
            reason = Words(CutShortCause(haveFormat ? "no data chunk before the end of the file"
                                                    : "no fmt chunk before the end of the file"));
            return false;
        }
        uint8_t chunk[8];
        if (!read(pos, chunk, 8)) {
            reason = "cannot read the header at byte " + std::to_string(pos);
            return false;
        }
        const uint32_t size = Le32(chunk + 4);
        const uint64_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (!ReadFormatChunk(read, body, size, fileSize, info, subFormat, reason))
                return false;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The data size means nothing without the block align and rate, so the fmt chunk has
            // to come first.
            if (!haveFormat) {
                reason = Words(CutShortCause("data chunk before the fmt chunk"));
                return false;
            }
            // A data chunk that runs past the end plays as far as the file goes, as every reader
            // takes it: what it holds is measured, and the length rule says whether to note it.
            info.declaredBytes = size;
            // The header check above ensures body is not past fileSize, so the subtraction cannot
            // wrap, and the result is below size, so it fits 32 bits. With body 44, a declared
            // 1000 bytes and a 544-byte file, dataBytes is 500.
            info.dataBytes = body + size > fileSize ? static_cast<uint32_t>(fileSize - body) : size;
            return true;
        }
        pos = body + size + (size & 1);  // chunks are padded to even sizes
    }
}

}  // namespace

std::optional<Cause> WavLengthNote(const WavInfo& info)
{
    // Without a block align, bytes cannot be turned into frames, so there is nothing to compare.
    // Otherwise 1000 declared bytes at 4 per frame are 250 frames, set against the 125 that 500
    // held bytes make.
    if (info.blockAlign == 0)
        return std::nullopt;
    return LengthNote(info.declaredBytes / info.blockAlign, info.frames, info.sampleRate);
}

WavVerdict ParseWavHeader(const WavReader& read, uint64_t fileSize, WavInfo& info, std::string& reason)
{
    info = WavInfo{};
    uint8_t riff[12];
    // The size test comes first, so a file too short for the signature is never read. A failed
    // read here also gives NotWav.
    if (fileSize < 12 || !read(0, riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        reason = "not a WAV file (no RIFF/WAVE header)";
        return WavVerdict::NotWav;
    }
    uint16_t subFormat = 0;
    if (!FindData(read, fileSize, info, subFormat, reason))
        return WavVerdict::Refused;
    // The length is exact whatever the format, so it is known even for what the platform converts.
    if (info.blockAlign != 0 && info.sampleRate != 0) {
        // Both divisions round down: 1000000 bytes at 4 per frame are 250000 frames, which at
        // 44100 Hz count as 5 seconds. The cap matters for absurd headers, such as 1 byte per
        // frame at 1 Hz, where the seconds can exceed an int32_t.
        info.frames = info.dataBytes / info.blockAlign;
        const uint64_t seconds = info.frames / info.sampleRate;
        info.durationSeconds = seconds > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                   ? std::numeric_limits<int32_t>::max()
                                   : static_cast<int32_t>(seconds);
    }
    return CheckFormat(info, subFormat, reason);
}

WavVerdict ParseWavHeader(const uint8_t* bytes, size_t count, uint64_t fileSize, WavInfo& info, std::string& reason)
{
    const WavReader read = [&](uint64_t offset, uint8_t* out, size_t n) {
        // Testing offset first keeps count - offset from wrapping. A header lying beyond the bytes
        // given fails to read, even if fileSize says the file goes on.
        if (offset > count || n > count - offset)
            return false;
        std::memcpy(out, bytes + offset, n);
        return true;
    };
    return ParseWavHeader(read, fileSize, info, reason);
}
