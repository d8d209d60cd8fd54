/*
 * Routes PCM buffers to the engine, directly or through block, by the frame size that Start sets.
 */
#include "BlockCarry.h"

#include <algorithm>
#include <cstring>

void BlockCarry::Start(int32_t channels, int32_t bitsPerSample)
{
    const bool measured = (channels == 1 || channels == 2) && (bitsPerSample == 8 || bitsPerSample == 16);
    frameBytes = measured ? channels * (bitsPerSample / 8) : 0;
    filled = 0;
}

int32_t BlockCarry::Feed(PreAnalyser& engine, const void* data, int32_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Empty or null input leaves the carry untouched; the engine's own result code is returned.
    if (frameBytes == 0 || bytes == nullptr || length <= 0)
        return engine.Feed(bytes, length);
    if (length / frameBytes >= BLOCK_FRAMES) {
        filled = 0;
        return engine.Feed(bytes, length);
    }
    const int32_t blockBytes = BLOCK_FRAMES * frameBytes;
    int32_t result = PA_E_SHORT;
    while (length > 0) {
        // 16-bit stereo in 960-frame buffers: the first leaves 3840 bytes held, the second adds
        // 256, completes the 4096-byte block and leaves 3584.
        const int32_t n = std::min(length, blockBytes - filled);
        std::memcpy(block + filled, bytes, static_cast<size_t>(n));
        filled += n;
        bytes += n;
        length -= n;
        if (filled == blockBytes) {
            filled = 0;
            result = engine.Feed(block, blockBytes);
        }
    }
    return result;
}
