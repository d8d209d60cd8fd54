// The engine's fast paths against a plain model of the run: block by block, channel by
// channel, as the algorithm is written. Every field must agree bit for bit, since the stored
// profiles may not change by a single byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "test_engine_util.h"

namespace {

// The filter pass as written: channel 0's frames, then channel 1's, into one sum.
double ModelFilter(const double* const buf[2], uint32_t channels, double a, double b, FiltState& s, double& blockPeak)
{
    double sum = 0.0;
    blockPeak = 0.0;
    for (uint32_t c = 0; c < channels; ++c) {
        double y = s.prevOutput[c];
        for (int32_t j = 0; j < BLOCK_FRAMES; ++j) {
            const double x = buf[c][j];
            if (std::fabs(x) > blockPeak)
                blockPeak = std::fabs(x);
            y = (-a) * s.prevInput[c] * 0.5 + x * a * 0.5 - y * b;
            s.prevInput[c] = x;
            sum = sum + y * y;
        }
        s.prevOutput[c] = y;
    }
    return sum;
}

void ModelMeasure(const double* const buf[2], uint32_t channels, double a, double b, uint32_t hist[HIST_BINS],
                  FiltState& s)
{
    double blockPeak = 0.0;
    double ms = ModelFilter(buf, channels, a, b, s, blockPeak) / (channels * BLOCK_FRAMES);
    if (ms < 3e-11)
        ms = 3e-11;
    const int32_t bin = LevelBin(10.0 * Log10Portable(ms) + 6.020599913);
    if (bin >= 0 && bin < HIST_BINS) {
        hist[bin] += 1;
        s.countedBlocks += 1;
    }
    if (blockPeak > s.peakSample)
        s.peakSample = blockPeak;
}

// The run as written: every whole block of a buffer counted one by one.
struct Model {
    int32_t rate, channels, bits;
    int32_t total = 0, counter = 0, next = 0, taken = 0;
    uint32_t hist[HIST_BINS] = {};
    FiltState state{};
    SeededRandom random;
    double buf[2][BLOCK_FRAMES];

    Model(int32_t r, int32_t c, int32_t bitsPerSample, int32_t duration, uint32_t seed)
        : rate(r), channels(c), bits(bitsPerSample),
          total(static_cast<int32_t>(static_cast<int64_t>(r) * duration / BLOCK_FRAMES)), random(seed)
    {
    }

    bool Pick()
    {
        taken += 1;
        if (taken >= MAX_BLOCKS)
            return false;
        double stride = total / 500.0;
        if (stride < 1.0)
            stride = 1.0;
        const int32_t rnd = SeededRandom::Next(&random);
        int32_t pos = static_cast<int32_t>(std::floor(taken * stride + rnd * stride * 0.000030517578125));
        if (pos <= next)
            pos = next + 1;
        if (pos > total - 1) {
            next = total - 1;
            return false;
        }
        next = pos;
        return true;
    }

