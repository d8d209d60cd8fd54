// How orlo-host prints a stored level profile: a summary line, a full text view with the
// histogram as a bar chart, and JSON with the field names orlo-level --json uses.
#pragma once

#include <string>

#include "Database.h"

std::string ProfileSummary(const LevelProfile& profile);
std::string ProfileText(const std::wstring& key, const StoredTrack& track);
std::string ProfileJson(const std::wstring& key, const StoredTrack& track);
