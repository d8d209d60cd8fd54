// Level analysis engine: block sampling, conversion, measurement and statistics.
// Everything is plain double arithmetic on fixed arrays; nothing is allocated during a run.
#include "PreAnalyser.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "detail/PreAnalyserState.h"

namespace {

constexpr double kInv128 = 0.0078125;            // 1/128
constexpr double kInv32768 = 0.000030517578125;  // 2^-15
constexpr double kNyquistGainDb = 6.020599913;   // 20 log10 2, the filter's loss at half the rate
constexpr double kMsFloor = 3e-11;               // silence: -99.21 dB, bin 99

// Masking keeps rand() uniform over 0..32767 only when RAND_MAX + 1 is a power of two
// (glibc: 2^31, msvcrt: 2^15).
static_assert(RAND_MAX >= 0x7FFF &&
                  ((static_cast<unsigned long long>(RAND_MAX) + 1) & static_cast<unsigned long long>(RAND_MAX)) == 0,
              "RAND_MAX + 1 must be a power of two of at least 2^15");

int32_t DefaultRandom() { return std::rand() & 0x7FFF; }

}  // namespace

// The classic ANSI C example generator: x = x * 1103515245 + 12345 (mod 2^32), bits 16..30 out.
int32_t SeededRandom::Next(void* self)
{
    SeededRandom* r = static_cast<SeededRandom*>(self);
    r->state = r->state * 1103515245u + 12345u;
    return static_cast<int32_t>((r->state >> 16) & 0x7FFFu);
}

// ---- The public face: every operation forwards to the state built inside the object --------

PreAnalyser::PreAnalyser() : PreAnalyser(nullptr, nullptr) {}

PreAnalyser::PreAnalyser(RandomSource source, void* context) : state(new (storage) PreAnalyserState(source, context))
{
    static_assert(sizeof(PreAnalyserState) <= STATE_BYTES, "the run's state fits the engine");
    static_assert(alignof(PreAnalyserState) <= 8, "the storage's alignment suits the run's state");
}

PreAnalyser::~PreAnalyser() { state->~PreAnalyserState(); }

int32_t PreAnalyser::Configure(int32_t sampleRate, int32_t channels, int32_t bitsPerSample, int32_t duration)
{
    return state->Configure(sampleRate, channels, bitsPerSample, duration);
}

int32_t PreAnalyser::Feed(const uint8_t* data, int32_t length) { return state->Feed(data, length); }

int32_t PreAnalyser::FeedSparse(int32_t length, BlockSource source, void* context)
{
    return state->FeedSparse(length, source, context);
}

int32_t PreAnalyser::Finish() { return state->Finish(); }

int32_t PreAnalyser::CopyProfile(void* dest, uint32_t length) { return state->CopyProfile(dest, length); }

uint32_t PreAnalyser::CountedBlocks() const { return state->filtState.countedBlocks; }

void PreAnalyser::SetBlockHook(BlockHook hook, void* context)
{
    state->blockHook = hook;
    state->blockContext = context;
}

// ---- The run ------------------------------------------------------------------------------

PreAnalyserState::PreAnalyserState(RandomSource source, void* context)
    : active(0), randomSource(source), randomContext(context), blockHook(nullptr), blockContext(nullptr)
{
    chanBufPtr[0] = chanBuf[0];
    chanBufPtr[1] = chanBuf[1];
    std::memset(&profile, 0, sizeof(profile));
}

int32_t PreAnalyserState::Configure(int32_t sampleRate, int32_t channels, int32_t bitsPerSample, int32_t duration)
{
    if (duration < 1 || (bitsPerSample != 8 && bitsPerSample != 16) || channels < 1 || channels > 2 || sampleRate < 1)
        return PA_E_ARG;
    // In 64 bits so that long recordings at high rates do not wrap; only a block count that
    // itself overflows is refused.
    const int64_t blocks = static_cast<int64_t>(sampleRate) * duration / BLOCK_FRAMES;
    if (blocks > std::numeric_limits<int32_t>::max())
        return PA_E_ARG;

    std::memset(&profile, 0, sizeof(profile));
    profile.sampleRate = static_cast<uint32_t>(sampleRate);
    profile.channels = static_cast<uint32_t>(channels);
    InitFiltParams(sampleRate);
    filtState = FiltState{};
    std::memset(dBHist, 0, sizeof(dBHist));
    format.channels = static_cast<int16_t>(channels);
    format.bitsPerSample = static_cast<int16_t>(bitsPerSample);
    format.bytesPerSample = static_cast<int16_t>((bitsPerSample + 7) / 8);
    blockCounter = nextBlock = blocksTaken = 0;
    active = 1;
    totalBlocks = static_cast<int32_t>(blocks);
    return PA_OK;
}

