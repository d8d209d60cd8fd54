// Cost of one full analysis run against the length of the stream, beside the floor of its
// filter recursion and references over the same buffers: a plain pass over every sample (scalar
// and vectorised integer) and libebur128's integrated loudness.
//
// Every stream is stereo 44100 Hz 16-bit, fed in one-second buffers: one second of audio is
// made once and fed again and again, so a 10-hour stream needs no 6 GB buffer.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "PreAnalyser.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr int32_t kChannels = 2;
constexpr int64_t kDurations[] = {30, 600, 3600, 36000};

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

// The floor: the bare first-order recursion, one multiply and one subtract per sample, over
// 500 blocks of stereo. Its input is converted once, outside the loop.
const std::vector<double>& FloorInput()
{
    static const std::vector<double> u = [] {
        std::vector<double> v;
        for (int16_t x : OneSecond())
            v.push_back(x * 0.000030517578125);
        return v;
    }();
    return u;
}

// Each channel's 1024 samples after the other's, as the engine ran its channels before; the
// barrier between them keeps the compiler from merging the two loops.
void BM_FloorLoop(benchmark::State& state)
{
    const std::vector<double>& u = FloorInput();
    const size_t blocks = u.size() / (2 * BLOCK_FRAMES);
    const double b = -0.9719;
    for (auto _ : state) {
        double y[2] = {0.0, 0.0};
        for (int32_t k = 0; k < MAX_BLOCKS; ++k) {
            const double* block = u.data() + (static_cast<size_t>(k) % blocks) * 2 * BLOCK_FRAMES;
            for (int c = 0; c < 2; ++c) {
                double yc = y[c];
                for (int32_t j = 0; j < BLOCK_FRAMES; ++j)
                    yc = block[2 * j + c] - yc * b;
                y[c] = yc;
                benchmark::ClobberMemory();
            }
            benchmark::DoNotOptimize(y);
        }
    }
}

// The stricter floor: both channels' recursions in one loop, which the compiler packs into one
// vector operation per frame. No exact sum of the squares in their order can keep up with it:
// channel 1's 1024 additions must wait for channel 0's last.
void BM_FloorLoopPacked(benchmark::State& state)
{
    const std::vector<double>& u = FloorInput();
    const size_t blocks = u.size() / (2 * BLOCK_FRAMES);
    const double b = -0.9719;
    for (auto _ : state) {
        double y0 = 0.0, y1 = 0.0;
        for (int32_t k = 0; k < MAX_BLOCKS; ++k) {
            const double* block = u.data() + (static_cast<size_t>(k) % blocks) * 2 * BLOCK_FRAMES;
            for (int32_t j = 0; j < BLOCK_FRAMES; ++j) {
                y0 = block[2 * j] - y0 * b;
                y1 = block[2 * j + 1] - y1 * b;
            }
            benchmark::DoNotOptimize(y0);
            benchmark::DoNotOptimize(y1);
        }
    }
}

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
BENCHMARK(BM_FloorLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorLoopPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPass)->Apply(Durations);
BENCHMARK(BM_PlainPassInt)->Apply(Durations);
// Ten hours of libebur128 take minutes; one hour is enough for the comparison.
BENCHMARK(BM_Ebur128)->Arg(30)->Arg(600)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps each benchmark's CPU time per iteration (seconds) for the summary: the least of its
// repetitions (--benchmark_repetitions=N), the run the machine's other load disturbed least.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                const double t = r.GetAdjustedCPUTime() / ToSeconds(r.time_unit);
                const auto it = seconds.find(r.benchmark_name());
                if (it == seconds.end() || t < it->second)
                    seconds[r.benchmark_name()] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }

private:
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

void PrintRatio(const SummaryReporter& r, const char* what, const std::string& num, const std::string& den,
                const char* goal)
{
    const auto a = r.seconds.find(num), b = r.seconds.find(den);
    if (a == r.seconds.end() || b == r.seconds.end())
        return;
    std::printf("  %-44s %10.4f%%  (%s)\n", what, 100.0 * a->second / b->second, goal);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto& t = reporter.seconds;
    auto get = [&](const std::string& name) {
        const auto it = t.find(name);
        return it == t.end() ? -1.0 : it->second;
    };
    std::printf("\nSummary\n");
    const double e30 = get("BM_Engine/30"), e1h = get("BM_Engine/3600"), e10h = get("BM_Engine/36000");
    if (e30 > 0 && e1h > 0 && e10h > 0) {
        const double lo = std::min({e30, e1h, e10h}), hi = std::max({e30, e1h, e10h});
        std::printf("  %-48s %.3f / %.3f / %.3f ms, spread %.1f%%  (goal within 5%%)\n", "engine at 30 s / 1 h / 10 h",
                    1e3 * e30, 1e3 * e1h, 1e3 * e10h, 100.0 * (hi - lo) / lo);
    }
    const double floor = get("BM_FloorLoop"), packed = get("BM_FloorLoopPacked");
    if (floor > 0 && e30 > 0 && e10h > 0) {
        std::printf("  %-48s %.2fx / %.2fx  (goal <= 1.2x)\n", "engine / floor loop, 30 s / 10 h", e30 / floor,
                    e10h / floor);
    }
    if (packed > 0 && e30 > 0) {
        std::printf("  %-48s %.2fx  (an exact sum in order cannot reach 1x)\n",
                    "engine / floor loop with packed channels, 30 s", e30 / packed);
    }
    PrintRatio(reporter, "engine / plain pass, 1 h", "BM_Engine/3600", "BM_PlainPass/3600", "goal < 5%");
    PrintRatio(reporter, "engine / plain pass, 10 h", "BM_Engine/36000", "BM_PlainPass/36000", "goal < 1%");
    PrintRatio(reporter, "engine / vectorised integer pass, 1 h", "BM_Engine/3600", "BM_PlainPassInt/3600",
               "stricter reference");
    PrintRatio(reporter, "engine / vectorised integer pass, 10 h", "BM_Engine/36000", "BM_PlainPassInt/36000",
               "stricter reference");
    const double eb = get("BM_Ebur128/3600/iterations:1");
    if (e1h > 0 && eb > 0)
        std::printf("  %-48s %10.0fx  (goal >= 500x)\n", "libebur128 / engine, 1 h", eb / e1h);
    const double w10 = get("BM_EngineWalkOnly/36000");
    if (w10 > 0) {
        std::printf("  %-48s %10.3f ms  (%.2f ns a one-second buffer)\n", "block counter over 10 h", 1e3 * w10,
                    1e9 * w10 / 36000.0);
    }
    benchmark::Shutdown();
    return 0;
}
