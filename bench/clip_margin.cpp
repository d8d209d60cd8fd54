// clip_margin: how far the peak of the measured blocks falls below a track's true sample peak,
// on generated music-like tracks, and how often a gain capped by that peak with a given margin
// would still go over full scale. The figures behind the levelling view's clip margin.
//
//   build/native/bench/clip_margin [TRACKS]   (default 60 tracks, each measured with 5 samplers)
//
// Each track is stereo 16-bit 44.1 kHz, two to six minutes: drums, bass, chords and struck notes
// in sections of their own loudness, in four styles from a dense, saturated master to sparse
// notes with rare loud accents, its true peak set between -9 and -0.1 dBFS. It is fed to the
// engine as Wine's WAVE parser delivers it (7056-byte buffers) and measured once with the
// sampler the plug-in has under Windows and four times with seeded ones.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "CrtRandom.h"
#include "PreAnalyser.h"

namespace {

constexpr int RATE = 44100;
constexpr double PI = 3.14159265358979323846;
constexpr int32_t BUFFER_BYTES = 7056;
constexpr int SAMPLERS = 5;

enum class Style { Dense, Pop, Dynamic, Sparse };

struct Hit {
    int64_t at;    // first frame
    double gain;   // linear
    int kind;      // 0 kick, 1 snare, 2 hat, 3 crash, 4 struck note, 5 bass note
    double freq;   // Hz, for tonal hits
    double decay;  // seconds
};

double Noise(uint32_t& s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s / 2147483648.0 - 1.0;
}

// One hit rendered into the stereo mix: an exponential envelope on its voice, recursively
// (a multiply per frame, no transcendental call), so a six-minute track takes a moment.
void Render(const Hit& h, int64_t frames, std::vector<double>& mix, uint32_t& noise)
{
    const int64_t length = std::min<int64_t>(static_cast<int64_t>(h.decay * 6 * RATE), frames - h.at);
    const double pan = 0.5 + 0.4 * std::sin(h.freq + h.kind);
    const double fall = std::exp(-1.0 / (h.decay * RATE));
    // Tonal voices: up to four harmonics as rotating phasors.
    const int harmonics = h.kind >= 4 ? 4 : h.kind == 0 || h.kind == 1 ? 1 : 0;
    double re[4], im[4], cr[4], ci[4];
    for (int k = 0; k < harmonics; ++k) {
        const double f = h.kind == 0 ? 55.0 : h.kind == 1 ? 190.0 : h.freq * (k + 1);
        re[k] = 1 / (k + 1.0);
        im[k] = 0;
        cr[k] = std::cos(2 * PI * f / RATE);
        ci[k] = std::sin(2 * PI * f / RATE);
    }
    const double noisy = h.kind == 1 ? 0.7 : h.kind == 2 || h.kind == 3 ? 1.0 : 0.0;
    double env = h.gain;
    for (int64_t i = 0; i < length; ++i, env *= fall) {
        double v = noisy != 0 ? noisy * Noise(noise) : 0.0;
        for (int k = 0; k < harmonics; ++k) {
            const double r = re[k] * cr[k] - im[k] * ci[k];
            im[k] = re[k] * ci[k] + im[k] * cr[k];
            re[k] = r;
            v += im[k];
        }
        v *= env * (h.kind >= 4 ? std::min(1.0, i / (0.005 * RATE)) : 1.0);
        mix[2 * (h.at + i)] += v * (1 - pan);
        mix[2 * (h.at + i) + 1] += v * pan;
    }
}

double Choice(std::mt19937& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

// The score of one track: every hit with its time, loudness and voice.
std::vector<Hit> Score(Style style, int64_t frames, std::mt19937& rng)
{
    std::vector<Hit> hits;
    const double beat = 60.0 / Choice(rng, 70, 170) * RATE;
    const bool drums = style == Style::Dense || style == Style::Pop;
    const double sectionRange = style == Style::Dense ? 2 : style == Style::Pop ? 6 : style == Style::Dynamic ? 18 : 12;
    double section = 1.0;
    for (int64_t b = 0; b * beat < frames; ++b) {
        if (b % 32 == 0)
            section = std::pow(10.0, -Choice(rng, 0, sectionRange) / 20);
        const int64_t at = static_cast<int64_t>(b * beat);
        if (drums) {
            hits.push_back({at, section * Choice(rng, 0.8, 1.0), 0, 0, 0.12});
            if (b % 2 == 1)
                hits.push_back({at, section * Choice(rng, 0.5, 0.8), 1, 0, 0.06});
            for (int e = 0; e < 2; ++e)
                hits.push_back({at + static_cast<int64_t>(e * beat / 2), section * 0.15, 2, 0, 0.015});
            hits.push_back({at, section * 0.5, 5, 41.2 * std::pow(2.0, (b * 7 % 12) / 12.0), beat / RATE});
        }
        // Struck notes: mostly moderate, now and then an accent far above the rest.
        const int notes = style == Style::Sparse ? (b % 2 == 0 ? 1 : 0) : 2;
        for (int n = 0; n < notes; ++n) {
            double velocity = Choice(rng, 0.15, 0.45);
            if (Choice(rng, 0, 1) < (style == Style::Dense ? 0.02 : 0.01))
                velocity = Choice(rng, 0.8, 1.3);
            const double freq = 110 * std::pow(2.0, std::floor(Choice(rng, 0, 36)) / 12.0);
            hits.push_back(
                {at + static_cast<int64_t>(n * beat / 2), section * velocity, 4, freq, Choice(rng, 0.3, 1.5)});
        }
        if (b % 32 == 0 && (drums || Choice(rng, 0, 1) < 0.3))
            hits.push_back({at, section * Choice(rng, 0.3, 0.9), 3, 0, 1.0});
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.at < b.at; });
    return hits;
}

std::vector<int16_t> MakeTrack(int index)
{
    std::mt19937 rng(1000 + index);
    const Style style = static_cast<Style>(index % 4);
    const int64_t frames = static_cast<int64_t>(Choice(rng, 120, 360) * RATE);
    const std::vector<Hit> hits = Score(style, frames, rng);
    std::vector<double> mix(static_cast<size_t>(frames) * 2, 0.0);
    uint32_t noise = 2463534242u + index;
    for (const Hit& h : hits)
        Render(h, frames, mix, noise);
    if (style == Style::Dense)  // a loud master: saturated, its peaks pressed together
        for (double& v : mix)
            v = std::tanh(3 * v);
    double peak = 0;
    for (const double v : mix)
        peak = std::max(peak, std::fabs(v));
    const double scale = std::pow(10.0, -Choice(rng, 0.1, 9) / 20) * 32767 / peak;
    std::vector<int16_t> pcm(mix.size());
    for (size_t i = 0; i < mix.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::lround(mix[i] * scale));
    return pcm;
}

int32_t MeasuredPeak(const std::vector<int16_t>& pcm, int sampler)
{
    CrtRandom crt;
    SeededRandom seeded(static_cast<uint32_t>(sampler));
    PreAnalyser engine = sampler == 0 ? PreAnalyser(CrtRandom::Next, &crt) : PreAnalyser(SeededRandom::Next, &seeded);
    const int64_t bytes = static_cast<int64_t>(pcm.size()) * 2;
    engine.Configure(RATE, 2, 16, static_cast<int32_t>(bytes / 4 / RATE));
    const uint8_t* data = reinterpret_cast<const uint8_t*>(pcm.data());
    for (int64_t at = 0; at < bytes; at += BUFFER_BYTES)
        engine.Feed(data + at, static_cast<int32_t>(std::min<int64_t>(BUFFER_BYTES, bytes - at)));
    engine.Finish();
    LevelProfile profile{};
    engine.CopyProfile(&profile, sizeof profile);
    return profile.peak;
}

double Percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(q * (v.size() - 1) + 0.5)))];
}

}  // namespace

