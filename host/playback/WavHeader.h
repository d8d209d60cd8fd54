// Just enough of a WAV file's header to tell the acquirer the track's length, and to refuse
// files that the graph could not play or the filter would not take. The parse is plain C++
// (fuzzed natively); only the reading of a file by its name is Windows' (WavFile.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Causes.h"

struct WavInfo {
    uint16_t formatTag = 0;
    uint16_t sampleTag = 0;  // the samples' own tag: formatTag, or WAVE_FORMAT_EXTENSIBLE's sub-format
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint32_t dataBytes = 0;      // the data chunk's bytes the file holds
    uint32_t declaredBytes = 0;  // and those its header declares, which may run past the file's end
    uint64_t frames = 0;         // of dataBytes: what the parser plays
    int32_t durationSeconds = 0;  // whole seconds, as the acquirer takes it
};

// What a file's header says about playing it through the filter.
enum class WavVerdict {
    Playable,          // plain 8- or 16-bit PCM, mono or stereo
    PlatformConverts,  // a sample format the filter does not take (24-bit, float, another tag,
                       // WAVE_FORMAT_EXTENSIBLE): the platform's graph may convert it to 16-bit PCM
    NotWav,            // no RIFF/WAVE header: another format, for the platform to decode
    Refused,           // nothing can measure it: cut short in its header, malformed, too many channels, ...
};

// The verdict, with its reason fit to follow the file's name for every verdict but Playable
// ("truncated: ...", "6 channels: ...", "24-bit PCM (...)").
WavVerdict ReadWavInfo(const std::wstring& path, WavInfo& info, std::string& reason);

// The length the header declares against what the file holds, by the one rule for it (Causes.h).
std::optional<Cause> WavLengthNote(const WavInfo& info);

// Reads n bytes at offset into out; false when they cannot be read.
using WavReader = std::function<bool(uint64_t offset, uint8_t* out, size_t n)>;

// The header read through read; chunks before the data (cover art of any size) are skipped
// over, not read.
WavVerdict ParseWavHeader(const WavReader& read, uint64_t fileSize, WavInfo& info, std::string& reason);

// The same for bytes already in memory (fileSize may exceed the bytes given: only the
// header has to be there).
WavVerdict ParseWavHeader(const uint8_t* bytes, size_t count, uint64_t fileSize, WavInfo& info, std::string& reason);