// One buffer's whole blocks: the counter jumps from chosen block to chosen block, so a buffer
// costs the same however many unchosen blocks it holds, and their bytes are never read.
int32_t PreAnalyserState::Walk(int32_t length, const uint8_t* data, BlockSource source, void* context)
{
    if (blocksTaken >= MAX_BLOCKS)
        return PA_OK;

    // Frames of 1, 2 or 4 bytes: a shift, not a division, on a path every buffer takes. A
    // negative length stays negative, so it is short as well.
    const int32_t frameShift = (format.bytesPerSample >> 1) + (format.channels >> 1);
    const int32_t frames = length >> frameShift;
    if (frames < BLOCK_FRAMES)
        return PA_E_SHORT;
    static_assert(BLOCK_FRAMES == 1 << 10, "a block is 2^10 frames");
    const int32_t blocks = frames >> 10;

    // Most buffers of a long track hold no chosen block. One behind the counter is never
    // reached again.
    const int64_t ahead = static_cast<int64_t>(nextBlock) - blockCounter;
    if (ahead < 0 || ahead >= blocks) {
        blockCounter += blocks;
        return PA_OK;
    }
    return TakeBlocks(blocks, BLOCK_FRAMES << frameShift, data, source, context);
}

int32_t PreAnalyserState::Feed(const uint8_t* data, int32_t length)
{
    if (!active)
        return PA_E_STATE;
    if (data == nullptr || length == 0)
        return PA_E_ARG;
    return Walk(length, data, nullptr, nullptr);
}

int32_t PreAnalyserState::FeedSparse(int32_t length, BlockSource source, void* context)
{
    if (!active)
        return PA_E_STATE;
    if (source == nullptr || length == 0)
        return PA_E_ARG;
    return Walk(length, nullptr, source, context);
}

int32_t PreAnalyserState::TakeBlocks(int32_t blocks, int32_t blockBytes, const uint8_t* data, BlockSource source,
                                     void* context)
{
    int32_t at = 0;  // the buffer's block at blockCounter
    for (;;) {
        const int64_t ahead = static_cast<int64_t>(nextBlock) - blockCounter;
        if (ahead < 0 || ahead >= blocks - at) {
            blockCounter += blocks - at;
            return PA_OK;
        }
        at += static_cast<int32_t>(ahead);
        blockCounter = nextBlock;
        const uint8_t* block =
            data != nullptr ? data + static_cast<std::ptrdiff_t>(at) * blockBytes : source(context, at);
        if (block == nullptr)
            return PA_E_ARG;
        ConvertBlock(format, chanBufPtr[0], chanBufPtr[1], block, static_cast<uint32_t>(blockBytes));
        filtParams.blockFrames = BLOCK_FRAMES;
        MeasureBlock(chanBufPtr, profile, filtParams, dBHist, filtState);
        if (blockHook != nullptr)
            blockHook(blockContext, chanBufPtr, format.channels, BLOCK_FRAMES);
        if (!PickNextBlock(totalBlocks, MAX_BLOCKS, blocksTaken, nextBlock))
            return PA_OK;  // the counter stays on this block; the rest of the buffer is not looked at
        ++blockCounter;
        ++at;
    }
}

int32_t PreAnalyserState::Finish()
{
    if (!active)
        return PA_E_STATE;
    BuildProfile(dBHist, profile, filtParams, filtState);
    active = 0;
    return PA_OK;
}

int32_t PreAnalyserState::CopyProfile(void* dest, uint32_t length)
{
    // Never read past the record, whatever length the caller names.
    const uint32_t n = length < sizeof(profile) ? length : static_cast<uint32_t>(sizeof(profile));
    if (dest != nullptr && n != 0)
        std::memcpy(dest, &profile, n);
    return PA_OK;
}