    void Feed(const uint8_t* data, int32_t length)
    {
        if (taken >= MAX_BLOCKS)
            return;
        const int32_t frameBytes = bits / 8 * channels;
        const PcmFormat format{static_cast<int16_t>(channels), static_cast<int16_t>(bits),
                               static_cast<int16_t>(bits / 8)};
        double a = 0, b = 0;
        GetFiltCoefs(rate, a, b);
        for (int32_t left = length / frameBytes; left >= BLOCK_FRAMES; left -= BLOCK_FRAMES) {
            if (counter == next) {
                ConvertBlock(format, buf[0], buf[1], data, static_cast<uint32_t>(BLOCK_FRAMES * frameBytes));
                const double* const bufs[2] = {buf[0], buf[1]};
                ModelMeasure(bufs, static_cast<uint32_t>(channels), a, b, hist, state);
                if (!Pick())
                    return;
            }
            ++counter;
            data += BLOCK_FRAMES * frameBytes;
        }
    }
};

// Bit for bit: the next block runs on from the filter memory.
void ExpectSameState(const FiltState& s, const FiltState& m)
{
    EXPECT_EQ(s.countedBlocks, m.countedBlocks);
    EXPECT_EQ(std::memcmp(&s.peakSample, &m.peakSample, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(s.prevInput, m.prevInput, sizeof s.prevInput), 0);
    EXPECT_EQ(std::memcmp(s.prevOutput, m.prevOutput, sizeof s.prevOutput), 0);
}

void ExpectSameRun(const PreAnalyserState& e, const Model& m)
{
    EXPECT_EQ(e.blockCounter, m.counter);
    EXPECT_EQ(e.nextBlock, m.next);
    EXPECT_EQ(e.blocksTaken, m.taken);
    EXPECT_EQ(std::memcmp(e.dBHist, m.hist, sizeof m.hist), 0);
    ExpectSameState(e.filtState, m.state);
}

// Music-like PCM in the run's format: partials and noise whose level drifts over the stream.
std::vector<uint8_t> Pcm(int32_t channels, int32_t bits, int32_t frames, uint32_t seed)
{
    std::vector<uint8_t> out;
    uint32_t noise = seed * 2654435761u + 1;
    for (int32_t i = 0; i < frames; ++i) {
        const double level = 0.05 + 0.9 * (0.5 + 0.5 * std::sin(i * 0.00007 + seed));
        for (int32_t c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double n = static_cast<int32_t>(noise >> 16) / 65536.0 - 0.5;
            const double v = level * (0.6 * std::sin(i * (0.031 + 0.01 * c)) + 0.3 * std::sin(i * 0.4) + 0.2 * n);
            if (bits == 8) {
                out.push_back(static_cast<uint8_t>(128 + std::lround(v * 127)));
            } else {
                const auto s = static_cast<int16_t>(std::lround(v * 32767));
                out.push_back(static_cast<uint8_t>(s & 0xFF));
                out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
            }
        }
    }
    return out;
}

TEST(Walk, AgreesWithTheBlockByBlockRun)
{
    // Long and short tracks, buffers on and off the block grid, a stream that runs past its
    // stated length, and a track of no whole block.
    struct Case {
        int32_t rate, channels, bits, duration, bufferFrames, seconds;
    } const cases[] = {
        {44100, 2, 16, 180, 44100, 180}, {44100, 1, 16, 180, 1764, 180},   {22050, 2, 8, 3600, 22050, 3600},
        {8000, 1, 8, 3600, 5000, 3600},  {48000, 2, 16, 10, 3000, 20},     {44100, 2, 16, 10, 1024, 12},
        {11025, 1, 16, 1, 1500, 3},      {44100, 2, 16, 600, 131072, 600}, {32000, 2, 16, 36000, 32000, 36000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.bits << " bit, "
                                        << c.duration << " s in buffers of " << c.bufferFrames);
        const int32_t frameBytes = c.bits / 8 * c.channels;
        // A few seconds of audio, fed again and again: long runs cost no memory.
        const auto pcm = Pcm(c.channels, c.bits, 8 * c.rate + c.bufferFrames, static_cast<uint32_t>(c.rate));
        SeededRandom random(7);
        PreAnalyserState e(SeededRandom::Next, &random);
        ASSERT_EQ(e.Configure(c.rate, c.channels, c.bits, c.duration), PA_OK);
        Model m(c.rate, c.channels, c.bits, c.duration, 7);
        const int64_t frames = static_cast<int64_t>(c.rate) * c.seconds;
        for (int64_t at = 0, k = 0; at < frames; at += c.bufferFrames, ++k) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(c.bufferFrames, frames - at));
            const uint8_t* data = pcm.data() + static_cast<size_t>(k % 7) * c.rate / 2 * frameBytes;
            e.Feed(data, n * frameBytes);
            m.Feed(data, n * frameBytes);
        }
        ExpectSameRun(e, m);
        EXPECT_GT(m.taken, 0);
    }
}

