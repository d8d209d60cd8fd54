// Cost of one full analysis run against the length of the stream, beside two floors of its own
// arithmetic over 500 blocks (a scalar copy of the engine's loop and a vectorised pass) and
// references over the same buffers: a plain pass over every sample (scalar and vectorised
// integer) and libebur128's integrated loudness. The cases run in rounds, each case once a
// round, and the summary gives the least and the median of the rounds.
//
// Every stream is stereo 44100 Hz 16-bit, fed in one-second buffers: one second of audio is
// made once and fed again and again, so a 10-hour stream needs no 6 GB buffer.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "PreAnalyser.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr int32_t kChannels = 2;
constexpr int64_t kDurations[] = {30, 3600, 36000};

// One second of a music-like signal: a few partials under a slow swell, with some noise.
const std::vector<int16_t>& OneSecond()
{
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> v(static_cast<size_t>(kRate) * kChannels);
        uint32_t noise = 12345;
        for (int32_t i = 0; i < kRate; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double swell = 0.6 + 0.4 * std::sin(2.0 * 3.141592653589793 * 0.5 * t);
            for (int32_t c = 0; c < kChannels; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const double partials = 0.5 * std::sin(2.0 * 3.141592653589793 * (220.0 + 2.0 * c) * t) +
                                        0.2 * std::sin(2.0 * 3.141592653589793 * 1375.0 * t) +
                                        0.1 * std::sin(2.0 * 3.141592653589793 * 4400.0 * t);
                const double n = (static_cast<int32_t>(noise >> 16) - 32768) / 32768.0;
                v[static_cast<size_t>(i) * kChannels + c] =
                    static_cast<int16_t>(std::lround(9000.0 * swell * (partials + 0.05 * n)));
            }
        }
        return v;
    }();
    return pcm;
}

const uint8_t* Bytes() { return reinterpret_cast<const uint8_t*>(OneSecond().data()); }
int32_t ByteCount() { return static_cast<int32_t>(OneSecond().size() * sizeof(int16_t)); }

// A full run: Configure, one Feed per second, Finish, CopyProfile.
void RunEngine(benchmark::State& state, int32_t configuredRate, int32_t configuredDuration)
{
    const int64_t seconds = state.range(0);
    const uint8_t* bytes = Bytes();
    const int32_t n = ByteCount();
    int32_t taken = 0;
    for (auto _ : state) {
        SeededRandom random(1);
        PreAnalyser engine(SeededRandom::Next, &random);
        engine.Configure(configuredRate, kChannels, 16, configuredDuration);
        for (int64_t s = 0; s < seconds; ++s)
            engine.Feed(bytes, n);
        engine.Finish();
        LevelProfile profile;
        engine.CopyProfile(&profile, sizeof(profile));
        benchmark::DoNotOptimize(profile);
        taken = static_cast<int32_t>(engine.CountedBlocks());
    }
    state.counters["blocks"] = taken;  // blocks analysed
}

void BM_Engine(benchmark::State& state) { RunEngine(state, kRate, static_cast<int32_t>(state.range(0))); }

// The per-block counter alone: a run whose track holds no whole block analyses block 0 and then
// only walks the stream, one comparison and one increment per block.
void BM_EngineWalkOnly(benchmark::State& state) { RunEngine(state, 1000, 1); }

// The floors: the engine's own arithmetic over 500 blocks of the same second of audio, with
// nothing of the run around it (no sampler, no walk over the stream, no state).
constexpr double kA = 0.986, kB = -0.9719;  // the 44100 Hz pair
constexpr double kInv32768 = 0.000030517578125;

int32_t Bin(double sum, double frames)
{
    double ms = sum / frames;
    if (ms < 3e-11)
        ms = 3e-11;
    return static_cast<int32_t>(-std::ceil(10.0 * std::log10(ms) + 6.020599913 - 0.5));
}

struct FloorState {
    double prev[2] = {0.0, 0.0};
    double y[2] = {0.0, 0.0};
    double peak = 0.0;
    uint32_t hist[HIST_BINS] = {};
};

