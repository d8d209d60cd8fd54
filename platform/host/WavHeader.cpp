#include "WavHeader.h"

#include "HostText.h"

#include <cstring>
#include <limits>
#include <vector>

namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Headers with a long LIST or other chunks before "data" still fit comfortably.
constexpr size_t HEADER_READ_BYTES = 1 << 20;

}  // namespace

bool ParseWavHeader(const uint8_t* bytes, size_t count, uint64_t fileSize, WavInfo& info, std::string& error)
{
    info = WavInfo{};
    if (count < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
        error = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    bool haveFormat = false;
    uint64_t pos = 12;
    for (;;) {
        if (pos + 8 > fileSize) {
            error = haveFormat ? "truncated: no data chunk before the end of the file"
                               : "truncated: no fmt chunk before the end of the file";
            return false;
        }
        if (pos + 8 > count) {
            error = "unsupported: the header is longer than " + std::to_string(HEADER_READ_BYTES) + " bytes";
            return false;
        }
        const uint8_t* chunk = bytes + pos;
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
            if (body + 16 > count) {
                error = "unsupported: the header is too long";
                return false;
            }
            const uint8_t* f = bytes + body;
            info.formatTag = Le16(f);
            info.channels = Le16(f + 2);
            info.sampleRate = Le32(f + 4);
            info.blockAlign = Le16(f + 12);
            info.bitsPerSample = Le16(f + 14);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                error = "malformed: data chunk before the fmt chunk";
                return false;
            }
            if (body + size > fileSize) {
                error = "truncated: the data chunk declares " + std::to_string(size) + " bytes, the file holds " +
                        std::to_string(fileSize - body);
                return false;
            }
            info.dataBytes = size;
            break;
        }
        pos = body + size + (size & 1);  // chunks are padded to even sizes
    }

    // The length is exact whatever the format, so it is known even for what is refused below.
    if (info.blockAlign != 0 && info.sampleRate != 0) {
        info.frames = info.dataBytes / info.blockAlign;
        const uint64_t seconds = info.frames / info.sampleRate;
        info.durationSeconds = seconds > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                   ? std::numeric_limits<int32_t>::max()
                                   : static_cast<int32_t>(seconds);
    }
    if (info.formatTag != WAVE_FORMAT_PCM) {
        char tag[8];
        std::snprintf(tag, sizeof tag, "0x%04X", info.formatTag);
        error = std::string("unsupported: format tag ") + tag + " (only plain PCM is measured)";
        return false;
    }
    if (info.bitsPerSample != 8 && info.bitsPerSample != 16) {
        error = "unsupported: " + std::to_string(info.bitsPerSample) + "-bit PCM (only 8- and 16-bit PCM is measured)";
        return false;
    }
    if (info.channels == 0 || info.sampleRate == 0 || info.blockAlign != info.channels * (info.bitsPerSample / 8)) {
        error = "malformed: " + std::to_string(info.channels) + " channels, " + std::to_string(info.sampleRate) +
                " Hz, block align " + std::to_string(info.blockAlign);
        return false;
    }
    return true;
}

bool ReadWavInfo(const std::wstring& path, WavInfo& info, std::string& error)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open: " + Win32ErrorText(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    std::vector<uint8_t> bytes;
    bool ok = GetFileSizeEx(file, &size) != FALSE;
    DWORD got = 0;
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart < static_cast<LONGLONG>(HEADER_READ_BYTES) ? size.QuadPart
                                                                                                  : HEADER_READ_BYTES));
        ok = bytes.empty() || ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    }
    const DWORD lastError = GetLastError();
    CloseHandle(file);
    if (!ok) {
        error = "cannot read: " + Win32ErrorText(lastError);
        return false;
    }
    return ParseWavHeader(bytes.data(), got, static_cast<uint64_t>(size.QuadPart), info, error);
}