void PreAnalyserState::InitFiltParams(int32_t sampleRate)
{
    GetFiltCoefs(sampleRate, filtParams.numCoef, filtParams.denCoef);
    filtParams.tailBins = 50;  // the profile keeps the half-count bin and the 49 quieter ones after it
    filtParams.blockFrames = BLOCK_FRAMES;
}

int32_t PreAnalyserState::PickNextBlock(int32_t total, int32_t max, int32_t& taken, int32_t& next)
{
    taken += 1;
    if (taken >= max)
        return 0;
    double stride = static_cast<double>(total) / static_cast<double>(max);
    if (stride < 1.0)
        stride = 1.0;
    // Masked so a test source out of contract cannot push pos beyond the int32 range.
    const int32_t r = (randomSource ? randomSource(randomContext) : DefaultRandom()) & 0x7FFF;
    int32_t pos = static_cast<int32_t>(std::floor(taken * stride + r * stride * kInv32768));
    if (pos <= next)
        pos = next + 1;
    if (pos > total - 1) {
        next = total - 1;
        return 0;
    }
    next = pos;
    return 1;
}

// ---- Conversion and measurement -----------------------------------------------------------

void GetFiltCoefs(int32_t sampleRate, double& numCoef, double& denCoef)
{
    // One row of the coefficient table a line.
    // clang-format off
    switch (sampleRate) {
    case 8000: numCoef = 0.927; denCoef = -0.8541; break;
    case 11025: numCoef = 0.946; denCoef = -0.8921; break;
    case 12000: numCoef = 0.9502; denCoef = -0.9004; break;
    case 16000: numCoef = 0.9622; denCoef = -0.9244; break;
    case 22050: numCoef = 0.9723; denCoef = -0.9446; break;
    case 24000: numCoef = 0.9745; denCoef = -0.949; break;
    case 44100: numCoef = 0.986; denCoef = -0.9719; break;
    case 48000: numCoef = 0.9871; denCoef = -0.9742; break;
    default: numCoef = 0.9807; denCoef = -0.9615; break;  // the 32000 Hz pair
    }
    // clang-format on
}

namespace {

template <int Bits>
inline double SampleAt(const uint8_t* p)
{
    if constexpr (Bits == 8)
        return (static_cast<int32_t>(p[0]) - 128) * kInv128;
    else
        return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))) * kInv32768;
}

// One loop per buffer and format, with nothing decided per frame.
template <int Bits, int Channels>
void ConvertFrames(const uint8_t* data, uint32_t frames, double* buf0, double* buf1)
{
    constexpr uint32_t sampleBytes = Bits / 8;
    constexpr uint32_t frameBytes = sampleBytes * Channels;
    if (buf0)
        for (uint32_t i = 0; i < frames; ++i)
            buf0[i] = SampleAt<Bits>(data + i * frameBytes);
    // A mono block fills both buffers alike.
    const uint8_t* second = Channels == 2 ? data + sampleBytes : data;
    if (buf1)
        for (uint32_t i = 0; i < frames; ++i)
            buf1[i] = SampleAt<Bits>(second + i * frameBytes);
}

}  // namespace

int32_t ConvertBlock(const PcmFormat& format, double* buf0, double* buf1, const uint8_t* data, uint32_t byteCount)
{
    if (data == nullptr || byteCount == 0)
        return PA_E_SHORT;
    const bool eightBit = format.bitsPerSample == 8;
    if ((!eightBit && format.bitsPerSample != 16) || (format.channels != 1 && format.channels != 2))
        return PA_OK;  // no such stream is configured; convert nothing
    const uint32_t frameBytes = static_cast<uint32_t>((eightBit ? 1 : 2) * format.channels);
    uint32_t frames = byteCount / frameBytes;
    if (frames > static_cast<uint32_t>(BLOCK_FRAMES))
        frames = BLOCK_FRAMES;

    if (eightBit) {
        if (format.channels == 1)
            ConvertFrames<8, 1>(data, frames, buf0, buf1);
        else
            ConvertFrames<8, 2>(data, frames, buf0, buf1);
    } else {
        if (format.channels == 1)
            ConvertFrames<16, 1>(data, frames, buf0, buf1);
        else
            ConvertFrames<16, 2>(data, frames, buf0, buf1);
    }
    return PA_OK;
}

