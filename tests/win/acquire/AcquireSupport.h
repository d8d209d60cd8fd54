// Shared pieces of the acquire tests: measured engines, and the registry values the commit reads.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FilterHolder.h"
#include "LocationSupport.h"
#include "Values.h"

// 16-bit stereo PCM at 44100 Hz: a tone whose amplitude steps through several levels.
std::vector<uint8_t> TonePcm(int seconds, double loudest);

// An engine configured for TonePcm and fed with it; rng must outlive it.
PreAnalyser* MeasuredEngine(SeededRandom* rng, int seconds, double loudest);
// The profile that MeasuredEngine's run builds with a fresh rng of the same seed.
std::vector<BYTE> ExpectedProfile(uint32_t seed, int seconds, double loudest);
