// The analysis run: Configure's checks, the walk over whole blocks and the block sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "test_engine_util.h"

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Feeds `frames` frames of one buffer repeatedly; the final buffer holds what is left.
void FeedStream(PreAnalyserState& e, const std::vector<uint8_t>& buffer, int32_t frameBytes, int64_t frames)
{
    const int64_t bufferFrames = static_cast<int64_t>(buffer.size()) / frameBytes;
    for (int64_t done = 0; done < frames; done += bufferFrames) {
        const int64_t n = std::min(bufferFrames, frames - done);
        ASSERT_EQ(e.Feed(buffer.data(), static_cast<int32_t>(n * frameBytes)), n >= BLOCK_FRAMES ? PA_OK : PA_E_SHORT);
    }
}

// The run's format, filter and sampler as far as a refused Configure could have touched them.
void ExpectSameRun(const PreAnalyserState& a, const PreAnalyserState& b)
{
    EXPECT_EQ(a.active, b.active);
    EXPECT_EQ(a.totalBlocks, b.totalBlocks);
    EXPECT_EQ(a.blockCounter, b.blockCounter);
    EXPECT_EQ(a.nextBlock, b.nextBlock);
    EXPECT_EQ(a.blocksTaken, b.blocksTaken);
    EXPECT_EQ(a.format.channels, b.format.channels);
    EXPECT_EQ(a.format.bitsPerSample, b.format.bitsPerSample);
    EXPECT_EQ(a.format.bytesPerSample, b.format.bytesPerSample);
    EXPECT_EQ(a.filtParams.numCoef, b.filtParams.numCoef);
    EXPECT_EQ(a.filtParams.denCoef, b.filtParams.denCoef);
    EXPECT_EQ(a.filtState.countedBlocks, b.filtState.countedBlocks);
    EXPECT_EQ(a.profile.sampleRate, b.profile.sampleRate);
    EXPECT_EQ(a.profile.channels, b.profile.channels);
}

void ExpectSameProfile(const LevelProfile& a, const LevelProfile& b)
{
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.peak, b.peak);
    EXPECT_EQ(a.weightedLevel, b.weightedLevel);
    EXPECT_EQ(a.spread, b.spread);
    EXPECT_EQ(a.histogramSum, b.histogramSum);
    EXPECT_TRUE(std::equal(a.histogram, a.histogram + HIST_BINS, b.histogram));
}

struct BadConfig {
    int32_t rate, channels, bits, duration;
};

TEST(Configure, RefusesArgumentsOutOfRangeAndChangesNothing)
{
    const BadConfig cases[] = {
        {44100, 2, 24, 10},
        {44100, 3, 16, 10},
        {44100, 0, 16, 10},
        {44100, 2, 16, 0},
        {0, 2, 16, 10},
        {-8000, 1, 8, 10},
        {44100, 1, 8, -1},
        // the block count itself would not fit 32 bits
        {kInt32Max, 2, 16, 2000},
        {1025, 1, 16, kInt32Max},
    };
    const auto silence = Constant16(2, 3 * BLOCK_FRAMES, 0);
    for (const BadConfig& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.bits << " bits, "
                                        << c.duration << " s");
        PreAnalyserState fresh;
        EXPECT_EQ(fresh.Configure(c.rate, c.channels, c.bits, c.duration), PA_E_ARG);
        EXPECT_EQ(fresh.Feed(silence.data(), static_cast<int32_t>(silence.size())), PA_E_STATE);
        EXPECT_EQ(fresh.Finish(), PA_E_STATE);

        // An open run survives a refused Configure untouched: the refused engine goes on exactly
        // as its twin that was never refused. The loud stretch before the refusal and the quiet
        // one after it make a reset of the histogram, the peak or the sampler show in the profile.
        SeededRandom refusedRandom(3), twinRandom(3);
        PreAnalyserState refused(SeededRandom::Next, &refusedRandom), twin(SeededRandom::Next, &twinRandom);
        const auto loud = Sine16(44100, 2, 0, 60 * BLOCK_FRAMES, 1000.0, 30000.0);
        const auto quiet = Sine16(44100, 2, 0, 200 * BLOCK_FRAMES, 440.0, 300.0);
        for (PreAnalyserState* e : {&refused, &twin}) {
            ASSERT_EQ(e->Configure(44100, 2, 16, 30), PA_OK);
            ASSERT_EQ(e->Feed(loud.data(), static_cast<int32_t>(loud.size())), PA_OK);
        }
        EXPECT_EQ(refused.Configure(c.rate, c.channels, c.bits, c.duration), PA_E_ARG);
        ExpectSameRun(refused, twin);
        for (PreAnalyserState* e : {&refused, &twin}) {
            ASSERT_EQ(e->Feed(quiet.data(), static_cast<int32_t>(quiet.size())), PA_OK);
            ASSERT_EQ(e->Finish(), PA_OK);
        }
        ExpectSameProfile(refused.profile, twin.profile);
    }
}

