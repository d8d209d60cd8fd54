/*
 * Walks the chunks of a WAV file as far as the data chunk, derives the track's length, then
 * decides whether the sample format is accepted. The file and memory entry points each supply only
 * a WavReader, so the same parser and checks serve both. The format is judged last, which means a
 * refused file can still have its duration in info. Refusals come back as false with a reason in
 * error, and formatOnly sets apart those that concern the sample format alone.
 */
#include "WavHeader.h"

#include "HostText.h"

#include <cstring>
#include <limits>
#include <vector>

namespace {

// The top byte is widened to unsigned before the shift, since 128 or more would otherwise run into
// the sign bit of an int. Bytes 44 AC 00 00 give 44100.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr uint16_t TAG_FLOAT = 3;
// With this tag the real format stands in the sub-format field.
constexpr uint16_t TAG_EXTENSIBLE = 0xFFFE;
// The WAVE parser takes the rate as a signed 32-bit number: above it, it plays nothing.
constexpr uint32_t MAX_PLAYABLE_RATE = 0x7FFFFFFF;

const char CONVERT_HINT[] = "convert it with `sox IN -t wavpcm OUT`";

// What the filter would be given, named as a user knows it.
bool CheckFormat(WavInfo& info, uint16_t subFormat, std::string& error)
{
    // An extensible header is judged by its sub-format first, so float inside one is reported as
    // float. If the fmt chunk was too short to hold a sub-format, subFormat is 0 and the file is
    // refused as format tag 0x0000.
    const bool extensible = info.formatTag == TAG_EXTENSIBLE;
    const uint16_t tag = extensible ? subFormat : info.formatTag;
    const std::string bits = std::to_string(info.bitsPerSample) + "-bit";
    if (tag == TAG_FLOAT) {
        error = "unsupported: " + bits + " float (only 8- and 16-bit integer PCM is measured)";
        info.formatOnly = true;
        return false;
    }
    if (tag != WAVE_FORMAT_PCM) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", tag);
        error = std::string("unsupported: format tag ") + text + " (only plain PCM is measured)";
        info.formatOnly = true;
        return false;
    }
    if (info.bitsPerSample != 8 && info.bitsPerSample != 16) {
        error = "unsupported: " + bits + " PCM (only 8- and 16-bit PCM is measured)";
        info.formatOnly = true;
        return false;
    }
    // formatOnly stays false here, unlike in the refusals around it.
    if (info.channels > 2) {
        error = "unsupported: " + std::to_string(info.channels) + " channels (only mono and stereo are measured)";
        return false;
    }
    // Only 8- or 16-bit PCM with at most two channels gets this far, so the header form is the
    // sole objection.
    if (extensible) {
        error = "unsupported: " + bits + " PCM in a WAVE_FORMAT_EXTENSIBLE header: the filter takes only plain PCM " +
                "(format tag 1); " + CONVERT_HINT;
        info.formatOnly = true;
        return false;
    }
    // The width is 8 or 16 by now, so the division is exact: 16-bit stereo must have a block align
    // of 2 * 2 = 4.
    if (info.channels == 0 || info.sampleRate == 0 || info.blockAlign != info.channels * (info.bitsPerSample / 8)) {
        error = "malformed: " + std::to_string(info.channels) + " channels, " + std::to_string(info.sampleRate) +
                " Hz, block align " + std::to_string(info.blockAlign);
        return false;
    }
    if (info.sampleRate > MAX_PLAYABLE_RATE) {
        error = "unsupported: " + std::to_string(info.sampleRate) +
                " Hz, a rate the WAVE parser cannot play (at most " + std::to_string(MAX_PLAYABLE_RATE) + " Hz)";
        return false;
    }
    return true;
}

}  // namespace

