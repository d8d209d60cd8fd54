// The levelling view: one line per track with its level, peak, spread, validity and the gain
// that brings it to a common target, capped by the headroom its measured peak leaves; with
// albums, one gain per folder from its tracks' distributions together.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PreAnalyser.h"

// weightedLevel follows integrated loudness on music at a steady offset: level = LUFS - 4.35 dB
// (residual SD 0.80 dB over 175 real tracks). An approximation, not a loudness measurement.
constexpr double LUFS_OFFSET_DB = 4.35;
// ReplayGain 2.0's reference loudness, and the level that matches it on typical music.
constexpr double REFERENCE_LUFS = -18.0;
constexpr double DEFAULT_TARGET_DB = REFERENCE_LUFS - LUFS_OFFSET_DB;
// Room kept below full scale for peaks between the measured blocks (bench/clip_margin.cpp).
constexpr double CLIP_MARGIN_DB = 4.5;
// Below this level, or with less than this share of the histogram above it, a track is taken
// for near-silence: a gain from a handful of blocks would be noise.
constexpr double NEAR_SILENCE_DB = -60.0;
constexpr double MIN_AUDIBLE_SHARE = 0.01;

// The approximate integrated loudness of a level in dB.
inline double ApproxLufs(double levelDb) { return levelDb + LUFS_OFFSET_DB; }

struct TrackLevel {
    TrackLevel(std::string name, const LevelProfile& profile, std::string date = std::string())
        : name(std::move(name)), profile(profile), date(std::move(date))
    {
    }
    std::string name;  // the file or the track's key, UTF-8
    LevelProfile profile;
    std::string date;  // when it was acquired or last changed, as the caller has it; may be empty
};

// A gain to the target, or why there is none.
struct Gain {
    bool usable = false;  // measured, valid and not (near-)silent: it gets a gain
    std::string reason;   // why it is not usable
    double gainDb = 0.0;
    bool capped = false;  // the gain to the target was more than the headroom less the margin
};

struct LevelRow {
    std::string name;
    std::string date;
    LevelProfile profile;
    Gain gain;
    int album = -1;  // index into Levelling::albums, or -1 without albums
};

struct AlbumLevel {
    std::string folder;    // the tracks' common folder, as their names give it
    size_t tracks = 0;     // tracks in the folder
    size_t measured = 0;   // of them, those whose distributions count (valid and measured)
    double levelDb = 0.0;  // the weighted level of the combined distribution, in dB to the hundredth
    int32_t peak = 0;      // the largest measured peak of those tracks
    Gain gain;
};

struct LevellingOptions {
    std::optional<double> targetDb;  // --target; else DEFAULT_TARGET_DB
    bool albums = false;             // group by folder, one gain per album
};

struct Levelling {
    double targetDb = DEFAULT_TARGET_DB;
    bool targetGiven = false;
    bool albums = false;
    std::vector<LevelRow> rows;           // in the order given
    std::vector<AlbumLevel> albumLevels;  // in the order of their first track
};

Levelling ComputeLevelling(const std::vector<TrackLevel>& tracks, const LevellingOptions& options);

// The album's gain applies to the tracks whose distributions it was measured from.
bool TakesAlbumGain(const Levelling& levelling, const LevelRow& row);

// The folder part of a file name or a Windows key ("Z:\music\a\1.wav" -> "Z:\music\a"), "." for none.
std::string AlbumFolder(const std::string& name);

std::string LevellingText(const Levelling& levelling);
// A header row, then one row per track.
std::string LevellingCsv(const Levelling& levelling);