TEST(Configure, CountsBlocksWithoutWrapping)
{
    struct Case {
        int32_t rate, duration, blocks;
    } const cases[] = {
        {8000, 100, 781},
        {44100, 10, 430},
        {44100, 180, 7751},
        {1000, 1, 0},
        {48000, 86400, 4050000},       // a day at 48 kHz: the product is beyond 32 bits
        {44100, 50000, 2153320},       // past 13.5 hours at 44.1 kHz
        {1024, kInt32Max, kInt32Max},  // the largest count that fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.duration << " s");
        PreAnalyserState e;
        ASSERT_EQ(e.Configure(c.rate, 1, 16, c.duration), PA_OK);
        EXPECT_EQ(e.totalBlocks, c.blocks);
        EXPECT_EQ(e.active, 1);
        EXPECT_EQ(e.profile.sampleRate, static_cast<uint32_t>(c.rate));
    }
}

TEST(Configure, AUsedEngineGivesTheProfileOfAFreshOne)
{
    // Whatever a first run left (a loud histogram, its peak, the filter's memory, a sampler part
    // way through the track), a second Configure starts from nothing: the same bytes with the same
    // random draws give the same 436 bytes as on a new engine.
    const auto loud = Sine16(44100, 2, 0, 200 * BLOCK_FRAMES, 1000.0, 32767.0);
    struct Second {
        const char* name;
        int32_t rate, channels, bits, duration;
        std::vector<uint8_t> bytes;
    } const seconds[] = {
        {"the same format", 44100, 2, 16, 30, Sine16(44100, 2, 0, 600 * BLOCK_FRAMES, 440.0, 3000.0)},
        {"8-bit mono at 22050 Hz", 22050, 1, 8, 60, Sine8(22050, 1, 600 * BLOCK_FRAMES, 300.0, 20.0)},
    };
    for (bool finished : {true, false}) {
        for (const Second& c : seconds) {
            SCOPED_TRACE(testing::Message() << c.name << (finished ? ", after a finished run" : ", mid-run"));
            SeededRandom usedRandom(1);
            PreAnalyserState used(SeededRandom::Next, &usedRandom);
            ASSERT_EQ(used.Configure(44100, 2, 16, 60), PA_OK);
            ASSERT_EQ(used.Feed(loud.data(), static_cast<int32_t>(loud.size())), PA_OK);
            if (finished) {
                ASSERT_EQ(used.Finish(), PA_OK);
            }

            usedRandom = SeededRandom(7);
            SeededRandom freshRandom(7);
            PreAnalyserState fresh(SeededRandom::Next, &freshRandom);
            std::vector<std::vector<uint8_t>> profiles;
            for (PreAnalyserState* e : {&used, &fresh}) {
                ASSERT_EQ(e->Configure(c.rate, c.channels, c.bits, c.duration), PA_OK);
                ASSERT_EQ(e->Feed(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), PA_OK);
                ASSERT_EQ(e->Finish(), PA_OK);
                profiles.emplace_back(sizeof(LevelProfile));
                ASSERT_EQ(e->CopyProfile(profiles.back().data(), sizeof(LevelProfile)), PA_OK);
            }
            EXPECT_EQ(profiles[0], profiles[1]);
            EXPECT_GT(fresh.profile.histogramSum, 0u);  // a profile was built, not two empty records
            EXPECT_EQ(fresh.profile.sampleRate, static_cast<uint32_t>(c.rate));
        }
    }
}

