// The engine's free helpers: block conversion, level measurement and the statistics that
// condense the level histogram. Each works only on its arguments; declared here so the unit
// tests can drive them directly.
#pragma once

#include "PreAnalyser.h"

// High-pass coefficient pair for a sample rate (-3 dB corner at 200 Hz).
void GetFiltCoefs(int32_t sampleRate, double& numCoef, double& denCoef);

// Converts up to BLOCK_FRAMES interleaved PCM frames into per-channel doubles in [-1, 1).
// A mono block fills both buffers; a null buffer is not written. PA_E_SHORT when given no bytes.
int32_t ConvertBlock(const PcmFormat& format, double* buf0, double* buf1, const uint8_t* data, uint32_t byteCount);

// Runs the high-pass over the block in the first `channels` buffers, updating the filter
// memory in state; returns the sum of the squared outputs, channel 0's frames first, and the
// block's largest absolute input in blockPeak.
double FilterBlock(double* const chanBufPtr[2], uint32_t channels, const FiltParams& params, FiltState& state,
                   double& blockPeak);

// Filters the block in the channel buffers, counts its level into dBHist and merges its peak.
void MeasureBlock(double* const chanBufPtr[2], const LevelProfile& profile, const FiltParams& params,
                  uint32_t dBHist[HIST_BINS], FiltState& state);

// Level in dB (re full scale, with the filter's 6.02 dB Nyquist loss added back) of a
// mean-square value; floors at 3e-11 so silence lands at -99.21 dB.
double BlockLevel(double ms);

// Level bin of a level: bin b holds (-b - 0.5, -b + 0.5]. Negative for levels above +0.5 dB.
int32_t LevelBin(double level);

// Base-10 logarithm from IEEE basic operations only, so every C runtime bins alike.
double Log10Portable(double x);

void BuildProfile(const uint32_t dBHist[HIST_BINS], LevelProfile& profile, const FiltParams& params,
                  const FiltState& state);
int32_t FindHalfCountBin(const uint32_t counts[HIST_BINS], uint32_t n);
void NormaliseHistogram(const uint32_t counts[HIST_BINS], uint32_t out[HIST_BINS], int32_t tailBins, uint32_t n,
                        uint32_t& sum);
void ComputeProbabilities(double out[HIST_BINS], const uint32_t values[HIST_BINS], uint32_t sum);
int32_t FindMedianBin(const double p[HIST_BINS], double total);
double ComputeSpread(const double p[HIST_BINS]);
double ComputeWeightedLevel(const double p[HIST_BINS]);
bool ValidateProfile(const LevelProfile& record);

// floor(x + 0.5) as a 32-bit integer: halves go toward positive infinity.
int32_t RoundHalfUp(double x);
