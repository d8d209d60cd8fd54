// Conversion of PCM blocks and the measurement of a block into the level histogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <vector>

#include "test_engine_util.h"

namespace {

using Bins = std::map<int, uint32_t>;
constexpr double kPi = 3.14159265358979323846;

TEST(ConvertBlock, MapsBothBitDepthsIntoTheUnitRange)
{
    struct Case {
        int16_t channels, bits;
        std::vector<uint8_t> bytes;
        std::vector<double> want0, want1;
    } const cases[] = {
        {1, 8, {128, 0, 255}, {0.0, -1.0, 0.9921875}, {0.0, -1.0, 0.9921875}},
        {2, 8, {128, 0, 255, 129}, {0.0, 0.9921875}, {-1.0, 0.0078125}},
        {1,
         16,
         {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00},
         {-1.0, 0.999969482421875, 0.000030517578125},
         {-1.0, 0.999969482421875, 0.000030517578125}},
        {2, 16, {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x40}, {-1.0, -0.000030517578125}, {0.999969482421875, 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " ch");
        const PcmFormat f{c.channels, c.bits, static_cast<int16_t>(c.bits / 8)};
        std::vector<double> b0(8, 7.0), b1(8, 7.0);
        EXPECT_EQ(ConvertBlock(f, b0.data(), b1.data(), c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), PA_OK);
        for (size_t i = 0; i < c.want0.size(); ++i) {
            EXPECT_EQ(b0[i], c.want0[i]) << "frame " << i;
            EXPECT_EQ(b1[i], c.want1[i]) << "frame " << i;
        }
        EXPECT_EQ(b0[c.want0.size()], 7.0);  // nothing past the frames given
    }
}

TEST(ConvertBlock, FillsAtMostOneBlockAndOnlyTheBuffersGiven)
{
    const PcmFormat stereo{2, 16, 2};
    std::vector<uint8_t> bytes(4 * (BLOCK_FRAMES + 8));
    for (size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i + 1] = 0x20;  // channel 0: 0.25
        bytes[i + 3] = 0xE0;  // channel 1: -0.25
    }
    std::vector<double> b0(2048, 7.0), b1(2048, 7.0);
    ASSERT_EQ(ConvertBlock(stereo, b0.data(), b1.data(), bytes.data(), static_cast<uint32_t>(bytes.size())), PA_OK);
    EXPECT_EQ(b0[0], 0.25);
    EXPECT_EQ(b1[0], -0.25);
    EXPECT_EQ(b0[BLOCK_FRAMES - 1], 0.25);
    EXPECT_EQ(b1[BLOCK_FRAMES - 1], -0.25);
    EXPECT_EQ(b0[BLOCK_FRAMES], 7.0);
    EXPECT_EQ(b1[BLOCK_FRAMES], 7.0);

    std::vector<double> only(2048, 7.0);
    EXPECT_EQ(ConvertBlock(stereo, nullptr, only.data(), bytes.data(), 4096), PA_OK);
    EXPECT_EQ(only[5], -0.25);
    EXPECT_EQ(ConvertBlock(stereo, only.data(), nullptr, bytes.data(), 4096), PA_OK);
    EXPECT_EQ(only[5], 0.25);

    // No bytes, or a format no run admits: nothing is written.
    std::vector<double> untouched(2048, 7.0);
    EXPECT_EQ(ConvertBlock(stereo, untouched.data(), untouched.data(), bytes.data(), 0), PA_E_SHORT);
    EXPECT_EQ(ConvertBlock(PcmFormat{2, 24, 3}, untouched.data(), untouched.data(), bytes.data(), 4096), PA_OK);
    EXPECT_EQ(ConvertBlock(PcmFormat{3, 16, 2}, untouched.data(), untouched.data(), bytes.data(), 4096), PA_OK);
    EXPECT_EQ(ConvertBlock(PcmFormat{0, 8, 1}, untouched.data(), untouched.data(), bytes.data(), 4096), PA_OK);
    EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 7.0), 2048);
}

