// The levelling view: one line per track with its level, peak, spread, validity and the gain
// that brings it to a common target, capped by the headroom its measured peak leaves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "PreAnalyser.h"

struct TrackLevel {
    std::string name;  // the file or the track's key, UTF-8
    LevelProfile profile;
};

struct LevelRow {
    std::string name;
    LevelProfile profile;
    bool usable = false;  // measured, valid and not silent: it gets a gain
    std::string reason;   // why it is not usable
    double gainDb = 0.0;
    bool capped = false;  // the gain to the target was more than the headroom
};

struct Levelling {
    std::optional<double> targetDb;  // none when no track is usable
    bool targetGiven = false;        // --target, or the loudest usable track's level
    std::vector<LevelRow> rows;
};

// target: --target DB, or none for the loudest usable track's level.
Levelling ComputeLevelling(const std::vector<TrackLevel>& tracks, std::optional<double> target);

std::string LevellingText(const Levelling& levelling);
// A header row, then one row per track.
std::string LevellingCsv(const Levelling& levelling);
