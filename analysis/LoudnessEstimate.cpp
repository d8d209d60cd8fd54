#include "LoudnessEstimate.h"

#include <cmath>

namespace {

// The analog prototypes' corners, gains and quality factors, as BS.1770's 48 kHz filters give them.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfBandExponent = 0.4996667741545416;  // the shelf's mid-band gain, Vb = Vh^this
constexpr double kHighPassHz = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;
constexpr double kPi = 3.14159265358979323846;

// Both stages in direct form I, the channels side by side in lanes of two, so that the compiler
// can run them as one vector: of each output only a1 y[-1] waits for the output before it. The
// high-pass's numerator is 1, -2, 1, which needs no multiplication. Frames first, first + step,
// ... (`count` of them) run on from `m`; their squared outputs are summed into `sum`.
template <int Channels, int Step>
void Pass(const Biquad& sh, const Biquad& hp, BiquadMemory (&m)[2][2], const double* const x[2], int32_t first,
          int32_t count, double sum[2])
{
    double sx1[2], sx2[2], sy1[2], sy2[2], hx1[2], hx2[2], hy1[2], hy2[2], s[2] = {0.0, 0.0};
    for (int c = 0; c < 2; ++c) {
        sx1[c] = m[c][0].x1, sx2[c] = m[c][0].x2, sy1[c] = m[c][0].y1, sy2[c] = m[c][0].y2;
        hx1[c] = m[c][1].x1, hx2[c] = m[c][1].x2, hy1[c] = m[c][1].y1, hy2[c] = m[c][1].y2;
    }
    const double* in[2] = {x[0] + first, x[Channels - 1] + first};
    for (int32_t j = 0; j < count; ++j) {
        double v[2], ys[2], yh[2];
        for (int c = 0; c < 2; ++c)
            v[c] = in[c][Step * j];
        for (int c = 0; c < 2; ++c)
            ys[c] = (sh.b0 * v[c] + sh.b1 * sx1[c] + sh.b2 * sx2[c] - sh.a2 * sy2[c]) - sh.a1 * sy1[c];
        for (int c = 0; c < 2; ++c) {
            sx2[c] = sx1[c], sx1[c] = v[c], sy2[c] = sy1[c], sy1[c] = ys[c];
            yh[c] = (ys[c] - 2.0 * hx1[c] + hx2[c] - hp.a2 * hy2[c]) - hp.a1 * hy1[c];
            hx2[c] = hx1[c], hx1[c] = ys[c], hy2[c] = hy1[c], hy1[c] = yh[c];
            s[c] += yh[c] * yh[c];
        }
    }
    for (int c = 0; c < 2; ++c) {
        m[c][0] = {sx1[c], sx2[c], sy1[c], sy2[c]};
        m[c][1] = {hx1[c], hx2[c], hy1[c], hy2[c]};
        sum[c] = c < Channels ? s[c] : 0.0;  // a mono track's second lane repeats its first
    }
}

// One block's K-weighted sum of squares per channel. The measured blocks lie apart, in random
// order, so no filter state from another block belongs at a block's start: carried over, it reads
// high by about 0.2 dB on music. Each block is settled on its own first frames instead, run
// backwards from rest into its first frame (a mirror image of what precedes it), which the
// high-pass's slow pole needs; then the block is weighed from that state.
template <int Channels>
void Weigh(const Biquad& sh, const Biquad& hp, const double* const x[2], int32_t frames, double sum[2])
{
    BiquadMemory m[2][2] = {};
    double discarded[2];
    const int32_t warm = frames < LOUDNESS_WARM_FRAMES ? frames : LOUDNESS_WARM_FRAMES;
    Pass<Channels, -1>(sh, hp, m, x, warm - 1, warm, discarded);
    Pass<Channels, 1>(sh, hp, m, x, 0, frames, sum);
}

}  // namespace

void KWeighting(double sampleRate, Biquad& shelf, Biquad& highPass)
{
    double k = std::tan(kPi * kShelfHz / sampleRate);
    const double vh = std::pow(10.0, kShelfGainDb / 20.0);
    const double vb = std::pow(vh, kShelfBandExponent);
    double a0 = 1.0 + k / kShelfQ + k * k;
    shelf.b0 = (vh + vb * k / kShelfQ + k * k) / a0;
    shelf.b1 = 2.0 * (k * k - vh) / a0;
    shelf.b2 = (vh - vb * k / kShelfQ + k * k) / a0;
    shelf.a1 = 2.0 * (k * k - 1.0) / a0;
    shelf.a2 = (1.0 - k / kShelfQ + k * k) / a0;

    k = std::tan(kPi * kHighPassHz / sampleRate);
    a0 = 1.0 + k / kHighPassQ + k * k;
    highPass.b0 = 1.0;
    highPass.b1 = -2.0;
    highPass.b2 = 1.0;
    highPass.a1 = 2.0 * (k * k - 1.0) / a0;
    highPass.a2 = (1.0 - k / kHighPassQ + k * k) / a0;
}

double PowerLufs(double power) { return -0.691 + 10.0 * std::log10(power); }

bool GatedLoudness(const double* powers, const double* weights, size_t count, double& lufs)
{
    // The absolute gate's power, then the relative gate over the blocks above it.
    const double absolute = std::pow(10.0, (LOUDNESS_ABSOLUTE_GATE + 0.691) / 10.0);
    auto mean = [&](double floor, double& m) {
        double sum = 0.0, weight = 0.0;
        for (size_t i = 0; i < count; ++i) {
            if (!(powers[i] > floor))
                continue;
            const double w = weights != nullptr ? weights[i] : 1.0;
            sum += w * powers[i];
            weight += w;
        }
        m = weight > 0.0 ? sum / weight : 0.0;
        return weight > 0.0;
    };
    double above = 0.0;
    if (!mean(absolute, above))
        return false;
    const double relative = above * std::pow(10.0, LOUDNESS_RELATIVE_GATE / 10.0);
    double gated = 0.0;
    if (!mean(relative > absolute ? relative : absolute, gated))
        return false;
    lufs = PowerLufs(gated);
    return true;
}

bool LoudnessEstimate::Start(int32_t sampleRate, int32_t channels)
{
    started = sampleRate >= LOUDNESS_MIN_RATE && (channels == 1 || channels == 2);
    channelCount = channels;
    powers.clear();
    if (started) {
        KWeighting(sampleRate, shelf, highPass);
        powers.reserve(512);
    }
    return started;
}

void LoudnessEstimate::AddBlock(const double* const channels[2], int32_t frames)
{
    if (!started || frames <= 0)
        return;
    double sum[2] = {0.0, 0.0};
    if (channelCount == 2)
        Weigh<2>(shelf, highPass, channels, frames, sum);
    else
        Weigh<1>(shelf, highPass, channels, frames, sum);
    // BS.1770 weighs left, right and a mono channel alike, 1.0 each.
    powers.push_back((sum[0] + sum[1]) / frames);
}

void LoudnessEstimate::Hook(void* self, const double* const channels[2], int32_t, int32_t frames)
{
    static_cast<LoudnessEstimate*>(self)->AddBlock(channels, frames);
}

bool LoudnessEstimate::Lufs(double& lufs) const
{
    return started && GatedLoudness(powers.data(), nullptr, powers.size(), lufs);
}