TEST(LevelBin, RoundsLevelsToOneDecibelBins)
{
    struct Case {
        double level;
        int32_t bin;
    } const cases[] = {
        {0.5, 0},     {0.0, 0},  {-0.49, 0},   {-0.5, 1},    {-2.4999999, 2}, {-2.5, 3},
        {-3.4999, 3}, {-3.5, 4}, {-99.21, 99}, {-99.5, 100}, {0.5000001, -1}, {3.5, -3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LevelBin(c.level), c.bin) << "level " << c.level;

    struct MsCase {
        double ms, level;
        int32_t bin;
    } const levels[] = {
        {0.25, 0.0, 0},        {0.0625, -6.0206, 6}, {1e-10, -93.9794, 94},
        {3e-11, -99.2082, 99}, {0.0, -99.2082, 99},  {1e-20, -99.2082, 99},
    };
    for (const MsCase& c : levels) {
        SCOPED_TRACE(testing::Message() << "ms " << c.ms);
        EXPECT_NEAR(BlockLevel(c.ms), c.level, 1e-4);
        EXPECT_EQ(LevelBin(BlockLevel(c.ms)), c.bin);
    }
}

TEST(LevelBin, PortableLogarithmAgreesWithTheLibrary)
{
    for (double x = 3e-11; x <= 1.0; x *= 1.0123) {
        const double want = std::log10(x);
        EXPECT_NEAR(Log10Portable(x), want, 4 * std::numeric_limits<double>::epsilon() * std::fabs(want) + 1e-16)
            << "x " << x;
    }
    EXPECT_EQ(Log10Portable(1.0), 0.0);
    EXPECT_EQ(Log10Portable(0.25), std::log10(0.25));
}

// One run at stride 1 (10 s: every block measured); `fill` gives sample i of the stream.
struct SignalCase {
    const char* name;
    int32_t rate, channels;
    std::function<int16_t(int64_t)> sample;
    int32_t bin;
};

TEST(MeasureBlock, SignalsLandInTheirBinsFromTheFirstBlock)
{
    auto sine = [](int32_t rate, double amplitude) {
        return [=](int64_t i) {
            return static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * kPi * 1000.0 * i / rate)));
        };
    };
    const SignalCase cases[] = {
        {"full-scale 1 kHz sine", 44100, 2, sine(44100, 32767), 3},
        {"half-scale sine", 44100, 2, sine(44100, 32767 / 2.0), 9},
        {"tenth-scale sine", 44100, 2, sine(44100, 3276.7), 23},
        {"sine of amplitude 33", 44100, 2, sine(44100, 33), 63},
        {"full-scale sine at 8 kHz, mono", 8000, 1, sine(8000, 32767), 3},
        {"full-scale alternation", 44100, 1, [](int64_t i) { return static_cast<int16_t>(i % 2 ? -32768 : 32767); }, 0},
        {"silence", 44100, 2, [](int64_t) { return int16_t{0}; }, 99},
    };
    const int32_t blocks = 20;
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pcm;
        for (int64_t i = 0; i < int64_t{blocks} * BLOCK_FRAMES; ++i) {
            const int16_t s = c.sample(i);
            for (int32_t ch = 0; ch < c.channels; ++ch) {
                pcm.push_back(static_cast<uint8_t>(s & 0xFF));
                pcm.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
            }
        }
        PreAnalyserState e;
        ASSERT_EQ(e.Configure(c.rate, c.channels, 16, 10), PA_OK);
        ASSERT_EQ(e.Feed(pcm.data(), static_cast<int32_t>(pcm.size())), PA_OK);
        EXPECT_EQ(e.dBHist[c.bin], static_cast<uint32_t>(blocks));
        EXPECT_EQ(e.filtState.countedBlocks, static_cast<uint32_t>(blocks));
    }
}