TEST(Sampler, PicksOneBlockPerStretch)
{
    struct Case {
        int32_t total, r, taken, next;  // before the pick
        int32_t result, takenAfter, nextAfter;
    } const cases[] = {
        // 8000 Hz for 100 s: 781 blocks, stride 1.562
        {781, 0, 0, 0, 1, 1, 1},
        {781, 32767, 0, 0, 1, 1, 3},  // floor(1.562 + 32767/32768 * 1.562)
        {781, 0, 1, 1, 1, 2, 3},      // floor(3.124)
        {781, 16384, 498, 777, 1, 499, 780},
        {781, 32767, 498, 777, 1, 499, 780},
        {781, 0, 499, 780, 0, 500, 780},  // the 500th block ends sampling, next untouched
        // a position at or before the previous one moves to just after it
        {430, 0, 4, 9, 1, 5, 10},
        // a position past the last block is replaced by the last block
        {430, 0, 429, 429, 0, 430, 429},
        {0, 0, 0, 0, 0, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "total " << c.total << ", r " << c.r << ", taken " << c.taken);
        int32_t r = c.r;
        PreAnalyserState e(FixedRandom, &r);
        int32_t taken = c.taken, next = c.next;
        EXPECT_EQ(e.PickNextBlock(c.total, MAX_BLOCKS, taken, next), c.result);
        EXPECT_EQ(taken, c.takenAfter);
        EXPECT_EQ(next, c.nextAfter);
    }
}

TEST(Feed, RefusesBadBuffersWithoutChangingState)
{
    const auto stereo = Constant16(2, 2 * BLOCK_FRAMES, 0);
    const int32_t block = BLOCK_FRAMES * 4;
    struct Case {
        const uint8_t* data;
        int32_t length;
        int32_t result;
    } const cases[] = {
        {nullptr, block, PA_E_ARG},
        {stereo.data(), 0, PA_E_ARG},
        {stereo.data(), block - 4, PA_E_SHORT},  // one frame short
        {stereo.data(), block - 3, PA_E_SHORT},  // a partial frame does not count
        {stereo.data(), -block, PA_E_SHORT},
    };
    PreAnalyserState e;
    EXPECT_EQ(e.Feed(stereo.data(), block), PA_E_STATE);
    ASSERT_EQ(e.Configure(44100, 2, 16, 10), PA_OK);
    ASSERT_EQ(e.Feed(stereo.data(), block), PA_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        EXPECT_EQ(e.Feed(c.data, c.length), c.result);
        EXPECT_EQ(e.blockCounter, 1);
        EXPECT_EQ(e.blocksTaken, 1);
    }
}

TEST(Feed, DropsTheTailOfABuffer)
{
    // 10 s at 44100 Hz: stride 1, so every block is analysed. The half block after two whole
    // blocks is loud; had it been carried into the next buffer, the peak would show it.
    PreAnalyserState e;
    ASSERT_EQ(e.Configure(44100, 2, 16, 10), PA_OK);
    auto buffer = Constant16(2, 2 * BLOCK_FRAMES, 0);
    const auto loud = Constant16(2, BLOCK_FRAMES / 2, -32768);
    buffer.insert(buffer.end(), loud.begin(), loud.end());
    ASSERT_EQ(e.Feed(buffer.data(), static_cast<int32_t>(buffer.size())), PA_OK);
    EXPECT_EQ(e.blockCounter, 2);
    EXPECT_EQ(e.blocksTaken, 2);

    const auto next = Constant16(2, BLOCK_FRAMES, 0);
    ASSERT_EQ(e.Feed(next.data(), static_cast<int32_t>(next.size())), PA_OK);
    EXPECT_EQ(e.blockCounter, 3);
    EXPECT_EQ(e.blocksTaken, 3);
    EXPECT_EQ(e.filtState.peakSample, 0.0);
    EXPECT_EQ(e.dBHist[99], 3u);
}