// info is cleared first, so nothing from an earlier file survives. After a failure it holds
// whatever had been read up to that point.
bool ParseWavHeader(const WavReader& read, uint64_t fileSize, WavInfo& info, std::string& error)
{
    info = WavInfo{};
    uint8_t riff[12];
    if (fileSize < 12 || !read(0, riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        error = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    bool haveFormat = false;
    uint16_t subFormat = 0;
    // Positions are 64-bit while chunk sizes are 32-bit, so the sums below do not wrap for a chunk
    // of any declared size.
    uint64_t pos = 12;
    for (;;) {
        if (pos + 8 > fileSize) {
            error = haveFormat ? "truncated: no data chunk before the end of the file"
                               : "truncated: no fmt chunk before the end of the file";
            return false;
        }
        uint8_t chunk[8];
        if (!read(pos, chunk, 8)) {
            error = "cannot read the header at byte " + std::to_string(pos);
            return false;
        }
        const uint32_t size = Le32(chunk + 4);
        const uint64_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) {
                error = "malformed: fmt chunk of " + std::to_string(size) + " bytes";
                return false;
            }
            if (body + 16 > fileSize) {
                error = "truncated: the fmt chunk runs past the end of the file";
                return false;
            }
            uint8_t f[26] = {};
            // The first 16 bytes hold the plain fields; 26 reach just far enough for the first two
            // bytes of the sub-format GUID at offset 24. A chunk of 18 bytes is therefore read as
            // a plain one.
            const size_t want = size >= 26 ? 26 : 16;
            if (!read(body, f, want)) {
                error = "cannot read the fmt chunk";
                return false;
            }
            info.formatTag = Le16(f);
            info.channels = Le16(f + 2);
            info.sampleRate = Le32(f + 4);
            info.blockAlign = Le16(f + 12);
            info.bitsPerSample = Le16(f + 14);
            // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID begins with the plain format tag.
            subFormat = want == 26 ? Le16(f + 24) : 0;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                error = "malformed: data chunk before the fmt chunk";
                return false;
            }
            // A data chunk that ends exactly at the end of the file passes. One that declares 1000
            // bytes with 600 left is refused, so the length below is never computed from audio
            // that is not there.
            if (body + size > fileSize) {
                error = "truncated: the data chunk declares " + std::to_string(size) + " bytes, the file holds " +
                        std::to_string(fileSize - body);
                return false;
            }
            info.dataBytes = size;
            break;
        }
        // A chunk of 5 bytes moves pos on by 8 + 5 + 1 = 14. Without the pad byte the next chunk's
        // name would be read one byte too early.
        pos = body + size + (size & 1);  // chunks are padded to even sizes
    }

    // The length is exact whatever the format, so it is known even for what is refused below.
    if (info.blockAlign != 0 && info.sampleRate != 0) {
        // Both divisions round down: 1000000 bytes at block align 4 are 250000 frames, which at
        // 44100 Hz count as 5 seconds. A track shorter than a second has a duration of 0.
        info.frames = info.dataBytes / info.blockAlign;
        const uint64_t seconds = info.frames / info.sampleRate;
        // The limit can be reached: one-byte frames at 1 Hz allow over four billion seconds, more
        // than int32_t holds.
        info.durationSeconds = seconds > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                   ? std::numeric_limits<int32_t>::max()
                                   : static_cast<int32_t>(seconds);
    }
    if (!CheckFormat(info, subFormat, error))
        return false;
    return true;
}

bool ParseWavHeader(const uint8_t* bytes, size_t count, uint64_t fileSize, WavInfo& info, std::string& error)
{
    const WavReader read = [&](uint64_t offset, uint8_t* out, size_t n) {
        // Comparing n with what is left avoids a sum that could overflow. A header that runs past
        // the bytes given fails as unreadable even when fileSize is larger.
        if (offset > count || n > count - offset)
            return false;
        std::memcpy(out, bytes + offset, n);
        return true;
    };
    return ParseWavHeader(read, fileSize, info, error);
}

bool ReadWavInfo(const std::wstring& path, WavInfo& info, std::string& error)
{
    // Asked before opening, because CreateFileW refuses a directory with an access error that
    // would hide the real reason.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = "is a directory";
        return false;
    }
    // Sharing for reading only makes the open fail while another handle has the file open for
    // writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open: " + Win32ErrorText(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        // The error code is taken before CloseHandle, which could replace it.
        error = "cannot read: " + Win32ErrorText(GetLastError());
        CloseHandle(file);
        return false;
    }
    const WavReader read = [file](uint64_t offset, uint8_t* out, size_t n) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD got = 0;
        // ReadFile succeeds with fewer bytes at the end of the file, so the count is checked too.
        // Each read sets its own position and does not depend on the one before.
        return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
               ReadFile(file, out, static_cast<DWORD>(n), &got, nullptr) && got == n;
    };
    const bool ok = ParseWavHeader(read, static_cast<uint64_t>(size.QuadPart), info, error);
    CloseHandle(file);
    return ok;
}
