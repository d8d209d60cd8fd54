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

// Direct form I: of each output only a1 y[-1] waits for the output before it.
inline double Step(const Biquad& f, BiquadMemory& m, double x)
{
    const double y = (f.b0 * x + f.b1 * m.x1 + f.b2 * m.x2 - f.a2 * m.y2) - f.a1 * m.y1;
    m.x2 = m.x1;
    m.x1 = x;
    m.y2 = m.y1;
    m.y1 = y;
    return y;
}

// The K-weighted sum of squares of each channel, both channels in one loop so that their
// recursions run side by side.
template <int Channels>
void Weigh(const Biquad& shelf, const Biquad& highPass, BiquadMemory (&memory)[2][2], const double* const x[2],
           int32_t frames, double sum[2])
{
    BiquadMemory m[2][2] = {{memory[0][0], memory[0][1]}, {memory[1][0], memory[1][1]}};
    double s[2] = {0.0, 0.0};
    for (int32_t j = 0; j < frames; ++j) {
        for (int c = 0; c < Channels; ++c) {
            const double y = Step(highPass, m[c][1], Step(shelf, m[c][0], x[c][j]));
            s[c] += y * y;
        }
    }
    for (int c = 0; c < Channels; ++c) {
        memory[c][0] = m[c][0];
        memory[c][1] = m[c][1];
        sum[c] = s[c];
    }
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
    for (auto& channel : memory)
        channel[0] = channel[1] = BiquadMemory{};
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
        Weigh<2>(shelf, highPass, memory, channels, frames, sum);
    else
        Weigh<1>(shelf, highPass, memory, channels, frames, sum);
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
