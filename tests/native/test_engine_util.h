// Shared by the engine tests: the engine's insides, included on purpose, and generated PCM signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "detail/PreAnalyserState.h"

// Blocks counted into a run's histogram, bin by bin.
inline uint32_t HistTotal(const PreAnalyserState& e) { return std::accumulate(e.dBHist, e.dBHist + HIST_BINS, 0u); }

// A random source that always yields the value its context points at.
inline int32_t FixedRandom(void* context) { return *static_cast<int32_t*>(context); }

// Interleaved 16-bit PCM: a sine of the given amplitude (in sample units) on every channel.
// Phase is in frames from the stream's start, so consecutive buffers join seamlessly.
inline std::vector<uint8_t> Sine16(int32_t rate, int32_t channels, int64_t firstFrame, int32_t frames, double freq,
                                   double amplitude)
{
    std::vector<uint8_t> out(static_cast<size_t>(frames) * channels * 2);
    const double twoPi = 6.283185307179586;
    for (int32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(firstFrame + i) / rate;
        const auto s = static_cast<int16_t>(std::lround(amplitude * std::sin(twoPi * freq * t)));
        for (int32_t c = 0; c < channels; ++c) {
            const size_t at = (static_cast<size_t>(i) * channels + c) * 2;
            out[at] = static_cast<uint8_t>(s & 0xFF);
            out[at + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
        }
    }
    return out;
}

// Interleaved 8-bit PCM: a sine of the given amplitude (of 128) on every channel.
inline std::vector<uint8_t> Sine8(int32_t rate, int32_t channels, int32_t frames, double freq, double amplitude)
{
    std::vector<uint8_t> out;
    const double twoPi = 6.283185307179586;
    for (int32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<uint8_t>(128 + std::lround(amplitude * std::sin(twoPi * freq * i / rate)));
        out.insert(out.end(), static_cast<size_t>(channels), v);
    }
    return out;
}

// Interleaved 16-bit PCM holding one value in every sample.
inline std::vector<uint8_t> Constant16(int32_t channels, int32_t frames, int16_t value)
{
    std::vector<uint8_t> out(static_cast<size_t>(frames) * channels * 2);
    for (size_t i = 0; i < out.size(); i += 2) {
        out[i] = static_cast<uint8_t>(value & 0xFF);
        out[i + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
    }
    return out;
}