// A hand-written copy of one block of the engine: conversion into two channel buffers, then both
// channels' recursions in one loop with the squares summed in the engine's order (channel 0's
// frames, then channel 1's), the peak, and the block's bin. Scalar, as the engine compiles.
__attribute__((noinline)) void FloorBlock(const int16_t* pcm, FloorState& s)
{
    double x0[BLOCK_FRAMES], x1[BLOCK_FRAMES], squares1[BLOCK_FRAMES];
    for (int32_t j = 0; j < BLOCK_FRAMES; ++j)
        x0[j] = pcm[2 * j] * kInv32768;
    for (int32_t j = 0; j < BLOCK_FRAMES; ++j)
        x1[j] = pcm[2 * j + 1] * kInv32768;
    double prev0 = s.prev[0], prev1 = s.prev[1], y0 = s.y[0], y1 = s.y[1], peak = 0.0, sum = 0.0;
    for (int32_t j = 0; j < BLOCK_FRAMES; ++j) {
        peak = std::max(std::max(peak, std::fabs(x0[j])), std::fabs(x1[j]));
        y0 = -kA * prev0 * 0.5 + x0[j] * kA * 0.5 - y0 * kB;
        prev0 = x0[j];
        y1 = -kA * prev1 * 0.5 + x1[j] * kA * 0.5 - y1 * kB;
        prev1 = x1[j];
        sum = sum + y0 * y0;
        squares1[j] = y1 * y1;
    }
    for (int32_t j = 0; j < BLOCK_FRAMES; ++j)
        sum = sum + squares1[j];
    s.prev[0] = prev0, s.prev[1] = prev1, s.y[0] = y0, s.y[1] = y1;
    s.peak = std::max(s.peak, peak);
    const int32_t bin = Bin(sum, 2.0 * BLOCK_FRAMES);
    if (bin >= 0 && bin < HIST_BINS)
        s.hist[bin] += 1;
}

// The stricter bound: the same recursion with both channels in one two-lane vector, straight from
// the interleaved samples: on x86-64 every step of a frame is one packed instruction for both
// channels (mulpd, addpd, xorpd, maxpd), only the two samples convert one by one (two cvtsi2sd
// joined by unpcklpd), off the recursion's path. The filter's outputs are the engine's to the bit; the
// squares go into one sum per lane, an order the engine's exact sum does not take, so no run of
// the engine can reach this bound.
typedef double Pair __attribute__((vector_size(16)));
typedef int32_t IntPair __attribute__((vector_size(8)));

__attribute__((noinline)) void FloorBlockVectorised(const int16_t* pcm, FloorState& s)
{
    const Pair a = {kA, kA}, b = {kB, kB}, half = {0.5, 0.5}, scale = {kInv32768, kInv32768};
    Pair prev = {s.prev[0], s.prev[1]}, y = {s.y[0], s.y[1]}, peak = {0.0, 0.0}, sum = {0.0, 0.0};
    for (int32_t j = 0; j < BLOCK_FRAMES; ++j) {
        const Pair x = __builtin_convertvector((IntPair{pcm[2 * j], pcm[2 * j + 1]}), Pair) * scale;
        const Pair magnitude = x > -x ? x : -x;
        peak = magnitude > peak ? magnitude : peak;
        y = -a * prev * half + x * a * half - y * b;
        prev = x;
        sum += y * y;
    }
    s.prev[0] = prev[0], s.prev[1] = prev[1], s.y[0] = y[0], s.y[1] = y[1];
    s.peak = std::max({s.peak, peak[0], peak[1]});
    const int32_t bin = Bin(sum[0] + sum[1], 2.0 * BLOCK_FRAMES);
    if (bin >= 0 && bin < HIST_BINS)
        s.hist[bin] += 1;
}

template <void (*Block)(const int16_t*, FloorState&)>
void RunFloor(benchmark::State& state)
{
    const int16_t* pcm = OneSecond().data();
    const size_t blocks = OneSecond().size() / (2 * BLOCK_FRAMES);
    for (auto _ : state) {
        FloorState s;
        for (int32_t k = 0; k < MAX_BLOCKS; ++k)
            Block(pcm + (static_cast<size_t>(k) % blocks) * 2 * BLOCK_FRAMES, s);
        benchmark::DoNotOptimize(s);
    }
}

