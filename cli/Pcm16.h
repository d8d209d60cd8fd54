// Decoded samples as the 16-bit PCM the engine is fed. libsndfile hands FLAC and other decoded
// formats out as doubles (full scale 1.0); FLAC decoded here goes the same way, so that both
// readers give the same bytes for the same file.
#pragma once

#include <cmath>
#include <cstdint>

// A decoded sample (full scale 1.0) as 16-bit PCM: rounded half up, clipped.
inline int16_t To16Bit(double x)
{
    const double v = std::floor(x * 32768.0 + 0.5);
    if (!(v > -32768.0))
        return v == v ? -32768 : 0;  // NaN becomes silence
    if (v > 32767.0)
        return 32767;
    return static_cast<int16_t>(v);
}

// An integer sample of `bits` bits (8 to 24) as To16Bit gives it from libsndfile's double,
// sample / 2^(bits-1): exactly that value scaled up, or rounded half up (floor of half a step
// more), and clipped, in integers.
inline int16_t IntegerTo16Bit(int32_t sample, int bits)
{
    if (bits <= 16)
        return static_cast<int16_t>(sample * (1 << (16 - bits)));
    const int32_t v = (sample + (1 << (bits - 17))) >> (bits - 16);
    return static_cast<int16_t>(v > 32767 ? 32767 : v);
}