namespace {

// One step of a channel's high-pass: the next output from the last one.
inline double Filter(double a, double b, double x, double& prevIn, double FiltOutput)
{
    FiltOutput = -a * prevIn * 0.5 + x * a * 0.5 - FiltOutput * b;
    prevIn = x;
    assert(FiltOutput > LFRACT_MIN);
    assert(FiltOutput <= LFRACT_MAX);
    return FiltOutput;
}

inline double Larger(double m, double x) { return x > m ? x : m; }

}  // namespace

double FilterBlock(double* const chanBufPtr[2], uint32_t channels, const FiltParams& params, FiltState& state,
                   double& blockPeak)
{
    const double a = params.numCoef;
    const double b = params.denCoef;
    const int32_t frames = params.blockFrames;
    blockPeak = 0.0;
    double sum = 0.0;

    if (channels == 2 && frames >= 0 && frames <= BLOCK_FRAMES) {
        // Both recursions in one loop, so that each runs in the other's latency. The sum still
        // takes channel 0's squares, then channel 1's, each in frame order: channel 1's wait in
        // squares1 until channel 0 is complete. A longer block (only tests measure one) takes
        // the path below, which gives the same sum.
        double squares1[BLOCK_FRAMES];
        const double* x0 = chanBufPtr[0];
        const double* x1 = chanBufPtr[1];
        double prev0 = state.prevInput[0], prev1 = state.prevInput[1];
        double y0 = state.prevOutput[0], y1 = state.prevOutput[1];
        for (int32_t j = 0; j < frames; ++j) {
            // The peak is a maximum: the order it sees the samples in does not matter.
            blockPeak = Larger(Larger(blockPeak, std::fabs(x0[j])), std::fabs(x1[j]));
            y0 = Filter(a, b, x0[j], prev0, y0);
            y1 = Filter(a, b, x1[j], prev1, y1);
            sum = sum + y0 * y0;
            squares1[j] = y1 * y1;
        }
        for (int32_t j = 0; j < frames; ++j)
            sum = sum + squares1[j];
        state.prevInput[0] = prev0;
        state.prevInput[1] = prev1;
        state.prevOutput[0] = y0;
        state.prevOutput[1] = y1;
    } else {
        for (uint32_t c = 0; c < channels; ++c) {
            const double* x = chanBufPtr[c];
            double prevIn = state.prevInput[c];
            double FiltOutput = state.prevOutput[c];
            for (int32_t j = 0; j < frames; ++j) {
                blockPeak = Larger(blockPeak, std::fabs(x[j]));
                FiltOutput = Filter(a, b, x[j], prevIn, FiltOutput);
                sum = sum + FiltOutput * FiltOutput;
            }
            state.prevInput[c] = prevIn;
            state.prevOutput[c] = FiltOutput;
        }
    }
    return sum;
}

void MeasureBlock(double* const chanBufPtr[2], const LevelProfile& profile, const FiltParams& params,
                  uint32_t dBHist[HIST_BINS], FiltState& state)
{
    const uint32_t channels = profile.channels;
    double blockPeak = 0.0;
    const double sum = FilterBlock(chanBufPtr, channels, params, state, blockPeak);
    const double ms = sum / static_cast<double>(channels * static_cast<uint32_t>(params.blockFrames));
    int32_t dBBin = LevelBin(BlockLevel(ms));
    assert(dBBin >= 0);
    if (dBBin < 0)
        dBBin = HIST_BINS;  // louder than the scale allows: not counted
    if (dBBin < HIST_BINS) {
        dBHist[dBBin] += 1;
        state.countedBlocks += 1;
    }
    if (blockPeak > state.peakSample)
        state.peakSample = blockPeak;
}

double BlockLevel(double ms)
{
    if (!(ms >= kMsFloor))
        ms = kMsFloor;
    return 10.0 * Log10Portable(ms) + kNyquistGainDb;
}

int32_t LevelBin(double level) { return static_cast<int32_t>(-std::ceil(level - 0.5)); }

double Log10Portable(double x)
{
    // x = m * 2^e with m in [sqrt(1/2), sqrt(2)); ln m = 2 atanh(s), s = (m - 1) / (m + 1),
    // |s| < 0.172, so twelve odd terms reach full double precision.
    int e = 0;
    double m = std::frexp(x, &e);
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        e -= 1;
    }
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double series = 1.0 / 25.0;
    for (int k = 11; k >= 0; --k)
        series = 1.0 / (2 * k + 1) + s2 * series;
    const double lnM = 2.0 * s * series;
    constexpr double kLn2 = 0.69314718055994530942;
    constexpr double kLog10E = 0.43429448190325182765;
    return (e * kLn2 + lnM) * kLog10E;
}