void BM_Floor(benchmark::State& state) { RunFloor<FloorBlock>(state); }
void BM_FloorVectorised(benchmark::State& state) { RunFloor<FloorBlockVectorised>(state); }

// Every sample converted and squared into a double sum, as the engine measures its blocks.
void BM_PlainPass(benchmark::State& state)
{
    const int64_t seconds = state.range(0);
    const std::vector<int16_t>& pcm = OneSecond();
    for (auto _ : state) {
        double sum = 0.0;
        for (int64_t s = 0; s < seconds; ++s) {
            for (int16_t x : pcm) {
                const double v = x * 0.000030517578125;
                sum += v * v;
            }
            benchmark::DoNotOptimize(sum);
        }
        benchmark::DoNotOptimize(sum);
    }
}

// The stricter reference: exact integer squares of every sample in one sum, which the
// compiler vectorises (integer addition may be reordered), no floating point.
void BM_PlainPassInt(benchmark::State& state)
{
    const int64_t seconds = state.range(0);
    const std::vector<int16_t>& pcm = OneSecond();
    const int16_t* x = pcm.data();
    const size_t n = pcm.size();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int64_t s = 0; s < seconds; ++s) {
            for (size_t i = 0; i < n; ++i)
                sum += int32_t{x[i]} * x[i];
            benchmark::DoNotOptimize(sum);
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_Ebur128(benchmark::State& state)
{
    const int64_t seconds = state.range(0);
    const std::vector<int16_t>& pcm = OneSecond();
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(kChannels, kRate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
        for (int64_t s = 0; s < seconds; ++s)
            ebur128_add_frames_short(st, pcm.data(), kRate);
        double loudness = 0.0, peak0 = 0.0, peak1 = 0.0;
        ebur128_loudness_global(st, &loudness);
        ebur128_sample_peak(st, 0, &peak0);
        ebur128_sample_peak(st, 1, &peak1);
        benchmark::DoNotOptimize(loudness + peak0 + peak1);
        ebur128_destroy(&st);
    }
}

void Durations(benchmark::internal::Benchmark* b)
{
    for (int64_t d : kDurations)
        b->Arg(d);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Engine)->Apply(Durations);
BENCHMARK(BM_EngineWalkOnly)->Apply(Durations);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorVectorised)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPass)->Apply(Durations);
BENCHMARK(BM_PlainPassInt)->Apply(Durations);

// libebur128 takes seconds for an hour of audio: timed once, after the rounds (not in them).
void RegisterEbur128()
{
    benchmark::RegisterBenchmark("BM_Ebur128", BM_Ebur128)
        ->Arg(30)
        ->Arg(3600)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

// Every benchmark's CPU time per iteration (seconds), one entry a round. The context (machine,
// load) is printed once, before the first round.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, std::vector<double>> seconds;
    bool ReportContext(const Context& context) override
    {
        if (contextShown)
            return true;
        contextShown = true;
        return ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                seconds[r.benchmark_name()].push_back(r.GetAdjustedCPUTime() / ToSeconds(r.time_unit));
        ConsoleReporter::ReportRuns(runs);
    }

private:
    bool contextShown = false;
    static double ToSeconds(benchmark::TimeUnit u)
    {
        switch (u) {
        case benchmark::kNanosecond:
            return 1e9;
        case benchmark::kMicrosecond:
            return 1e6;
        case benchmark::kMillisecond:
            return 1e3;
        default:
            return 1.0;
        }
    }
};

// The least of a benchmark's rounds (the one the machine's other load disturbed least) and
// their median; both 0 when it did not run.
struct Figures {
    double min = 0.0, median = 0.0;
    bool Ran() const { return min > 0.0; }
};

Figures FiguresOf(const SummaryReporter& r, const std::string& name)
{
    const auto it = r.seconds.find(name);
    if (it == r.seconds.end() || it->second.empty())
        return {};
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2])};
}