int main(int argc, char** argv)
{
    const int tracks = argc > 1 ? std::atoi(argv[1]) : 60;
    if (tracks < 1) {
        std::fprintf(stderr, "usage: clip_margin [TRACKS]\n");
        return 2;
    }
    std::vector<double> gaps, headrooms;  // dB, one per track and sampler
    std::vector<double> styleGaps[4];
    for (int t = 0; t < tracks; ++t) {
        const std::vector<int16_t> pcm = MakeTrack(t);
        int32_t largest = 0;
        for (const int16_t s : pcm)
            largest = std::max(largest, std::abs(static_cast<int32_t>(s)));
        // In the profile's own scale: a sample of s is s / 32768 of full scale, stored times 32767.
        const double trueDbfs = 20 * std::log10(largest / 32768.0);
        for (int s = 0; s < SAMPLERS; ++s) {
            const double measuredDbfs = 20 * std::log10(MeasuredPeak(pcm, s) / 32767.0);
            gaps.push_back(trueDbfs - measuredDbfs);
            styleGaps[t % 4].push_back(gaps.back());
            headrooms.push_back(-measuredDbfs);
        }
    }
    std::printf("%d tracks x %d samplers: gap between the measured blocks' peak and the true peak, dB\n", tracks,
                SAMPLERS);
    std::printf("  median %.2f  p90 %.2f  p95 %.2f  p99 %.2f  max %.2f\n", Percentile(gaps, 0.5), Percentile(gaps, 0.9),
                Percentile(gaps, 0.95), Percentile(gaps, 0.99), Percentile(gaps, 1.0));
    const char* const styles[] = {"dense master", "pop", "dynamic", "sparse notes"};
    for (int k = 0; k < 4; ++k) {
        if (!styleGaps[k].empty())
            std::printf("  %-13s median %.2f  p95 %.2f  max %.2f\n", styles[k], Percentile(styleGaps[k], 0.5),
                        Percentile(styleGaps[k], 0.95), Percentile(styleGaps[k], 1.0));
    }
    std::printf("margin dB   capped gains that clip   by at most dB\n");
    for (double margin = 0; margin <= 6.01; margin += 0.5) {
        int clipped = 0;
        double worst = 0;
        for (size_t k = 0; k < gaps.size(); ++k) {
            // A capped gain never goes below 0 dB: the track as it is cannot clip.
            if (headrooms[k] > margin && gaps[k] > margin + 0.005) {  // rounding of the two scales aside
                ++clipped;
                worst = std::max(worst, gaps[k] - margin);
            }
        }
        std::printf("  %4.1f       %5.1f%% (%d of %zu)        %.2f\n", margin, 100.0 * clipped / gaps.size(), clipped,
                    gaps.size(), worst);
    }
    return 0;
}
