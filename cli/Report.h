// What orlo-level prints per file: a readable report, or one JSON object per line. The profile's
// own fields come from the shared profile formatter, as orlo-host prints them.
#pragma once

#include <ostream>
#include <string>

#include "Analysis.h"

void PrintText(std::ostream& out, const Analysis& analysis);
void PrintJson(std::ostream& out, const Analysis& analysis);
void PrintJsonError(std::ostream& out, const std::string& file, const std::string& error);

// Why the plug-in would store no profile for this track, or empty when it would.
std::string NothingMeasured(const Analysis& analysis);
// What orlo-host would refuse although orlo-level measures it, or empty.
std::string PluginRefuses(const Analysis& analysis);