// ---- Statistics ---------------------------------------------------------------------------

int32_t RoundHalfUp(double x) { return static_cast<int32_t>(std::floor(x + 0.5)); }

void BuildProfile(const uint32_t dBHist[HIST_BINS], LevelProfile& profile, const FiltParams& params,
                  const FiltState& state)
{
    profile.version = 1;
    profile.peak = static_cast<int32_t>(state.peakSample * 32767.0);  // truncated, not rounded
    uint32_t sum = 0;
    NormaliseHistogram(dBHist, profile.histogram, params.tailBins, state.countedBlocks, sum);
    profile.histogramSum = sum;
    if (sum != 0) {
        double p[HIST_BINS];
        ComputeProbabilities(p, profile.histogram, sum);
        profile.spread = static_cast<uint32_t>(RoundHalfUp(ComputeSpread(p) * 100.0));
        profile.weightedLevel = RoundHalfUp(ComputeWeightedLevel(p) * 100.0);
    } else {
        // An empty distribution has no probabilities.
        profile.spread = 0;
        profile.weightedLevel = 0;
    }
    profile.valid = ValidateProfile(profile) ? 1 : 0;
}

int32_t FindHalfCountBin(const uint32_t counts[HIST_BINS], uint32_t n)
{
    const uint32_t half = n / 2;
    uint32_t total = 0;
    for (int32_t i = 0; i < HIST_BINS; ++i) {
        total += counts[i];
        if (total >= half)
            return i;
    }
    return HIST_BINS;
}

void NormaliseHistogram(const uint32_t counts[HIST_BINS], uint32_t out[HIST_BINS], int32_t tailBins, uint32_t n,
                        uint32_t& sum)
{
    int32_t bound = FindHalfCountBin(counts, n) + tailBins;
    if (bound > HIST_BINS)
        bound = HIST_BINS;
    if (bound < 0)
        bound = 0;

    uint32_t max = 0;
    for (int32_t i = 0; i < bound; ++i)
        if (counts[i] > max)
            max = counts[i];
    const double scale = max != 0 ? 255.0 / max : 1.0;

    sum = 0;
    for (int32_t i = 0; i < bound; ++i) {
        out[i] = static_cast<uint32_t>(RoundHalfUp(counts[i] * scale));
        sum += out[i];
    }
    for (int32_t i = bound; i < HIST_BINS; ++i)
        out[i] = 0;
}

void ComputeProbabilities(double out[HIST_BINS], const uint32_t values[HIST_BINS], uint32_t sum)
{
    // No probabilities exist for an empty histogram; leave them all zero rather than divide.
    const double r = sum != 0 ? 1.0 / sum : 0.0;
    for (int32_t i = 0; i < HIST_BINS; ++i)
        out[i] = values[i] * r;
}

int32_t FindMedianBin(const double p[HIST_BINS], double total)
{
    const double half = total * 0.5;
    double running = 0.0;
    for (int32_t i = 0; i < HIST_BINS; ++i) {
        running += p[i];
        if (running >= half)
            return i;
    }
    return HIST_BINS;
}

double ComputeSpread(const double p[HIST_BINS])
{
    const int32_t m = FindMedianBin(p, 1.0);
    double spread = 0.0;
    for (int32_t i = 0; i < HIST_BINS; ++i)
        spread += std::fabs(static_cast<double>(i - m)) * p[i];
    return spread;
}

double ComputeWeightedLevel(const double p[HIST_BINS])
{
    // 0.85^i by repeated multiplication: libm pow differs by an ulp between C runtimes.
    double power = 1.0;
    double a = 0.0;
    double b = 0.0;
    for (int32_t i = 0; i < HIST_BINS; ++i) {
        const double w = power * p[i];
        a += w;
        b += -i * w;
        power *= 0.85;
    }
    return b / a;
}

bool ValidateProfile(const LevelProfile& record)
{
    return record.channels >= 1 && record.channels <= 2 && record.spread <= 20000 && record.weightedLevel <= 0 &&
           record.weightedLevel >= -20000 && record.peak <= 32767 && record.sampleRate >= 8000 &&
           record.sampleRate <= 48000 && record.version == 1;
}
