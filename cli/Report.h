// What orlo-level prints per file: a readable report, or one JSON object per line. The profile's
// own fields come from the shared profile formatter, as orlo-host prints them.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Analysis.h"
#include "Levelling.h"

void PrintText(std::ostream& out, const Analysis& analysis);
void PrintJson(std::ostream& out, const Analysis& analysis);
void PrintJsonError(std::ostream& out, const std::string& file, const std::string& error);

// The track's loudness estimate for the levelling views: none where it was not estimated (a rate
// below 8000 Hz, nothing measured).
std::optional<TrackLoudness> LoudnessOf(const Analysis& analysis);
// The estimate's value, or false where no block passed the gates or nothing was estimated.
bool LufsOf(const Analysis& analysis, double& lufs);
// "estimate from 500 blocks", or why there is none.
std::string LufsNatureOf(const Analysis& analysis);

// Why the plug-in would store no profile for this track, or empty when it would.
std::string NothingMeasured(const Analysis& analysis);
// For a WAV file the filter does not take as it lies (WAVE_FORMAT_EXTENSIBLE, 24-bit, float),
// which the platform converts in front of it: why the plug-in's figures may differ; else empty.
std::string PlatformConverts(const Analysis& analysis);
// What standard error notes of a file that was measured: the platform's conversion, a length
// that differs from the header, the decoder used.
std::vector<std::string> Notes(const Analysis& analysis);
