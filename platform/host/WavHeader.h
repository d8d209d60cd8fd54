// Just enough of a WAV file's header to tell the acquirer the track's length, and to refuse
// files that the graph could not play or the filter would not take.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

struct WavInfo {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint32_t dataBytes = 0;
    uint64_t frames = 0;
    int32_t durationSeconds = 0;  // whole seconds, as the acquirer takes it
    // Refused only for a sample format the filter does not take (24-bit, float, another tag,
    // WAVE_FORMAT_EXTENSIBLE): the platform's graph may still convert it to 16-bit PCM.
    bool formatOnly = false;
};

// false with a reason fit to follow the file's name ("truncated: ...", "unsupported: ...").
bool ReadWavInfo(const std::wstring& path, WavInfo& info, std::string& error);

// Reads n bytes at offset into out; false when they cannot be read.
using WavReader = std::function<bool(uint64_t offset, uint8_t* out, size_t n)>;

// The header read through read; chunks before the data (cover art of any size) are skipped
// over, not read.
bool ParseWavHeader(const WavReader& read, uint64_t fileSize, WavInfo& info, std::string& error);

// The same for bytes already in memory (fileSize may exceed the bytes given: only the
// header has to be there).
bool ParseWavHeader(const uint8_t* bytes, size_t count, uint64_t fileSize, WavInfo& info, std::string& error);
