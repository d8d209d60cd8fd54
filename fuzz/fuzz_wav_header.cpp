// libFuzzer target for the host's verdict on a WAV header, built natively from the same parse.
// The file's size comes first (it may be far more than the bytes given: only the header is read).
#include <cstdint>
#include <cstring>
#include <string>

#include "WavHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    uint64_t extra = 0;
    std::memcpy(&extra, data, sizeof extra);
    const uint8_t* header = data + 8;
    const size_t count = size - 8;
    // Mostly the bytes given and a little more; now and then a size of any length.
    const uint64_t fileSize = count + ((extra >> 63) ? (extra & 0x7FFFFFFFFFFFFFFFull) : (extra & 0xFFFF));
    WavInfo info;
    std::string reason;
    const WavVerdict verdict = ParseWavHeader(header, count, fileSize, info, reason);
    if (verdict != WavVerdict::Playable && reason.empty())
        __builtin_trap();  // every verdict but Playable gives its reason
    if (verdict == WavVerdict::Playable || verdict == WavVerdict::PlatformConverts) {
        // What the acquirer is told holds: a sound layout, a length within the file.
        if (info.channels < 1 || info.channels > 2 || info.sampleRate == 0 || info.sampleRate > MAX_MEASURED_RATE ||
            info.blockAlign == 0 || info.dataBytes > fileSize || info.frames != info.dataBytes / info.blockAlign ||
            info.durationSeconds < 0 ||
            static_cast<uint64_t>(info.durationSeconds) > info.frames / info.sampleRate)
            __builtin_trap();
    }
    if (verdict == WavVerdict::Playable &&
        (info.blockAlign != info.channels * info.bitsPerSample / 8 || (info.bitsPerSample != 8 && info.bitsPerSample != 16)))
        __builtin_trap();
    return 0;
}
