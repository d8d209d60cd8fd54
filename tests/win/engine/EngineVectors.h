// Deterministic engine runs whose 436-byte profiles must agree between the native build and
// the 32-bit Windows build. Inputs come from integer arithmetic and IEEE basic operations
// only, so every platform feeds the engine the very same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PreAnalyser.h"

enum class Wave { Sine, Noise, Silence, Square, Fade };

struct EngineVector {
    const char* name;
    int32_t rate;
    int32_t channels;
    int32_t bits;           // given to Configure; the stream is 16-bit unless this is 8
    int32_t duration;       // seconds, given to Configure
    int32_t streamSeconds;  // audio actually delivered
    int32_t bufferBytes;    // bytes per Feed; 0: one second of audio
    Wave wave;
    int32_t hz;         // sine frequency
    int32_t amplitude;  // 16-bit full scale 32767
    uint32_t seed;      // block sampler (and noise) seed
    bool builds;        // Configure accepts it, so Finish builds a profile
};

const std::vector<EngineVector>& EngineVectors();

// Runs one vector through a fresh engine and returns its profile's 436 bytes.
std::vector<uint8_t> RunEngineVector(const EngineVector& v);

std::string ToHex(const std::vector<uint8_t>& bytes);