TEST(Feed, ReadsOnlyTheChosenBlocks)
{
    // With r fixed, block k of the sample is floor(k * stride + r * stride / 32768). Those blocks are
    // silent and every other block is at full scale, so any unchosen block read shows in the peak.
    for (int32_t r : {0, 32767}) {
        SCOPED_TRACE(testing::Message() << "r " << r);
        int32_t value = r;
        PreAnalyserState e(FixedRandom, &value);
        ASSERT_EQ(e.Configure(44100, 1, 16, 60), PA_OK);
        const int32_t total = e.totalBlocks;  // 2583
        const double stride = total / 500.0;
        std::vector<bool> chosen(total, false);
        chosen[0] = true;
        for (int k = 1; k < 500; ++k)
            chosen[static_cast<size_t>(std::floor(k * stride + r * stride / 32768.0))] = true;

        const auto quiet = Constant16(1, BLOCK_FRAMES, 0);
        const auto loud = Constant16(1, BLOCK_FRAMES, 32767);
        const int32_t fed = 200;
        std::vector<uint8_t> stream;
        for (int32_t i = 0; i < fed; ++i) {
            const auto& b = chosen[i] ? quiet : loud;
            stream.insert(stream.end(), b.begin(), b.end());
        }
        ASSERT_EQ(e.Feed(stream.data(), static_cast<int32_t>(stream.size())), PA_OK);
        EXPECT_EQ(e.filtState.peakSample, 0.0);
        const int32_t expected = static_cast<int32_t>(std::count(chosen.begin(), chosen.begin() + fed, true));
        EXPECT_EQ(e.blocksTaken, expected);
        EXPECT_EQ(e.filtState.countedBlocks, static_cast<uint32_t>(expected));
        EXPECT_EQ(e.blockCounter, fed);
        EXPECT_TRUE(chosen[e.nextBlock]);
        EXPECT_GE(e.nextBlock, fed);
    }
}

TEST(Feed, ShortTrackAnalysesEveryBlockThenTheFirstOfEachBuffer)
{
    PreAnalyserState e;
    ASSERT_EQ(e.Configure(44100, 1, 16, 10), PA_OK);  // 430 blocks
    const auto longer = Constant16(1, 440 * BLOCK_FRAMES, 0);
    ASSERT_EQ(e.Feed(longer.data(), static_cast<int32_t>(longer.size())), PA_OK);
    EXPECT_EQ(e.blocksTaken, 430);
    EXPECT_EQ(e.nextBlock, 429);
    EXPECT_EQ(e.blockCounter, 429);

    const auto three = Constant16(1, 3 * BLOCK_FRAMES, 0);
    for (int32_t i = 1; i <= 70; ++i) {
        ASSERT_EQ(e.Feed(three.data(), static_cast<int32_t>(three.size())), PA_OK);
        ASSERT_EQ(e.blocksTaken, 430 + i);
        ASSERT_EQ(e.blockCounter, 429);
    }

    // Saturated: nothing is looked at, a buffer shorter than a block included.
    const auto loud = Constant16(1, 3 * BLOCK_FRAMES, 32767);
    EXPECT_EQ(e.Feed(loud.data(), static_cast<int32_t>(loud.size())), PA_OK);
    EXPECT_EQ(e.Feed(loud.data(), 10), PA_OK);
    EXPECT_EQ(e.blocksTaken, 500);
    EXPECT_EQ(e.blockCounter, 429);
    EXPECT_EQ(e.filtState.countedBlocks, 500u);
    EXPECT_EQ(HistTotal(e), 500u);
    EXPECT_EQ(e.filtState.peakSample, 0.0);
}

TEST(Feed, NoWholeBlockInTheTrackAnalysesOnlyTheFirst)
{
    PreAnalyserState e;
    ASSERT_EQ(e.Configure(1000, 1, 16, 1), PA_OK);
    ASSERT_EQ(e.totalBlocks, 0);
    const auto four = Constant16(1, 4 * BLOCK_FRAMES, 0);
    ASSERT_EQ(e.Feed(four.data(), static_cast<int32_t>(four.size())), PA_OK);
    EXPECT_EQ(e.blocksTaken, 1);
    EXPECT_EQ(e.nextBlock, -1);
    EXPECT_EQ(e.blockCounter, 0);
    ASSERT_EQ(e.Feed(four.data(), static_cast<int32_t>(four.size())), PA_OK);
    EXPECT_EQ(e.blocksTaken, 1);
    EXPECT_EQ(e.blockCounter, 4);
}

