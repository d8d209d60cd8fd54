// The R128 estimate: BS.1770's K-weighting at any rate, its gates, mono and stereo, against
// libebur128 over the same samples, and fed by the engine's hook without changing the profile.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "LoudnessEstimate.h"
#include "PreAnalyser.h"

namespace {

// Interleaved 16-bit frames: a 1 kHz sine under pink-ish noise whose loudness swells, so the
// gates have something to drop.
std::vector<int16_t> Music(int rate, int channels, int seconds, uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> out(static_cast<size_t>(rate) * seconds * channels);
    double low[2] = {0, 0};
    for (size_t i = 0; i < out.size() / channels; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double swell = 0.02 + 0.3 * std::pow(std::sin(M_PI * t / seconds), 4.0);
        for (int c = 0; c < channels; ++c) {
            low[c] = 0.97 * low[c] + 0.03 * noise(random);  // weight towards the bass the K-curve cuts
            const double v = swell * (0.5 * std::sin(2 * M_PI * (1000 + 200 * c) * t) + 3.0 * low[c] +
                                      0.1 * noise(random));
            out[i * channels + c] = static_cast<int16_t>(std::lround(std::max(-1.0, std::min(v, 0.99)) * 32767));
        }
    }
    return out;
}

double Ebur128(const std::vector<int16_t>& frames, int rate, int channels)
{
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate), EBUR128_MODE_I);
    ebur128_add_frames_short(st, frames.data(), frames.size() / channels);
    double lufs = 0;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}

// Every whole block of the frames through the estimate, one after another (last first when
// `backwards`).
double Estimate(const std::vector<int16_t>& frames, int rate, int channels, LoudnessEstimate& e,
                bool backwards = false)
{
    EXPECT_TRUE(e.Start(rate, channels));
    std::vector<double> buf[2] = {std::vector<double>(BLOCK_FRAMES), std::vector<double>(BLOCK_FRAMES)};
    const size_t blocks = frames.size() / channels / BLOCK_FRAMES;
    for (size_t i = 0; i < blocks; ++i) {
        const size_t b = backwards ? blocks - 1 - i : i;
        for (int j = 0; j < BLOCK_FRAMES; ++j)
            for (int c = 0; c < 2; ++c)
                buf[c][j] = frames[(b * BLOCK_FRAMES + j) * channels + (c < channels ? c : 0)] / 32768.0;
        const double* const ch[2] = {buf[0].data(), buf[1].data()};
        e.AddBlock(ch, BLOCK_FRAMES);
    }
    double lufs = 0;
    EXPECT_TRUE(e.Lufs(lufs));
    return lufs;
}

}  // namespace

TEST(KWeighting, At48kHzIsBs1770sTable)
{
    Biquad shelf{}, hp{};
    KWeighting(48000, shelf, hp);
    EXPECT_NEAR(shelf.b0, 1.53512485958697, 1e-9);
    EXPECT_NEAR(shelf.b1, -2.69169618940638, 1e-9);
    EXPECT_NEAR(shelf.b2, 1.19839281085285, 1e-9);
    EXPECT_NEAR(shelf.a1, -1.69065929318241, 1e-9);
    EXPECT_NEAR(shelf.a2, 0.73248077421585, 1e-9);
    EXPECT_EQ(hp.b0, 1.0);
    EXPECT_EQ(hp.b1, -2.0);
    EXPECT_EQ(hp.b2, 1.0);
    EXPECT_NEAR(hp.a1, -1.99004745483398, 1e-9);
    EXPECT_NEAR(hp.a2, 0.99007225036621, 1e-9);
}

// A full-scale 1 kHz sine in one channel reads -3.01 LUFS (BS.1770's calibration) at every rate,
// in a mono track alike; the same in both channels is 3 dB louder. Each block weighed from rest,
// without settling the filters on its first frames, would read up to 0.06 dB off.
TEST(LoudnessEstimate, SineReadsBs1770sCalibrationAtEveryRate)
{
    for (int rate : {8000, 11025, 22050, 32000, 44100, 48000, 96000, 192000}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
            std::vector<int16_t> frames(static_cast<size_t>(rate) * 3 * channels);
            for (size_t i = 0; i < frames.size() / channels; ++i)
                for (int c = 0; c < channels; ++c)
                    frames[i * channels + c] = static_cast<int16_t>(std::lround(32767 * std::sin(2 * M_PI * 1000 * i / rate)));
            LoudnessEstimate e;
            const double lufs = Estimate(frames, rate, channels, e);
            // A block holds no whole number of cycles: its mean square is off by up to 0.05 dB.
            EXPECT_NEAR(lufs, channels == 1 ? -3.01 : 0.0, 0.05);
            EXPECT_NEAR(lufs, Ebur128(frames, rate, channels), rate == 8000 ? 0.05 : 0.02);
        }
    }
}

