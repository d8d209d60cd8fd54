// What orlo-level prints per file: a readable report, or one JSON object per line. The profile's
// own fields come from the shared profile formatter, as orlo-host prints them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Analysis.h"

void PrintText(std::ostream& out, const Analysis& analysis);
void PrintJson(std::ostream& out, const Analysis& analysis);
void PrintJsonError(std::ostream& out, const std::string& file, const std::string& error);

// Why the plug-in would store no profile for this track, or empty when it would.
std::string NothingMeasured(const Analysis& analysis);
// For a WAV file the filter does not take as it lies (WAVE_FORMAT_EXTENSIBLE, 24-bit, float),
// which the platform converts in front of it: why the plug-in's figures may differ; else empty.
std::string PlatformConverts(const Analysis& analysis);
// What standard error notes of a file that was measured: the platform's conversion, a length
// that differs from the header, the decoder used.
std::vector<std::string> Notes(const Analysis& analysis);