TEST(MeasureBlock, FilterMemoryRunsOnAcrossSkippedBlocks)
{
    // A constant half-scale input is a step for the high-pass. Blocks are chosen about 51 apart,
    // yet each measured block continues from the filter state the previous one left.
    struct Case {
        const char* name;
        int32_t stepFrame;  // where the first block turns to half scale
        Bins firstBins;     // the bins of the first measured blocks
    };
    const Case cases[] = {
        // only the first block sees the step; all later ones start from the settled filter
        {"half scale from the start", 0, {{24, 1}}},
        // a step in the last 24 frames of block 0 is still decaying when the next chosen block starts
        {"step at the end of block 0", 1000, {{25, 1}, {30, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t r = 0;
        PreAnalyserState e(FixedRandom, &r);
        ASSERT_EQ(e.Configure(44100, 1, 16, 600), PA_OK);  // stride about 51.7 blocks
        auto stream = Constant16(1, c.stepFrame, 0);
        const auto half = Constant16(1, 200 * BLOCK_FRAMES - c.stepFrame, 16384);
        stream.insert(stream.end(), half.begin(), half.end());
        ASSERT_EQ(e.Feed(stream.data(), static_cast<int32_t>(stream.size())), PA_OK);
        const uint32_t counted = e.filtState.countedBlocks;
        ASSERT_EQ(counted, 4u);  // blocks 0, 51, 103 and 155
        uint32_t early = 0;
        for (const auto& [bin, count] : c.firstBins) {
            EXPECT_EQ(e.dBHist[bin], count) << "bin " << bin;
            early += count;
        }
        EXPECT_EQ(e.dBHist[99], counted - early);
        EXPECT_EQ(e.filtState.peakSample, 0.5);
    }
}

// Direct measurement of hand-made channel buffers.
struct Meter {
    double buf[2][2048] = {};
    double* ptr[2] = {buf[0], buf[1]};
    LevelProfile profile{};
    FiltParams params{};
    uint32_t hist[HIST_BINS] = {};
    FiltState state{};
    explicit Meter(uint32_t channels, int32_t rate = 44100)
    {
        profile.channels = channels;
        GetFiltCoefs(rate, params.numCoef, params.denCoef);
        params.tailBins = 50;
        params.blockFrames = BLOCK_FRAMES;
    }
    void Fill(int c, std::function<double(int)> f)
    {
        for (int j = 0; j < BLOCK_FRAMES; ++j)
            buf[c][j] = f(j);
    }
    void Measure() { MeasureBlock(ptr, profile, params, hist, state); }
};

TEST(MeasureBlock, PeakIsTheLargestInputOfAllChannelsAndBlocks)
{
    Meter m(2);
    m.Fill(0, [](int j) { return j == 100 ? -0.25 : 0.0; });
    m.Fill(1, [](int j) { return j == 900 ? -0.75 : 0.1; });
    m.Measure();
    EXPECT_EQ(m.state.peakSample, 0.75);
    m.Fill(0, [](int j) { return j == 3 ? 0.5 : 0.0; });
    m.Fill(1, [](int) { return 0.0; });
    m.Measure();
    EXPECT_EQ(m.state.peakSample, 0.75);
    EXPECT_EQ(m.state.countedBlocks, 2u);
}

// The bin of a block of a steady sine of `freq` Hz at `rate`: the block holds a whole number of
// periods, and the filter has settled over the blocks measured before it.
int32_t SteadyBin(int32_t rate, double freq, double amplitude)
{
    const double period = rate / freq;
    int32_t frames = static_cast<int32_t>(2048 / period);
    while (std::fabs(frames * period - std::round(frames * period)) > 1e-9)
        --frames;
    frames = static_cast<int32_t>(std::round(frames * period));
    Meter m(1, rate);
    m.params.blockFrames = frames;
    for (int32_t j = 0; j < frames; ++j)
        m.buf[0][j] = amplitude * std::cos(2.0 * kPi * freq * j / rate);
    for (int settle = 0; settle < 3; ++settle)
        m.Measure();
    const std::vector<uint32_t> before(m.hist, m.hist + HIST_BINS);
    m.Measure();
    for (int32_t bin = 0; bin < HIST_BINS; ++bin) {
        if (m.hist[bin] != before[bin])
            return bin;
    }
    return -1;
}

TEST(MeasureBlock, HighPassHalvesNyquistAndIs3dBDownAtItsCorner)
{
    // A level of exactly -6.5 dB lies on the edge between bins 6 and 7: an amplitude a little
    // above the one expected to reach it must land in bin 6 and a little below in bin 7. So each
    // response is found within 0.02 dB. At half the rate the gain is 0.5, which the level's
    // +6.02 dB makes up for; at the corner, 200 Hz, it is 3 dB (a factor of 2^-1/2) lower.
    struct Case {
        int32_t rate;
        double corner;
    } const cases[] = {
        {8000, 200},  {11025, 200}, {12000, 200}, {16000, 200}, {22050, 200}, {24000, 200},
        {32000, 200}, {44100, 200}, {48000, 200}, {96000, 600},  // a rate missing from the table takes the 32000 Hz pair: the corner moves with the rate
    };
    const double edge = -6.5;
    const double tolerance = std::pow(10.0, 0.02 / 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz");
        // Level of a sine of amplitude A through gain g: 10 log10(g^2 A^2 / 2) + 6.02 dB; the
        // alternation at half the rate has mean square g^2 A^2, not half of it.
        const double atNyquist = std::pow(10.0, edge / 20);
        const double atCorner = std::pow(10.0, (edge + 6.0206) / 20);
        EXPECT_EQ(SteadyBin(c.rate, c.rate / 2.0, atNyquist * tolerance), 6);
        EXPECT_EQ(SteadyBin(c.rate, c.rate / 2.0, atNyquist / tolerance), 7);
        EXPECT_EQ(SteadyBin(c.rate, c.corner, atCorner * tolerance), 6);
        EXPECT_EQ(SteadyBin(c.rate, c.corner, atCorner / tolerance), 7);
    }
}

TEST(MeasureBlock, ABlockAboveTheScaleIsNotCounted)
{
#ifndef NDEBUG
    GTEST_SKIP() << "assertions are on: such a block stops the program (see OutOfRangeDataTripsAnAssertion)";
#else
    // Beyond the [-1, 1) of converted PCM: a +-1.5 alternation filters to about +-0.75, a level
    // of +3.5 dB and a negative bin.
    Meter m(1);
    m.Fill(0, [](int j) { return j % 2 ? -1.5 : 1.5; });
    m.Measure();
    EXPECT_EQ(m.state.countedBlocks, 0u);
    EXPECT_EQ(std::accumulate(m.hist, m.hist + HIST_BINS, 0u), 0u);
    EXPECT_EQ(m.state.peakSample, 1.5);
#endif
}

TEST(MeasureBlock, OutOfRangeDataTripsAnAssertion)
{
    // Full-scale input, the most PCM can give, stays within every bound.
    Meter ok(1);
    ok.Fill(0, [](int j) { return j % 2 ? -1.0 : 1.0; });
    ok.Measure();
    EXPECT_EQ(ok.hist[0], 1u);
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out in this build";
#else
    struct Case {
        const char* name;
        std::function<double(int)> sample;
    } const cases[] = {
        {"a step of 3: the filter output leaves [-1, 1]", [](int) { return 3.0; }},
        {"a step of -3", [](int) { return -3.0; }},
        {"a +-1.5 alternation: a level above 0 dB, a negative bin", [](int j) { return j % 2 ? -1.5 : 1.5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meter m(1);
        m.Fill(0, c.sample);
        EXPECT_DEATH(m.Measure(), "Assertion .* failed");
    }
#endif
}

}  // namespace