// num / den of the least times and of the medians, as a factor or (percent) in percent.
void PrintRatios(const SummaryReporter& r, const char* what, const std::string& num, const std::string& den,
                 const char* note, bool percent = false)
{
    const Figures a = FiguresOf(r, num), b = FiguresOf(r, den);
    if (!a.Ran() || !b.Ran())
        return;
    const double scale = percent ? 100.0 : 1.0;
    const char unit = percent ? '%' : 'x';
    std::printf("  %-46s %8.3f%c %8.3f%c  (%s)\n", what, scale * a.min / b.min, unit, scale * a.median / b.median, unit,
                note);
}

void PrintSummary(const SummaryReporter& r, int rounds)
{
    std::printf("\nSummary of %d rounds, each running every case once in turn%*s min   median\n", rounds,
                rounds > 9 ? 5 : 6, "");
    const char* const lengths[] = {"30", "3600", "36000"};
    const char* const names[] = {"30 s", "1 h", "10 h"};
    Figures engine[3];
    for (int i = 0; i < 3; ++i) {
        engine[i] = FiguresOf(r, std::string("BM_Engine/") + lengths[i]);
        if (engine[i].Ran()) {
            std::printf("  %-46s %7.3fms %7.3fms\n", (std::string("engine, ") + names[i]).c_str(), 1e3 * engine[i].min,
                        1e3 * engine[i].median);
        }
    }
    if (engine[0].Ran() && engine[1].Ran() && engine[2].Ran()) {
        auto spread = [&](double Figures::*f) {
            const double lo = std::min({engine[0].*f, engine[1].*f, engine[2].*f});
            const double hi = std::max({engine[0].*f, engine[1].*f, engine[2].*f});
            return 100.0 * (hi - lo) / lo;
        };
        std::printf("  %-46s %7.1f%%  %7.1f%%   (goal within 5%%)\n", "spread of the engine over 30 s / 1 h / 10 h",
                    spread(&Figures::min), spread(&Figures::median));
    }
    for (int i = 0; i < 3; ++i) {
        PrintRatios(r, (std::string("engine / floor (its arithmetic), ") + names[i]).c_str(),
                    std::string("BM_Engine/") + lengths[i], "BM_Floor", "goal <= 1.2x");
    }
    for (int i = 0; i < 3; ++i) {
        PrintRatios(r, (std::string("engine / vectorised floor, ") + names[i]).c_str(),
                    std::string("BM_Engine/") + lengths[i], "BM_FloorVectorised", "stricter bound, not reachable");
    }
    PrintRatios(r, "engine / plain pass, 1 h", "BM_Engine/3600", "BM_PlainPass/3600", "goal < 5%", true);
    PrintRatios(r, "engine / plain pass, 10 h", "BM_Engine/36000", "BM_PlainPass/36000", "goal < 1%", true);
    PrintRatios(r, "engine / vectorised integer pass, 10 h", "BM_Engine/36000", "BM_PlainPassInt/36000",
                "stricter reference", true);
    const Figures eb = FiguresOf(r, "BM_Ebur128/3600/iterations:1");
    if (eb.Ran() && engine[1].Ran())
        std::printf("  %-46s %8.0fx  (goal >= 500x)\n", "libebur128 / engine, 1 h", eb.min / engine[1].min);
    const Figures walk = FiguresOf(r, "BM_EngineWalkOnly/36000");
    if (walk.Ran()) {
        std::printf("  %-46s %7.3fms %7.3fms  (%.2f ns a one-second buffer)\n", "block counter over 10 h",
                    1e3 * walk.min, 1e3 * walk.median, 1e9 * walk.min / 36000.0);
    }
}

// Takes this program's own option, --rounds=N, out of the arguments Google Benchmark reads.
int TakeRounds(int& argc, char** argv)
{
    int rounds = 7;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return rounds;
}

}  // namespace

// Round-robin: each round runs every case once, so load that comes and goes falls on all cases
// alike instead of on whichever ran at that moment. --rounds=N (default 7); Google Benchmark's
// own options (--benchmark_filter, --benchmark_min_time) apply to every round.
int main(int argc, char** argv)
{
    const int rounds = TakeRounds(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    for (int i = 0; i < rounds; ++i) {
        std::printf("-- round %d of %d\n", i + 1, rounds);
        std::fflush(stdout);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    RegisterEbur128();
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_Ebur128");
    PrintSummary(reporter, rounds);
    benchmark::Shutdown();
    return 0;
}