TEST(Feed, BuffersOffTheBlockGridFallShortOf500)
{
    // 180 s at 44100 Hz. 22050-frame buffers give 21 block indices each (546 frames dropped), so
    // the counter ends near 7560 of 7751 blocks and the last stretches are never reached.
    struct Case {
        int32_t channels, bufferFrames, least, most;
    } const cases[] = {
        {2, 22050, 487, 488},
        {1, 22050, 487, 488},
        {2, 4096, 500, 500},
        {1, 43 * BLOCK_FRAMES, 500, 500},
    };
    const int64_t frames = 180 * 44100;
    for (const Case& c : cases) {
        for (uint32_t seed : {1u, 2u, 12345u}) {
            SCOPED_TRACE(testing::Message()
                         << c.channels << " ch in " << c.bufferFrames << "-frame buffers, seed " << seed);
            SeededRandom random(seed);
            PreAnalyserState e(SeededRandom::Next, &random);
            ASSERT_EQ(e.Configure(44100, c.channels, 16, 180), PA_OK);
            FeedStream(e, Constant16(c.channels, c.bufferFrames, 0), 2 * c.channels, frames);
            EXPECT_GE(e.blocksTaken, c.least);
            EXPECT_LE(e.blocksTaken, c.most);
            EXPECT_EQ(e.filtState.countedBlocks, static_cast<uint32_t>(e.blocksTaken));
        }
    }
}

TEST(Feed, ADayAt48kHzIsSampledToTheEnd)
{
    SeededRandom random(7);
    PreAnalyserState e(SeededRandom::Next, &random);
    ASSERT_EQ(e.Configure(48000, 1, 16, 86400), PA_OK);
    FeedStream(e, Constant16(1, 48 * BLOCK_FRAMES, 0), 2, int64_t{48000} * 86400);
    EXPECT_EQ(e.blocksTaken, 500);
    // The 500th block lies in the last of the 500 stretches of 8100 blocks.
    EXPECT_GE(e.blockCounter, 499 * 8100);
    EXPECT_LT(e.blockCounter, 4050000);
}

TEST(Random, SeededSourceIsUniformAndReproducible)
{
    SeededRandom a(42), b(42);
    uint64_t sum = 0;
    int32_t lo = 32767, hi = 0;
    const int draws = 100000;
    for (int i = 0; i < draws; ++i) {
        const int32_t v = SeededRandom::Next(&a);
        ASSERT_EQ(v, SeededRandom::Next(&b));
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += static_cast<uint64_t>(v);
    }
    EXPECT_LE(lo, 5);
    EXPECT_GE(hi, 32762);
    EXPECT_NEAR(static_cast<double>(sum) / draws, 16383.5, 200.0);
}

TEST(Random, RunsWithTheSameSeedAgreeAndTheDefaultSourceSamples500)
{
    const int64_t frames = 600 * 44100;
    const auto tone = Sine16(44100, 2, 0, 40 * BLOCK_FRAMES, 440.0, 9000.0);
    LevelProfile first{}, second{};
    for (LevelProfile* out : {&first, &second}) {
        SeededRandom random(99);
        PreAnalyserState e(SeededRandom::Next, &random);
        ASSERT_EQ(e.Configure(44100, 2, 16, 600), PA_OK);
        FeedStream(e, tone, 4, frames);
        ASSERT_EQ(e.Finish(), PA_OK);
        e.CopyProfile(out, sizeof(*out));
    }
    EXPECT_EQ(std::memcmp(&first, &second, sizeof(first)), 0);
    EXPECT_EQ(first.version, 1);

    PreAnalyserState byDefault;
    ASSERT_EQ(byDefault.Configure(44100, 2, 16, 600), PA_OK);
    FeedStream(byDefault, tone, 4, frames);
    EXPECT_EQ(byDefault.blocksTaken, 500);
}

}  // namespace
