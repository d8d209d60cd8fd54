// libFuzzer target: a format and a feeding plan from the input's first bytes, the rest as PCM.
// Every call is followed by a check of the run's invariants; any violation aborts.
//
// Input: [bits][channels][rate][duration lo][duration hi][seed lo][seed hi][plan] payload...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "detail/PreAnalyserState.h"
#include "FuzzCheck.h"

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
// The table sizes are powers of two that match the index masks, so any input byte selects an
// entry. Refused values such as 24 bits, 0 channels or a negative rate are mixed in on purpose.
constexpr int32_t kBits[8] = {8, 16, 8, 16, 16, 8, 24, 0};
constexpr int32_t kChannels[8] = {1, 2, 1, 2, 2, 1, 0, 3};
constexpr int32_t kRates[16] = {8000,  11025, 12000, 16000, 22050, 24000,  32000,     44100,
                                48000, 96000, 1000,  1,     0,     -44100, kInt32Max, 44101};
constexpr int32_t kDurations[8] = {0, 1, -1, kInt32Max, 86400, 50000, 3, 13 * 3600};

// The plan's own generator, so that buffer sizes vary independently of the payload.
struct Plan {
    uint32_t state;
    uint32_t Next()
    {
        // Unsigned arithmetic wraps by design. The lowest bits of such a generator repeat quickly
        // (bit 0 merely alternates), so the shift drops eight of them and leaves a value below
        // 2^24, which also fits an int32_t.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// The model beside the engine: rate, channels and bits change only with an accepted Configure,
// since a refused one must leave the earlier run going in its old format.
struct Run {
    PreAnalyserState& e;
    int32_t rate = 0, channels = 0, bits = 0;
    bool configured = false;  // an accepted Configure since the engine was made
    int32_t lastCounter = 0;

    uint64_t HistTotal() const { return std::accumulate(e.dBHist, e.dBHist + HIST_BINS, uint64_t{0}); }

    void CheckRun() const
    {
        if (!configured)
            return;  // the run's fields are unset until a Configure is accepted
        CHECK(e.blocksTaken <= MAX_BLOCKS);
        CHECK(e.filtState.countedBlocks <= static_cast<uint32_t>(e.blocksTaken));
        CHECK(HistTotal() == e.filtState.countedBlocks);
        CHECK(e.blockCounter >= lastCounter);
        CHECK(e.filtState.peakSample >= 0.0 && e.filtState.peakSample <= 1.0);
    }

    void Configure(int32_t r, int32_t c, int32_t b, int32_t d)
    {
        // The product needs 64 bits: 44100 * 86400 is 3810240000, beyond an int32_t, before the
        // division brings it down.
        const bool ok = d >= 1 && (b == 8 || b == 16) && c >= 1 && c <= 2 && r >= 1 &&
                        static_cast<int64_t>(r) * d / BLOCK_FRAMES <= kInt32Max;
        const int32_t activeBefore = e.active;
        const int32_t result = e.Configure(r, c, b, d);
        CHECK(result == (ok ? PA_OK : PA_E_ARG));
        if (ok) {
            rate = r, channels = c, bits = b;
            configured = true;
            // A new run restarts the block counter, so the old value must be forgotten before
            // CheckRun compares against it.
            lastCounter = 0;
            CHECK(e.active == 1 && e.blocksTaken == 0 && HistTotal() == 0);
        } else {
            CHECK(e.active == activeBefore);
        }
        CheckRun();
    }

    // FeedSparse's source: the blocks of the buffer Feed would have been given, asked for in
    // order and only within the buffer's whole blocks.
    struct Blocks {
        const uint8_t* data;
        int32_t blockBytes, wholeBlocks, last;
        static const uint8_t* Fetch(void* self, int32_t block)
        {
            Blocks& b = *static_cast<Blocks*>(self);
            // Blocks may be skipped but never fetched twice or backwards; last starts at -1 so
            // that block 0 passes.
            CHECK(block > b.last && block < b.wholeBlocks);
            b.last = block;
            return b.data + static_cast<size_t>(block) * b.blockBytes;
        }
    };

    void Feed(const uint8_t* data, int32_t length, bool sparse)
    {
        const int32_t activeBefore = e.active;
        const int32_t takenBefore = e.blocksTaken;
        const int32_t counterBefore = e.blockCounter;
        int32_t result;
        // Until a Configure is accepted, bits and channels are 0 and frameBytes would be a zero
        // divisor, so such calls go to the plain Feed.
        if (sparse && configured) {
            const int32_t frameBytes = (bits / 8) * channels;
            Blocks blocks{data, BLOCK_FRAMES * frameBytes, length > 0 ? length / frameBytes / BLOCK_FRAMES : 0, -1};
            result = e.FeedSparse(length, data != nullptr ? &Blocks::Fetch : nullptr, &blocks);
        } else {
            result = e.Feed(data, length);
        }
        // The order of these tests is the engine's expected precedence: state, then arguments,
        // then the block limit, then length. A full run therefore accepts even a short buffer, and
        // a negative length counts as short, not as a bad argument. The division is reached only
        // for an active engine, whose format is known.
        if (!activeBefore)
            CHECK(result == PA_E_STATE);
        else if (data == nullptr || length == 0)
            CHECK(result == PA_E_ARG);
        else if (takenBefore >= MAX_BLOCKS)
            CHECK(result == PA_OK);
        else if (length / ((bits / 8) * channels) < BLOCK_FRAMES)
            CHECK(result == PA_E_SHORT);
        else
            CHECK(result == PA_OK);
        // A refused buffer, or one arriving after the limit, must leave both counters untouched.
        if (result != PA_OK || takenBefore >= MAX_BLOCKS) {
            CHECK(e.blocksTaken == takenBefore);
            CHECK(e.blockCounter == counterBefore);
        } else {
            // Only whole blocks are walked, and each walked block takes at most one index.
            const int32_t wholeBlocks = length / ((bits / 8) * channels) / BLOCK_FRAMES;
            CHECK(e.blockCounter - counterBefore <= wholeBlocks);
            CHECK(e.blocksTaken - takenBefore <= wholeBlocks);
        }
        CheckRun();
        // Updated after CheckRun, so that the check compares with the counter from before this
        // feed.
        lastCounter = e.blockCounter;
    }

    void Finish()
    {
        LevelProfile before;
        e.CopyProfile(&before, sizeof(before));
        const int32_t activeBefore = e.active;
        const int32_t result = e.Finish();
        LevelProfile rec;
        e.CopyProfile(&rec, sizeof(rec));
        // Finishing an engine that is not active must report the state error and leave the profile
        // identical byte for byte.
        if (!activeBefore) {
            CHECK(result == PA_E_STATE);
            CHECK(std::memcmp(&before, &rec, sizeof(rec)) == 0);
            return;
        }
        CHECK(result == PA_OK && e.active == 0);
        CHECK(rec.version == 1);
        CHECK(rec.sampleRate == static_cast<uint32_t>(rate) && rec.channels == static_cast<uint32_t>(channels));
        CHECK(rec.reserved == 0);
        uint64_t sum = 0;
        uint32_t max = 0;
        for (uint32_t v : rec.histogram) {
            CHECK(v <= 255);
            sum += v;
            max = v > max ? v : max;
        }
        CHECK(rec.histogramSum == sum);
        // The record's histogram is scaled so that its fullest bin is 255, unless it is empty;
        // histogramSum adds up the scaled bins, not the blocks.
        CHECK(sum == 0 || max == 255);
        CHECK(rec.spread <= 9900);
        CHECK(rec.weightedLevel <= 0 && rec.weightedLevel >= -9900);
        CHECK(rec.peak >= 0 && rec.peak <= 32767);
        // Configure accepts rates such as 1000 or 96000, but the profile is marked valid only from
        // 8000 to 48000.
        CHECK(rec.valid == (rate >= 8000 && rate <= 48000 ? 1 : 0));
        // The engine's own bins must still add up to countedBlocks, so scaling may not touch them.
        CheckRun();
    }

    void Copy(uint32_t length)
    {
        uint8_t out[600];
        // The fill pattern shows a write past the requested length or past the end of the record.
        std::memset(out, 0xA5, sizeof(out));
        // Lengths run from 0 to 600 inclusive.
        length %= sizeof(out) + 1;
        CHECK(e.CopyProfile(out, length) == PA_OK);
        LevelProfile rec;
        e.CopyProfile(&rec, sizeof(rec));
        const uint32_t copied = length < sizeof(rec) ? length : static_cast<uint32_t>(sizeof(rec));
        CHECK(std::memcmp(out, &rec, copied) == 0);
        for (uint32_t i = copied; i < sizeof(out); ++i)
            CHECK(out[i] == 0xA5);
        if (!configured) {
            for (uint32_t i = 0; i < copied; ++i)
                CHECK(out[i] == 0);
        }
    }
};

// Mostly short tracks, so that runs reach the 500-block limit within one input.
int32_t Duration(const uint8_t* d)
{
    const uint16_t raw = static_cast<uint16_t>(d[0] | d[1] << 8);
    // The top two bits choose the range and the rest the value: bytes 0x05 0x80 give 0x8005, so
    // range 2, entry 5, a duration of 50000.
    switch (raw >> 14) {
    case 0:
        return raw & 15;
    case 1:
        return raw & 0x3FFF;
    case 2:
        return kDurations[raw & 7];
    default:
        return raw & 255;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    const int32_t bits = kBits[data[0] & 7];
    const int32_t channels = kChannels[data[1] & 7];
    const int32_t rate = kRates[data[2] & 15];
    const int32_t duration = Duration(data + 3);
    SeededRandom random(static_cast<uint32_t>(data[5] | data[6] << 8));
    // Only the plan byte and the input size seed the plan, so changing payload bytes alone keeps
    // the same generator sequence.
    Plan plan{static_cast<uint32_t>(data[7]) * 2654435761u + static_cast<uint32_t>(size)};
    const int32_t feeds = 200 + data[7] * 8;

    // The payload, tiled into a stream buffer long enough for several blocks of any format.
    static std::vector<uint8_t> stream(48 * 1024);
    const uint8_t* payload = data + 8;
    const size_t payloadSize = size - 8;
    // The buffer is static and is refilled completely, so nothing carries over between inputs; an
    // empty payload gives zeros and avoids a modulo by 0.
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = payloadSize ? payload[i % payloadSize] : 0;

    PreAnalyserState engine(SeededRandom::Next, &random);
    Run run{engine};
    // Copied before any Configure, so this reaches the check that an unconfigured profile is all
    // zeros.
    run.Copy(436);
    run.Configure(rate, channels, bits, duration);

    // Fixed for the whole loop: after a later Configure the lengths below may no longer match
    // block edges, and Run.Feed works out its expectations from the current format. The 4 only
    // stands in when the first Configure was refused.
    const int32_t frameBytes = run.configured ? (run.bits / 8) * run.channels : 4;
    const int32_t blockBytes = BLOCK_FRAMES * frameBytes;
    for (int32_t i = 0; i < feeds; ++i) {
        const uint32_t op = plan.Next();
        // Rare interruptions, so that most runs get far enough to reach the 500-block limit.
        switch (op % 512) {
        case 0:
            run.Finish();
            break;
        case 1:
        case 2:
            run.Copy(plan.Next());
            break;
        case 3:
            run.Configure(kRates[plan.Next() & 15], kChannels[plan.Next() & 7], kBits[plan.Next() & 7],
                          kDurations[plan.Next() & 7]);
            break;
        default: {
            int32_t length;
            // Uses the three bits above those that chose the operation, so the two choices do not
            // overlap.
            switch ((op >> 9) % 8) {
            case 0:
                length = blockBytes - 3;
                break;  // a partial frame short
            case 1:
                length = blockBytes - frameBytes;
                break;  // one frame short
            case 2:
                length = blockBytes * 5 / 2;
                break;  // two and a half blocks
            case 3:
                // Zero blocks is possible and must give the argument error.
                length = static_cast<int32_t>(plan.Next() % 8) * blockBytes;
                break;
            case 4:
                length = -static_cast<int32_t>(plan.Next() % 70000);
                break;
            default:
                length = static_cast<int32_t>(plan.Next() % stream.size());
                break;
            }
            if (length > static_cast<int32_t>(stream.size()))
                length = static_cast<int32_t>(stream.size());
            // Half of the buffers end where the stream does, so that any over-read meets ASan.
            size_t start = 0;
            if (length > 0)
                start = plan.Next() % 2 ? stream.size() - length : plan.Next() % (stream.size() - length + 1);
            run.Feed(op % 97 == 3 ? nullptr : stream.data() + start, length, op % 3 == 1);
            break;
        }
        }
    }
    // Ends a run that is still active, so that its profile is checked even if the plan never
    // picked Finish.
    run.Finish();
    run.Finish();  // the second one changes nothing
    run.Copy(plan.Next());
    return 0;
}
