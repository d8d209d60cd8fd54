// Short buffers gathered into whole blocks: what the engine is fed, seen through the profile it
// builds. Every run draws from the same seeded sampler at a length below 500 blocks, so every
// block fed is measured and two runs agree only if they were fed the same blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "BlockCarry.h"
#include "test_engine_util.h"

namespace {

constexpr int32_t kRate = 8000;
constexpr int32_t kFrameBytes = 2;  // 16-bit mono
constexpr int32_t kBlockBytes = BLOCK_FRAMES * kFrameBytes;

using Bytes = std::vector<uint8_t>;

// A tone whose amplitude steps by 3 dB every 300 frames, so that blocks cut at other places
// measure differently.
Bytes SteppedTone(int32_t frames)
{
    Bytes out;
    for (int32_t at = 0; at < frames; at += 300) {
        const int32_t n = std::min(300, frames - at);
        const double amplitude = 20000.0 * std::pow(10.0, -3.0 * ((at / 300) % 7) / 20.0);
        Bytes part = Sine16(kRate, 1, at, n, 440.0, amplitude);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<Bytes> Cut(const Bytes& stream, const std::vector<int32_t>& frameCounts)
{
    std::vector<Bytes> buffers;
    size_t at = 0;
    for (int32_t frames : frameCounts) {
        const size_t n = static_cast<size_t>(frames) * kFrameBytes;
        buffers.emplace_back(stream.begin() + at, stream.begin() + at + n);
        at += n;
    }
    return buffers;
}

struct SeededRun {
    SeededRandom random{7};
    PreAnalyser engine{&SeededRandom::Next, &random};
    SeededRun() { EXPECT_EQ(engine.Configure(kRate, 1, 16, 60), PA_OK); }
    LevelProfile Profile()
    {
        LevelProfile p{};
        engine.Finish();
        engine.CopyProfile(&p, sizeof(p));
        return p;
    }
};

LevelProfile ThroughCarry(const std::vector<Bytes>& buffers)
{
    SeededRun run;
    BlockCarry carry;
    carry.Start(1, 16);
    for (const Bytes& b : buffers)
        carry.Feed(run.engine, b.data(), static_cast<int32_t>(b.size()));
    return run.Profile();
}

LevelProfile Direct(const std::vector<Bytes>& buffers)
{
    SeededRun run;
    for (const Bytes& b : buffers)
        run.engine.Feed(b.data(), static_cast<int32_t>(b.size()));
    return run.Profile();
}

void ExpectSame(const LevelProfile& a, const LevelProfile& b)
{
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << "weightedLevel " << a.weightedLevel << " vs " << b.weightedLevel
                                                 << ", histogramSum " << a.histogramSum << " vs " << b.histogramSum;
}

}  // namespace

TEST(BlockCarry, ShortBuffersAreMeasuredAsTheBlocksTheyFill)
{
    const Bytes stream = SteppedTone(960 * 300);
    const LevelProfile carried = ThroughCarry(Cut(stream, std::vector<int32_t>(300, 960)));
    EXPECT_GT(carried.histogramSum, 0u);
    // The same bytes in whole-block buffers, the last partial block left out as the carry leaves it.
    ExpectSame(carried, Direct(Cut(stream, std::vector<int32_t>(960 * 300 / BLOCK_FRAMES, BLOCK_FRAMES))));
}

TEST(BlockCarry, BuffersOfABlockOrMoreAreFedAsTheyAre)
{
    const std::vector<int32_t> sizes = {1764, 4608, 2560, 1024, 1025, 3000, 1764};
    std::vector<int32_t> all;
    for (int i = 0; i < 20; ++i)
        all.insert(all.end(), sizes.begin(), sizes.end());
    int32_t frames = 0;
    for (int32_t n : all)
        frames += n;
    const auto buffers = Cut(SteppedTone(frames), all);
    ExpectSame(ThroughCarry(buffers), Direct(buffers));
}

TEST(BlockCarry, ALongBufferDropsWhatWasCarried)
{
    // 700 + 700 frames fill one block and leave 376 carried; the long buffer drops them, so
    // the short buffers after it start a block of their own.
    const std::vector<int32_t> sizes = {700, 700, 2048, 700, 700, 700};
    const Bytes stream = SteppedTone(5548);
    const auto buffers = Cut(stream, sizes);

    Bytes first(stream.begin(), stream.begin() + kBlockBytes);
    Bytes afterLong(buffers[3]);
    const auto split = buffers[4].begin() + (kBlockBytes - 1400);
    afterLong.insert(afterLong.end(), buffers[4].begin(), split);
    Bytes last(split, buffers[4].end());
    last.insert(last.end(), buffers[5].begin(), buffers[5].begin() + (kBlockBytes - static_cast<int32_t>(last.size())));
    ExpectSame(ThroughCarry(buffers), Direct({first, buffers[2], afterLong, last}));

    SeededRun run;
    BlockCarry carry;
    carry.Start(1, 16);
    EXPECT_EQ(carry.Feed(run.engine, buffers[0].data(), 1400), PA_E_SHORT);
    EXPECT_EQ(carry.Feed(run.engine, buffers[1].data(), 1400), PA_OK);
    EXPECT_EQ(carry.Held(), 376 * kFrameBytes);
    EXPECT_EQ(carry.Feed(run.engine, buffers[2].data(), 4096), PA_OK);
    EXPECT_EQ(carry.Held(), 0);
}

TEST(BlockCarry, DropForgetsAPartBlock)
{
    const Bytes stream = SteppedTone(4000);
    const auto buffers = Cut(stream, {600, 600, 600, 600});
    SeededRun run;
    BlockCarry carry;
    carry.Start(1, 16);
    carry.Feed(run.engine, buffers[0].data(), 1200);
    carry.Drop();
    EXPECT_EQ(carry.Held(), 0);
    for (int i = 1; i < 4; ++i)
        carry.Feed(run.engine, buffers[i].data(), 1200);
    Bytes joined(buffers[1]);
    joined.insert(joined.end(), buffers[2].begin(), buffers[2].begin() + (kBlockBytes - 1200));
    ExpectSame(run.Profile(), Direct({joined}));
}

TEST(BlockCarry, AFormatTheEngineDoesNotMeasureIsPassedOn)
{
    struct Case {
        int32_t channels, bits;
    } cases[] = {{6, 16}, {2, 24}, {0, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
        PreAnalyser engine;  // never configured: every buffer it sees is refused by state
        BlockCarry carry;
        carry.Start(c.channels, c.bits);
        const Bytes b(600, 0);
        EXPECT_EQ(carry.Feed(engine, b.data(), static_cast<int32_t>(b.size())), PA_E_STATE);
        EXPECT_EQ(carry.Held(), 0);
    }
}
