// Buffers shorter than one block, gathered into whole blocks for the engine.
// Some decoders cut a stream into buffers of less than BLOCK_FRAMES frames (Opus in 20 ms frames:
// 960; MP3 below 32 kHz: 576). The engine counts such a buffer as no block, so a stream made only
// of them would never be measured. The carry gathers consecutive short buffers in stream order
// and feeds the engine each block they fill. A buffer of a block or more goes to the engine as it
// is and drops what the carry held, as the engine drops a buffer's tail: a stream whose buffers
// all hold a block is measured exactly as without the carry.
#pragma once

#include <cstdint>

#include "PreAnalyser.h"

class BlockCarry {
public:
    // A new run of PCM in this format. A format the engine does not measure turns the carry
    // off: every buffer then goes to the engine as it is.
    void Start(int32_t channels, int32_t bitsPerSample);
    // Forgets a partly gathered block: the next short buffer starts a new one. Called where the
    // stream is not contiguous (flush, new segment) or ends (stop, end of stream).
    void Drop() { filled = 0; }
    // Feeds one buffer of the stream. Returns the engine's result for the last block it was
    // given from this buffer, or PA_E_SHORT when the buffer only went into the carry.
    int32_t Feed(PreAnalyser& engine, const void* data, int32_t length);
    // Bytes gathered towards the next block.
    int32_t Held() const { return filled; }

private:
    static constexpr int32_t MAX_FRAME_BYTES = 2 * 2;  // 16-bit stereo, the widest format measured

    uint8_t block[BLOCK_FRAMES * MAX_FRAME_BYTES];
    int32_t frameBytes = 0;  // 0: carry off
    int32_t filled = 0;
};