// Feeds one buffer through FeedSparse, fetching its blocks from the whole buffer.
struct Fetcher {
    const uint8_t* data;
    int32_t blockBytes;
    std::vector<int32_t> asked;
    int32_t failAt = -1;
    static const uint8_t* Fetch(void* self, int32_t block)
    {
        Fetcher* f = static_cast<Fetcher*>(self);
        f->asked.push_back(block);
        return block == f->failAt ? nullptr : f->data + static_cast<size_t>(block) * f->blockBytes;
    }
};

TEST(FeedSparse, FetchesExactlyTheBlocksFeedReadsAndEndsTheSameRun)
{
    const int32_t rate = 44100, frameBytes = 4, bufferFrames = 30000;  // 29 blocks and a tail
    const auto pcm = Pcm(2, 16, 2 * bufferFrames, 3);
    // A source that marks the bytes it hands out shows which blocks Feed reads.
    SeededRandom r1(11), r2(11);
    PreAnalyserState full(SeededRandom::Next, &r1), sparse(SeededRandom::Next, &r2);
    ASSERT_EQ(full.Configure(rate, 2, 16, 60), PA_OK);
    ASSERT_EQ(sparse.Configure(rate, 2, 16, 60), PA_OK);
    int32_t fetched = 0;
    for (int32_t k = 0; k < 90; ++k) {
        const uint8_t* data = pcm.data() + static_cast<size_t>(k % 2) * bufferFrames * frameBytes;
        const int32_t counter = full.blockCounter, next = full.nextBlock;
        ASSERT_EQ(full.Feed(data, bufferFrames * frameBytes), PA_OK);
        Fetcher f{data, BLOCK_FRAMES * frameBytes, {}};
        ASSERT_EQ(sparse.FeedSparse(bufferFrames * frameBytes, Fetcher::Fetch, &f), PA_OK);
        // The first block asked for is the chosen one, and the blocks come in order.
        if (!f.asked.empty()) {
            EXPECT_EQ(f.asked.front(), next - counter);
        }
        for (size_t i = 1; i < f.asked.size(); ++i)
            EXPECT_GT(f.asked[i], f.asked[i - 1]);
        fetched += static_cast<int32_t>(f.asked.size());
    }
    EXPECT_EQ(fetched, full.blocksTaken);
    EXPECT_EQ(sparse.blockCounter, full.blockCounter);
    EXPECT_EQ(sparse.nextBlock, full.nextBlock);
    ASSERT_EQ(full.Finish(), PA_OK);
    ASSERT_EQ(sparse.Finish(), PA_OK);
    EXPECT_EQ(std::memcmp(&full.profile, &sparse.profile, sizeof(LevelProfile)), 0);
    EXPECT_EQ(full.profile.version, 1);
}

