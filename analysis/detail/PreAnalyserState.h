// The engine's insides: one run's state with the operations on it, and the free helpers of
// block conversion, level measurement and statistics. PreAnalyser.cpp builds the engine from
// them; the engine's unit tests (through tests/native/test_engine_util.h) and the fuzz target
// include this header on purpose to look inside. Callers of the engine, the benchmarks among
// them, use PreAnalyser.h alone.
#pragma once

#include "PreAnalyser.h"

// Bounds of the high-pass filter's output (FiltOutput).
constexpr double LFRACT_MIN = -1.0;
constexpr double LFRACT_MAX = 1.0;

struct PcmFormat {
    int16_t channels;        // 1 or 2
    int16_t bitsPerSample;   // 8 or 16
    int16_t bytesPerSample;  // 1 or 2
};

struct FiltState {
    double peakSample;       // largest absolute input sample of all analysed blocks
    uint32_t countedBlocks;  // blocks counted into dBHist
    double prevInput[2];     // each channel's last filter input
    double prevOutput[2];    // each channel's last filter output
};

struct FiltParams {
    double numCoef;
    double denCoef;
    int32_t tailBins;     // always 50
    int32_t blockFrames;  // frames in the block being measured
};

// One analysis run. PreAnalyser builds one inside itself and forwards each operation to it.
struct PreAnalyserState {
    explicit PreAnalyserState(RandomSource source = nullptr, void* context = nullptr);
    // chanBufPtr points into the object itself: a copy would point into the original.
    PreAnalyserState(const PreAnalyserState&) = delete;
    PreAnalyserState& operator=(const PreAnalyserState&) = delete;

    int32_t Configure(int32_t sampleRate, int32_t channels, int32_t bitsPerSample, int32_t duration);
    int32_t Feed(const uint8_t* data, int32_t length);
    int32_t FeedSparse(int32_t length, BlockSource source, void* context);
    int32_t Finish();
    int32_t CopyProfile(void* dest, uint32_t length);

    void InitFiltParams(int32_t sampleRate);
    int32_t Walk(int32_t length, const uint8_t* data, BlockSource source, void* context);
    int32_t TakeBlocks(int32_t blocks, int32_t blockBytes, const uint8_t* data, BlockSource source, void* context);
    int32_t PickNextBlock(int32_t total, int32_t max, int32_t& taken, int32_t& next);

    // One block per channel: conversion writes at most BLOCK_FRAMES frames, and the measurement
    // reads as many as it converted.
    double chanBuf[2][BLOCK_FRAMES];
    double* chanBufPtr[2];
    PcmFormat format;
    FiltState filtState;
    FiltParams filtParams;
    uint32_t dBHist[HIST_BINS];
    int32_t totalBlocks;   // expected whole blocks in the track
    int32_t blockCounter;  // the stream's current whole block, across all Feed calls of the run
    int32_t nextBlock;     // the next block to analyse
    int32_t blocksTaken;   // blocks analysed so far, 0 to MAX_BLOCKS
    LevelProfile profile;
    int32_t active;             // 1 from an accepted Configure until Finish
    RandomSource randomSource;  // null: the C library's rand()
    void* randomContext;
    BlockHook blockHook;  // null: none
    void* blockContext;
};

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

// The statistics that condense dBHist into the profile; each works only on its arguments.
// BuildProfile fills every field but sampleRate and channels, which Configure wrote.
void BuildProfile(const uint32_t dBHist[HIST_BINS], LevelProfile& profile, const FiltParams& params,
                  const FiltState& state);
int32_t FindHalfCountBin(const uint32_t counts[HIST_BINS], uint32_t n);
void NormaliseHistogram(const uint32_t counts[HIST_BINS], uint32_t out[HIST_BINS], int32_t tailBins, uint32_t n,
                        uint32_t& sum);
void ComputeProbabilities(double out[HIST_BINS], const uint32_t values[HIST_BINS], uint32_t sum);
int32_t FindMedianBin(const double p[HIST_BINS], double total);
double ComputeSpread(const double p[HIST_BINS]);
bool ValidateProfile(const LevelProfile& record);

// floor(x + 0.5) as a 32-bit integer: halves go toward positive infinity.
int32_t RoundHalfUp(double x);
