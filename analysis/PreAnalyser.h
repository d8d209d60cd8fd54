// Level analysis engine: samples up to MAX_BLOCKS blocks of a PCM stream, measures each
// into a 100-bin level histogram with peak, and condenses that into a LevelProfile.
// Portable C++17; no platform headers. One engine serves one run; calls must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    PA_OK = 0,
    PA_E_ARG = 5,     // an argument out of range
    PA_E_SHORT = 11,  // a buffer that holds less than one whole block
    PA_E_STATE = 13,  // no run is active
};

constexpr int32_t BLOCK_FRAMES = 1024;
constexpr int32_t MAX_BLOCKS = 500;
constexpr int32_t HIST_BINS = 100;

// The stored "Levelgram" record: 436 bytes, little-endian 32-bit fields, no padding.
struct LevelProfile {
    int32_t version;        // 1 once built, 0 on a record no profile was built on
    int32_t valid;          // 1 when the built record passed validation
    uint32_t sampleRate;    // Hz, as configured
    uint32_t channels;      // 1 or 2, as configured
    uint32_t spread;        // hundredths of a dB
    int32_t peak;           // 0..32767
    int32_t weightedLevel;  // hundredths of a dB, -9900..0
    uint32_t histogramSum;  // sum of histogram
    uint32_t reserved;      // always 0
    uint32_t histogram[HIST_BINS];
};

static_assert(sizeof(LevelProfile) == 436, "LevelProfile is a 436-byte stored record");
static_assert(offsetof(LevelProfile, version) == 0, "LevelProfile layout");
static_assert(offsetof(LevelProfile, valid) == 4, "LevelProfile layout");
static_assert(offsetof(LevelProfile, sampleRate) == 8, "LevelProfile layout");
static_assert(offsetof(LevelProfile, channels) == 12, "LevelProfile layout");
static_assert(offsetof(LevelProfile, spread) == 16, "LevelProfile layout");
static_assert(offsetof(LevelProfile, peak) == 20, "LevelProfile layout");
static_assert(offsetof(LevelProfile, weightedLevel) == 24, "LevelProfile layout");
static_assert(offsetof(LevelProfile, histogramSum) == 28, "LevelProfile layout");
static_assert(offsetof(LevelProfile, reserved) == 32, "LevelProfile layout");
static_assert(offsetof(LevelProfile, histogram) == 36, "LevelProfile layout");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "LevelProfile is stored little-endian; this engine copies it as it lies in memory"
#endif

// Pseudo-random source for the block sampler: integers uniform over 0..32767.
// The default is the C library's rand(), which the engine never seeds.
using RandomSource = int32_t (*)(void* context);

// Where Feed gets a chosen block's bytes when the caller has not filled the whole buffer:
// asked for block `block` of the buffer (0 = its first whole block) just before that block is
// read, it returns the block's bytes, or null when it cannot supply them.
using BlockSource = const uint8_t* (*)(void* context, int32_t block);

// Handed each block the engine measures, just after measuring it: its converted samples, channel
// 0 in channels[0] (a mono block fills both buffers alike), for a measure kept beside the profile.
using BlockHook = void (*)(void* context, const double* const channels[2], int32_t channelCount, int32_t frames);

// A seedable source for deterministic runs (tests, orlo-level --seed).
struct SeededRandom {
    uint32_t state;
    explicit SeededRandom(uint32_t seed) : state(seed) {}
    static int32_t Next(void* self);
};

// The run's state and the operations on it (detail/PreAnalyserState.h): the engine's own
// business, not its callers'.
struct PreAnalyserState;

class PreAnalyser {
public:
    PreAnalyser();
    PreAnalyser(RandomSource source, void* context);
    // Virtual, so that an engine of a derived class deleted through a plain PreAnalyser pointer
    // (the filter holds one) is destroyed in full. Nothing else is virtual: every call into the
    // engine stays a direct one.
    virtual ~PreAnalyser();
    // The state points into the object itself: a copy would point into the original.
    PreAnalyser(const PreAnalyser&) = delete;
    PreAnalyser& operator=(const PreAnalyser&) = delete;

    // Opens a run: the rate in Hz, 1 or 2 channels, 8 or 16 bits, the track's length in whole
    // seconds. PA_E_ARG for anything out of range, and the engine stays as it was.
    int32_t Configure(int32_t sampleRate, int32_t channels, int32_t bitsPerSample, int32_t duration);
    // One media sample's PCM bytes, frames interleaved. PA_E_STATE with no run open, PA_E_ARG for
    // no bytes, PA_E_SHORT for less than one whole block; bytes after the last whole block are
    // dropped.
    int32_t Feed(const uint8_t* data, int32_t length);
    // Feed a buffer of `length` bytes of which only the blocks the sampler chooses are fetched,
    // from `source`, in order: the same run as Feed given the whole buffer. A null fetch ends the
    // call with PA_E_ARG at that block; the blocks before it stay analysed.
    int32_t FeedSparse(int32_t length, BlockSource source, void* context);
    // Builds the profile and closes the run; PA_E_STATE, the record unchanged, with no run open.
    int32_t Finish();
    // Copies the record's first `length` bytes (436 at most) in any state; always PA_OK.
    int32_t CopyProfile(void* dest, uint32_t length);
    // Blocks counted into the histogram in this run: 0 when nothing was measured.
    uint32_t CountedBlocks() const;
    // Hands every block measured from now on, in every run, to `hook` (null: to none). The
    // profile is the same with a hook or without.
    void SetBlockHook(BlockHook hook, void* context);

private:
    // The state lives inside the engine object, so that an engine is one allocation that cannot
    // half fail and nothing is allocated during a run. Room for two channel buffers of one block
    // of doubles and a kibibyte for the format, filter, counters, histogram and profile;
    // PreAnalyser.cpp checks at compile time that the state fits.
    static constexpr size_t STATE_BYTES = 2 * BLOCK_FRAMES * sizeof(double) + 1024;
    alignas(8) unsigned char storage[STATE_BYTES];
    PreAnalyserState* const state;
};

// The weighted level in dB of a level distribution given as 100 probabilities (bin i at -i dB),
// as a profile's weightedLevel is made: the loud bins weigh most. Also for a distribution the
// caller pools from several profiles, such as an album's.
double ComputeWeightedLevel(const double p[HIST_BINS]);