TEST(FeedSparse, RefusesWhatFeedRefusesAndStopsAtAMissingBlock)
{
    const auto pcm = Pcm(1, 16, 4 * BLOCK_FRAMES, 5);
    Fetcher f{pcm.data(), 2 * BLOCK_FRAMES, {}};
    PreAnalyserState e;
    EXPECT_EQ(e.FeedSparse(2 * BLOCK_FRAMES, Fetcher::Fetch, &f), PA_E_STATE);
    ASSERT_EQ(e.Configure(44100, 1, 16, 10), PA_OK);  // stride 1: every block is chosen
    EXPECT_EQ(e.FeedSparse(2 * BLOCK_FRAMES, nullptr, &f), PA_E_ARG);
    EXPECT_EQ(e.FeedSparse(0, Fetcher::Fetch, &f), PA_E_ARG);
    EXPECT_EQ(e.FeedSparse(2 * BLOCK_FRAMES - 1, Fetcher::Fetch, &f), PA_E_SHORT);
    EXPECT_TRUE(f.asked.empty());
    EXPECT_EQ(e.blockCounter, 0);

    // Block 2 cannot be had: blocks 0 and 1 stay measured, the counter waits on block 2.
    f.failAt = 2;
    EXPECT_EQ(e.FeedSparse(4 * 2 * BLOCK_FRAMES, Fetcher::Fetch, &f), PA_E_ARG);
    EXPECT_EQ(f.asked, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(e.blocksTaken, 2);
    EXPECT_EQ(e.blockCounter, 2);
}

TEST(MeasureBlock, BothChannelsInOneLoopAgreeBitForBitWithOneAfterTheOther)
{
    // Every coefficient pair, loud and quiet blocks, state running on from block to block; the
    // sum itself, not only its bin, since any other order of the additions rounds differently.
    for (int32_t rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000}) {
        for (uint32_t channels : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " ch");
            PreAnalyserState e;
            ASSERT_EQ(e.Configure(rate, static_cast<int32_t>(channels), 16, 100), PA_OK);
            const FiltParams params = e.filtParams;
            double* const* bufs = e.chanBufPtr;
            FiltState state{}, model{};
            const auto pcm = Pcm(2, 16, 40 * BLOCK_FRAMES, static_cast<uint32_t>(rate));
            const PcmFormat format{2, 16, 2};
            for (int32_t k = 0; k < 40; ++k) {
                ConvertBlock(format, bufs[0], bufs[1], pcm.data() + static_cast<size_t>(k) * 4 * BLOCK_FRAMES,
                             4 * BLOCK_FRAMES);
                double peak = -1.0, modelPeak = -2.0;
                const double sum = FilterBlock(bufs, channels, params, state, peak);
                const double modelSum = ModelFilter(bufs, channels, params.numCoef, params.denCoef, model, modelPeak);
                ASSERT_EQ(std::memcmp(&sum, &modelSum, sizeof sum), 0) << "block " << k;
                ASSERT_EQ(peak, modelPeak) << "block " << k;
                ExpectSameState(state, model);
            }
        }
    }
}

TEST(PreAnalyser, GivesEachCallToTheRunUnchanged)
{
    // The public engine against its run driven directly: the same results call by call, the same
    // count and the same record, through Feed, FeedSparse and the refusals of both.
    const int32_t frameBytes = 4, bufferFrames = 5000;
    const auto pcm = Pcm(2, 16, 2 * bufferFrames, 9);
    SeededRandom r1(21), r2(21);
    PreAnalyser engine(SeededRandom::Next, &r1);
    PreAnalyserState run(SeededRandom::Next, &r2);
    Fetcher f1{pcm.data(), BLOCK_FRAMES * frameBytes, {}}, f2 = f1;
    EXPECT_EQ(engine.Feed(pcm.data(), bufferFrames * frameBytes), run.Feed(pcm.data(), bufferFrames * frameBytes));
    EXPECT_EQ(engine.Configure(44100, 2, 24, 20), run.Configure(44100, 2, 24, 20));
    ASSERT_EQ(engine.Configure(44100, 2, 16, 20), PA_OK);
    ASSERT_EQ(run.Configure(44100, 2, 16, 20), PA_OK);
    for (int32_t k = 0; k < 200; ++k) {
        const uint8_t* data = pcm.data() + static_cast<size_t>(k % 2) * bufferFrames * frameBytes;
        const int32_t length = k % 5 == 4 ? BLOCK_FRAMES * frameBytes - 1 : bufferFrames * frameBytes;
        f1.data = f2.data = data;
        if (k % 3 == 0) {
            ASSERT_EQ(engine.FeedSparse(length, Fetcher::Fetch, &f1), run.FeedSparse(length, Fetcher::Fetch, &f2));
        } else {
            ASSERT_EQ(engine.Feed(data, length), run.Feed(data, length)) << "buffer " << k;
        }
        ASSERT_EQ(engine.CountedBlocks(), run.filtState.countedBlocks) << "buffer " << k;
    }
    EXPECT_EQ(f1.asked, f2.asked);
    EXPECT_GT(run.filtState.countedBlocks, 100u);
    EXPECT_EQ(engine.Finish(), run.Finish());
    EXPECT_EQ(engine.Finish(), run.Finish());
    LevelProfile a{}, b{};
    EXPECT_EQ(engine.CopyProfile(&a, sizeof(a)), PA_OK);
    EXPECT_EQ(run.CopyProfile(&b, sizeof(b)), PA_OK);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
    EXPECT_EQ(a.version, 1);
}

}  // namespace
