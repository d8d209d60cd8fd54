// The text, JSON and CSV of a level profile, shared by orlo-level and orlo-host so that their
// keys, units and layout agree. Standard C++ only; strings are UTF-8.
#pragma once

#include <string>

#include "PreAnalyser.h"

// A number as a printf format gives it ("%.2f": "-6.00").
std::string Fixed(double value, const char* format = "%.2f");
// The text with every byte that is not UTF-8 (a file name in another encoding) as U+FFFD.
std::string ValidUtf8(const std::string& text);
// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);
// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text);

// 20 log10(peak / 32767), the peak of the measured blocks in dBFS; only for peak > 0.
double PeakDbfs(int32_t peak);
// "-6.00 dBFS", or "silent" for peak 0.
std::string PeakText(int32_t peak);

// Why valid is 0, e.g. "96000 Hz is outside 8000 to 48000 Hz"; empty for a valid profile.
std::string InvalidReason(const LevelProfile& profile);

// The profile's fields as JSON members, without braces: "version":1,...,"histogram":[...]
std::string ProfileJsonMembers(const LevelProfile& profile);
// One line of a track's full view: "  label          value", the values in one column.
constexpr size_t FIELD_WIDTH = 15;
std::string FieldLine(const std::string& label, const std::string& value);
// The profile's fields, one "  name  value  (meaning)" line each, then the histogram's bars.
std::string ProfileText(const LevelProfile& profile);
// A track's full view: its name, the lines a program has of it (FieldLine), then its profile.
std::string FullView(const std::string& name, const std::string& fields, const LevelProfile& profile);
// One line: level, peak, spread, format and valid.
std::string ProfileSummary(const LevelProfile& profile);
