// The level profile: statistics of the histogram, validation, and the end of a run.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "test_engine_util.h"

namespace {

using Bins = std::map<int, uint32_t>;

// One call of BuildProfile: block counts per bin and a peak as a fraction of full scale go in, the
// record's fields are expected out. The peak is stored as the fraction times 32767, truncated, so
// 0.5 gives 16383.
struct StatsCase {
    const char* name;
    Bins counts;
    double peakSample;
    Bins histogram;  // the entries that are not 0
    uint32_t histogramSum;
    // Mean distance from the median bin, weighted by each bin's share, times 100 and rounded.
    // Shares of 0.6 in bin 10 and 0.4 in bin 30 have their median at 10, so the spread is 0.4 x 20
    // = 8, stored as 800.
    uint32_t spread;
    // Hundredths of a dB. Each share is also weighted by 0.85 to the power of its bin, so loud
    // bins dominate: 200 blocks in bin 30 beside 300 in bin 10 move the level only from -1000 to
    // -1050.
    int32_t weightedLevel;
    int32_t peak;
    // Depends on the rate here, with 8000 and 48000 both accepted; a record without a counted
    // block is still valid.
    int32_t valid;
    uint32_t sampleRate = 44100;
};

Bins Every(uint32_t count, int from, int to)
{
    Bins b;
    for (int i = from; i <= to; ++i)
        b[i] = count;
    return b;
}

// The bin where the running count reaches half the blocks sets the kept range, which ends 50 bins
// further on. With 5 blocks in each of 100 bins, 250 is reached at bin 49, so bin 99 is dropped. A
// single block has a half of 0, reached at bin 0, so bin 49 stays and bin 50 goes. The kept bins
// are scaled to make the fullest 255, then rounded: 200 against 300 gives 170.
TEST(BuildProfile, CondensesTheHistogram)
{
    const StatsCase cases[] = {
        {"500 blocks in bin 20", {{20, 500}}, 0.5, {{20, 255}}, 255, 0, -2000, 16383, 1},
        {"300 in bin 10, 200 in bin 30",
         {{10, 300}, {30, 200}},
         1.0,
         {{10, 255}, {30, 170}},
         425,
         800,
         -1050,
         32767,
         1},
        {"a quiet bin past the kept range is dropped", {{5, 400}, {60, 100}}, 0.5, {{5, 255}}, 255, 0, -500, 16383, 1},
        {"one block in 500 still shows", {{3, 499}, {4, 1}}, 0.5, {{3, 255}, {4, 1}}, 256, 0, -300, 16383, 1},
        {"probabilities of exactly one half", {{0, 3}, {1, 3}}, 0.5, {{0, 255}, {1, 255}}, 510, 50, -46, 16383, 1},
        {"one block in each of bins 0 to 2", {{0, 1}, {1, 1}, {2, 1}}, 0.5, Every(255, 0, 2), 765, 67, -89, 16383, 1},
        {"5 blocks in every bin", Every(5, 0, 99), 0.5, Every(255, 0, 98), 99 * 255, 2475, -567, 16383, 1},
        {"one loud and one silent block", {{0, 1}, {99, 1}}, 0.5, {{0, 255}}, 255, 0, 0, 16383, 1},
        {"a silent track", {{99, 500}}, 0.0, {{99, 255}}, 255, 0, -9900, 0, 1},
        {"no counted block", {}, 0.0, {}, 0, 0, 0, 0, 1},
        {"one block in bin 49", {{49, 1}}, 0.25, {{49, 255}}, 255, 0, -4900, 8191, 1},
        {"one block in bin 50 is an empty distribution", {{50, 1}}, 0.25, {}, 0, 0, 0, 8191, 1},
        {"one block in bin 99 is an empty distribution", {{99, 1}}, 0.0, {}, 0, 0, 0, 0, 1},
        {"largest 16-bit sample below full scale", {{3, 500}}, 32767.0 / 32768.0, {{3, 255}}, 255, 0, -300, 32766, 1},
        {"rate just below the tested range", {{3, 500}}, 1.0, {{3, 255}}, 255, 0, -300, 32767, 0, 7999},
        {"lowest tested rate", {{3, 500}}, 1.0, {{3, 255}}, 255, 0, -300, 32767, 1, 8000},
        {"highest tested rate", {{3, 500}}, 1.0, {{3, 255}}, 255, 0, -300, 32767, 1, 48000},
        {"rate just above the tested range", {{3, 500}}, 1.0, {{3, 255}}, 255, 0, -300, 32767, 0, 48001},
    };
    for (const StatsCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t hist[HIST_BINS] = {};
        FiltState state{};
        for (const auto& [bin, count] : c.counts) {
            hist[bin] = count;
            // Kept equal to the sum of the bins, as a real run leaves it; the half-way bin depends
            // on that total.
            state.countedBlocks += count;
        }
        state.peakSample = c.peakSample;
        const FiltParams params{0.986, -0.9719, 50, BLOCK_FRAMES};
        LevelProfile rec{};
        // The rate and channel count are inputs that must be in the record before the call: valid
        // is judged from the rate, and both must come out unchanged.
        rec.sampleRate = c.sampleRate;
        rec.channels = 2;
        BuildProfile(hist, rec, params, state);

        EXPECT_EQ(rec.version, 1);
        EXPECT_EQ(rec.histogramSum, c.histogramSum);
        EXPECT_EQ(rec.spread, c.spread);
        EXPECT_EQ(rec.weightedLevel, c.weightedLevel);
        EXPECT_EQ(rec.peak, c.peak);
        EXPECT_EQ(rec.valid, c.valid);
        EXPECT_EQ(rec.sampleRate, c.sampleRate);
        EXPECT_EQ(rec.channels, 2u);
        EXPECT_EQ(rec.reserved, 0u);
        for (int i = 0; i < HIST_BINS; ++i) {
            const auto it = c.histogram.find(i);
            EXPECT_EQ(rec.histogram[i], it == c.histogram.end() ? 0u : it->second) << "bin " << i;
        }
    }
}

TEST(Statistics, HelpersAtTheirLimits)
{
    uint32_t counts[HIST_BINS] = {};
    counts[3] = 600;
    counts[4] = 1;
    uint32_t out[HIST_BINS];
    // Garbage in the output and a sum that starts at 7 show that the helper overwrites both:
    // out[99] must become 0 and the sum must not be added to.
    std::memset(out, 0xAB, sizeof(out));
    uint32_t sum = 7;
    NormaliseHistogram(counts, out, 50, 601, sum);
    EXPECT_EQ(out[3], 255u);
    EXPECT_EQ(out[4], 0u);  // 0.425 + 0.5 rounds down
    EXPECT_EQ(sum, 255u);
    EXPECT_EQ(out[99], 0u);

    // Half of 0 or 1 blocks is 0: reached at bin 0 whatever the counts. Counts that never
    // reach half run out at 100.
    uint32_t quiet[HIST_BINS] = {};
    quiet[80] = 1;
    EXPECT_EQ(FindHalfCountBin(quiet, 0), 0);
    EXPECT_EQ(FindHalfCountBin(quiet, 1), 0);
    EXPECT_EQ(FindHalfCountBin(quiet, 2), 80);
    EXPECT_EQ(FindHalfCountBin(quiet, 4), 100);

    double p[HIST_BINS] = {};
    p[10] = 0.5;
    p[20] = 0.5;
    EXPECT_EQ(FindMedianBin(p, 1.0), 10);  // landing exactly on half counts as reached
    // Half of 2.5 is 1.25, more than the shares add up to, so the search runs off the end and
    // returns the bin count.
    EXPECT_EQ(FindMedianBin(p, 2.5), 100);
    // The median is bin 10, so only bin 20 adds to the spread: 0.5 x 10.
    EXPECT_DOUBLE_EQ(ComputeSpread(p), 5.0);
    EXPECT_DOUBLE_EQ(ComputeWeightedLevel(p), -(10.0 + 20.0 * std::pow(0.85, 10)) / (1.0 + std::pow(0.85, 10)));

    const uint32_t values[HIST_BINS] = {255, 170};
    // Left uninitialised on purpose: probs[2] is 0 only if empty bins are written as well.
    double probs[HIST_BINS];
    ComputeProbabilities(probs, values, 425);
    EXPECT_DOUBLE_EQ(probs[0], 0.6);
    EXPECT_DOUBLE_EQ(probs[1], 0.4);
    EXPECT_EQ(probs[2], 0.0);
}

TEST(ValidateProfile, ChecksEveryBoundedField)
{
    // The spread, level and peak sit exactly on their limits, so a case can cross one by a single
    // step. The assertion below comes first because a base record that was already refused would
    // make the false cases pass for the wrong reason.
    LevelProfile good{};
    good.version = 1;
    good.sampleRate = 44100;
    good.channels = 2;
    good.spread = 20000;
    good.weightedLevel = -20000;
    good.peak = 32767;
    ASSERT_TRUE(ValidateProfile(good));

    struct Case {
        const char* name;
        void (*change)(LevelProfile&);
        bool valid;
    } const cases[] = {
        {"mono", [](LevelProfile& r) { r.channels = 1; }, true},
        {"no channels", [](LevelProfile& r) { r.channels = 0; }, false},
        {"three channels", [](LevelProfile& r) { r.channels = 3; }, false},
        {"spread too wide", [](LevelProfile& r) { r.spread = 20001; }, false},
        {"spread negative as unsigned", [](LevelProfile& r) { r.spread = static_cast<uint32_t>(-1); }, false},
        {"level above 0", [](LevelProfile& r) { r.weightedLevel = 1; }, false},
        {"level 0", [](LevelProfile& r) { r.weightedLevel = 0; }, true},
        {"level too low", [](LevelProfile& r) { r.weightedLevel = -20001; }, false},
        {"peak too high", [](LevelProfile& r) { r.peak = 32768; }, false},
        {"negative peak has no bound", [](LevelProfile& r) { r.peak = -5; }, true},
        {"rate 7999", [](LevelProfile& r) { r.sampleRate = 7999; }, false},
        {"rate 8000", [](LevelProfile& r) { r.sampleRate = 8000; }, true},
        {"rate 48001", [](LevelProfile& r) { r.sampleRate = 48001; }, false},
        {"version 0", [](LevelProfile& r) { r.version = 0; }, false},
        {"version 2", [](LevelProfile& r) { r.version = 2; }, false},
    };
    for (const Case& c : cases) {
        // A new copy for each case, so one change cannot carry over into the next.
        LevelProfile r = good;
        c.change(r);
        EXPECT_EQ(ValidateProfile(r), c.valid) << c.name;
    }
}

// Fills the buffer with 0xAA first, so a byte that CopyProfile leaves out differs from the zeros
// of an empty record. The check is an EXPECT because ASSERT macros need a function that returns
// void.
std::vector<uint8_t> Copy(PreAnalyser& e)
{
    std::vector<uint8_t> bytes(sizeof(LevelProfile), 0xAA);
    EXPECT_EQ(e.CopyProfile(bytes.data(), static_cast<uint32_t>(bytes.size())), PA_OK);
    return bytes;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    // Bytes promote to int, so only the top one needs the cast: a value of 0x80 or more shifted by
    // 24 would not fit a signed int. The caller keeps at + 3 inside the vector.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(Finish, BuildsTheStoredRecordOnce)
{
    SeededRandom random(5);
    PreAnalyser e(SeededRandom::Next, &random);
    EXPECT_EQ(Copy(e), std::vector<uint8_t>(sizeof(LevelProfile), 0));  // never configured
    EXPECT_EQ(e.Finish(), PA_E_STATE);

    ASSERT_EQ(e.Configure(44100, 2, 16, 30), PA_OK);
    for (int s = 0; s < 30; ++s) {
        // The start frame advances by a second each time, so the sine goes on where the last
        // buffer ended. Each buffer holds 43 whole blocks of 1024 frames; the 68 frames left over
        // are dropped.
        const auto second = Sine16(44100, 2, int64_t{s} * 44100, 44100, 1000.0, 32767.0);
        ASSERT_EQ(e.Feed(second.data(), static_cast<int32_t>(second.size())), PA_OK);
    }
    EXPECT_EQ(Copy(e)[0], 0);  // nothing is built before Finish
    ASSERT_EQ(e.Finish(), PA_OK);

    const auto bytes = Copy(e);
    EXPECT_EQ(Le32(bytes, 0), 1u);       // version
    EXPECT_EQ(Le32(bytes, 4), 1u);       // valid
    EXPECT_EQ(Le32(bytes, 8), 44100u);   // sampleRate
    EXPECT_EQ(Le32(bytes, 12), 2u);      // channels
    EXPECT_EQ(Le32(bytes, 16), 0u);      // spread
    EXPECT_EQ(Le32(bytes, 20), 32766u);  // peak: 32767/32768 of full scale, truncated
    // The RMS of a full-scale sine lies 3.01 dB below full scale, which puts the blocks in bin 3.
    EXPECT_EQ(static_cast<int32_t>(Le32(bytes, 24)), -300);
    EXPECT_EQ(Le32(bytes, 28), 255u);  // histogramSum
    EXPECT_EQ(Le32(bytes, 32), 0u);    // reserved
    // At most 500 blocks are counted, so even one stray block in another kept bin would round up
    // to 1 and show here.
    for (int i = 0; i < HIST_BINS; ++i)
        EXPECT_EQ(Le32(bytes, 36 + 4 * i), i == 3 ? 255u : 0u) << "bin " << i;

    // The run is over: the record stays as it was built.
    const auto tone = Sine16(44100, 2, 0, 4 * BLOCK_FRAMES, 100.0, 100.0);
    EXPECT_EQ(e.Finish(), PA_E_STATE);
    EXPECT_EQ(e.Feed(tone.data(), static_cast<int32_t>(tone.size())), PA_E_STATE);
    EXPECT_EQ(e.Finish(), PA_E_STATE);
    EXPECT_EQ(Copy(e), bytes);
}

TEST(Finish, RecordsAnUntestedFormatAsInvalid)
{
    PreAnalyser e;
    ASSERT_EQ(e.Configure(96000, 1, 8, 20), PA_OK);
    // 128 is the zero level of unsigned 8-bit samples, and a mono frame is one byte, so this is 40
    // blocks of silence.
    const std::vector<uint8_t> quiet(40 * BLOCK_FRAMES, 128);
    ASSERT_EQ(e.Feed(quiet.data(), static_cast<int32_t>(quiet.size())), PA_OK);
    ASSERT_EQ(e.Finish(), PA_OK);
    LevelProfile p{};
    ASSERT_EQ(e.CopyProfile(&p, sizeof(p)), PA_OK);
    EXPECT_EQ(p.version, 1);
    // An unsupported rate makes neither Configure nor Finish fail. The statistics are filled in as
    // usual and only this flag tells the reader.
    EXPECT_EQ(p.valid, 0);
    EXPECT_EQ(p.sampleRate, 96000u);
    EXPECT_EQ(p.histogram[99], 255u);
    EXPECT_EQ(p.weightedLevel, -9900);
}

TEST(CopyProfile, NeverCopiesMoreThanTheRecord)
{
    PreAnalyserState e;
    ASSERT_EQ(e.Configure(8000, 1, 16, 10), PA_OK);
    // Finishing without a single Feed is allowed and gives a record with version 1 and valid 1,
    // which the bytes below rely on.
    ASSERT_EQ(e.Finish(), PA_OK);

    std::vector<uint8_t> big(1000, 0xAA);
    EXPECT_EQ(e.CopyProfile(big.data(), static_cast<uint32_t>(big.size())), PA_OK);
    EXPECT_EQ(std::memcmp(big.data(), &e.profile, sizeof(LevelProfile)), 0);
    // The 564 bytes behind the 436-byte record must keep their fill.
    EXPECT_EQ(std::count(big.begin() + sizeof(LevelProfile), big.end(), 0xAA), 1000 - 436);

    std::vector<uint8_t> small(16, 0xAA);
    // A short length cuts the record mid-field: four bytes of version and two of valid, with the
    // seventh byte left alone.
    EXPECT_EQ(e.CopyProfile(small.data(), 6), PA_OK);
    EXPECT_EQ(Le32(small, 0), 1u);
    EXPECT_EQ(small[4], 1);  // valid, first byte
    EXPECT_EQ(small[5], 0);
    EXPECT_EQ(small[6], 0xAA);
    EXPECT_EQ(e.CopyProfile(nullptr, 0), PA_OK);
    std::vector<uint8_t> again(1000, 0xAA);
    EXPECT_EQ(e.CopyProfile(again.data(), 0xFFFFFFFFu), PA_OK);  // clamped, so no over-read under ASan
    EXPECT_EQ(again, big);
}

}  // namespace