// Fed every block, the estimate follows a full scan: what is left is gating 23 ms blocks in
// place of 400 ms ones.
TEST(LoudnessEstimate, EveryBlockFollowsLibebur128)
{
    for (int rate : {22050, 44100, 48000}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
            const std::vector<int16_t> frames = Music(rate, channels, 20, static_cast<uint32_t>(rate + channels));
            LoudnessEstimate e;
            EXPECT_NEAR(Estimate(frames, rate, channels, e), Ebur128(frames, rate, channels), 0.1);
        }
    }
}

// The engine measures blocks far apart and in random order, so a block's power must come from
// its own frames alone: the same blocks fed last first read the same powers, bit for bit.
TEST(LoudnessEstimate, ABlockReadsTheSameWhateverCameBefore)
{
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::vector<int16_t> frames = Music(44100, channels, 5, 3);
        LoudnessEstimate forwards, backwards;
        Estimate(frames, 44100, channels, forwards);
        Estimate(frames, 44100, channels, backwards, true);
        std::vector<double> reversed(backwards.BlockPowers().rbegin(), backwards.BlockPowers().rend());
        ASSERT_GT(reversed.size(), 200u);
        EXPECT_EQ(forwards.BlockPowers(), reversed);
    }
}

TEST(LoudnessEstimate, GatesDropWhatR128Drops)
{
    const auto power = [](double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); };
    struct Case {
        const char* name;
        std::vector<double> lufs;
        std::vector<double> weights;  // empty: alike
        bool any;
        double expected;
    } cases[] = {
        {"alike", {-20, -20, -20}, {}, true, -20},
        {"below the absolute gate", {-20, -75, -90}, {}, true, -20},
        {"all below the absolute gate", {-71, -80}, {}, false, 0},
        {"silence", {-200}, {}, false, 0},
        // The mean of -20 and -31 is -22.7 LUFS: -31 lies below its relative gate, -30 not.
        {"below the relative gate", {-20, -20, -33}, {}, true, -20},
        {"above the relative gate", {-20, -28}, {}, true, PowerLufs((power(-20) + power(-28)) / 2)},
        {"weighted", {-20, -26}, {3, 1}, true, PowerLufs((3 * power(-20) + power(-26)) / 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> powers;
        for (double l : c.lufs)
            powers.push_back(l < -150 ? 0.0 : power(l));
        double lufs = 0;
        ASSERT_EQ(GatedLoudness(powers.data(), c.weights.empty() ? nullptr : c.weights.data(), powers.size(), lufs),
                  c.any);
        if (c.any) {
            EXPECT_NEAR(lufs, c.expected, 1e-9);
        }
    }
}

TEST(LoudnessEstimate, RefusesWhatItCannotWeigh)
{
    LoudnessEstimate e;
    double lufs = 0;
    EXPECT_FALSE(e.Start(7999, 2));
    EXPECT_FALSE(e.Start(44100, 3));
    EXPECT_FALSE(e.Lufs(lufs));
    EXPECT_TRUE(e.Start(8000, 1));
    EXPECT_FALSE(e.Lufs(lufs));  // no block yet
}

// The hook sees each measured block once, in order, and the profile is byte for byte the same.
TEST(LoudnessEstimate, EngineHookLeavesTheProfileAlone)
{
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const int rate = 44100, seconds = 30;
        const std::vector<int16_t> frames = Music(rate, channels, seconds, 7);
        const auto run = [&](LoudnessEstimate* e, LevelProfile& profile) {
            SeededRandom random(5);
            PreAnalyser engine(&SeededRandom::Next, &random);
            ASSERT_EQ(engine.Configure(rate, channels, 16, seconds), PA_OK);
            if (e != nullptr) {
                ASSERT_TRUE(e->Start(rate, channels));
                engine.SetBlockHook(&LoudnessEstimate::Hook, e);
            }
            const int32_t bufferBytes = rate * channels * 2;
            for (size_t at = 0; at < frames.size() * 2; at += bufferBytes)
                engine.Feed(reinterpret_cast<const uint8_t*>(frames.data()) + at, bufferBytes);
            engine.Finish();
            engine.CopyProfile(&profile, sizeof profile);
            if (e != nullptr) {
                EXPECT_EQ(e->BlockPowers().size(), engine.CountedBlocks());
            }
        };
        LevelProfile plain{}, hooked{};
        LoudnessEstimate e;
        run(nullptr, plain);
        run(&e, hooked);
        EXPECT_EQ(std::memcmp(&plain, &hooked, sizeof plain), 0);
        EXPECT_EQ(e.BlockPowers().size(), 499u);  // the 500th lies past the last block of the stream
        double lufs = 0;
        ASSERT_TRUE(e.Lufs(lufs));
        EXPECT_NEAR(lufs, Ebur128(frames, rate, channels), 0.15);
    }
}
