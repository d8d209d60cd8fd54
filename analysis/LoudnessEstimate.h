// An estimate of EBU R128 integrated loudness from the blocks the engine measures: each block
// K-weighted as ITU-R BS.1770 weights (two biquads at the track's own rate), its channels'
// mean squares summed with BS.1770's weights (1.0 for left and right; a mono track is its one
// channel), and the blocks gated as R128 gates its 400 ms blocks: absolute at -70 LUFS, relative
// at -10 LU. Fed the engine's blocks through its block hook; each block is weighed on its own,
// the filters settled on its first frames, so the order of the blocks does not matter. Not part
// of the profile. Standard C++ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// y = b0 x + b1 x[-1] + b2 x[-2] - a1 y[-1] - a2 y[-2]
struct Biquad {
    double b0, b1, b2, a1, a2;
};

// A biquad's last two inputs and outputs.
struct BiquadMemory {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

// BS.1770's two stages at `sampleRate`, from their analog prototypes through the bilinear
// transform with the corner pre-warped: the high shelf (+4 dB above about 1.7 kHz), then the
// high-pass (about 38 Hz). At 48000 Hz these are BS.1770's published coefficients.
void KWeighting(double sampleRate, Biquad& shelf, Biquad& highPass);

// The lowest rate estimated: the shelf's corner must lie well below half the rate.
constexpr int32_t LOUDNESS_MIN_RATE = 8000;
// The frames of a block that settle the filters before it is weighed.
constexpr int32_t LOUDNESS_WARM_FRAMES = 256;
constexpr double LOUDNESS_ABSOLUTE_GATE = -70.0;  // LUFS
constexpr double LOUDNESS_RELATIVE_GATE = -10.0;  // LU below the loudness of the blocks above the absolute gate

// The loudness of a mean-square power summed over channels: -0.691 + 10 log10(power).
double PowerLufs(double power);

// BS.1770's gated loudness of blocks of power powers[i], each standing for weights[i] of the
// programme (null: all alike). False when no block passes the gates.
bool GatedLoudness(const double* powers, const double* weights, size_t count, double& lufs);

class LoudnessEstimate {
public:
    // A new track; false (and no estimate) for a rate below LOUDNESS_MIN_RATE or other than 1 or 2
    // channels.
    bool Start(int32_t sampleRate, int32_t channels);
    // One measured block: `frames` values of each channel, channel 0 in channels[0]. Its power
    // depends on its own frames only.
    void AddBlock(const double* const channels[2], int32_t frames);
    // The engine's block hook: `self` is a LoudnessEstimate.
    static void Hook(void* self, const double* const channels[2], int32_t channelCount, int32_t frames);

    bool Started() const { return started; }
    // Each block's K-weighted power summed over the channels, in the order measured.
    const std::vector<double>& BlockPowers() const { return powers; }
    // The gated loudness of the blocks; false when there is none (not started, or no block above
    // the gates).
    bool Lufs(double& lufs) const;

private:
    Biquad shelf{}, highPass{};
    int32_t channelCount = 0;
    bool started = false;
    std::vector<double> powers;
};
