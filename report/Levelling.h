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
// ReplayGain 2.0's reference loudness: the default target.
constexpr double REFERENCE_LUFS = -18.0;
// Room kept below full scale for peaks between the measured blocks (bench/clip_margin.cpp).
constexpr double CLIP_MARGIN_DB = 4.5;
// Below this level, or with less than this share of the histogram above it, a track is taken
// for near-silence: a gain from a handful of blocks would be noise.
constexpr double NEAR_SILENCE_DB = -60.0;
constexpr double MIN_AUDIBLE_SHARE = 0.01;

// The approximate integrated loudness of a level in dB, and the level of a loudness.
inline double ApproxLufs(double levelDb) { return levelDb + LUFS_OFFSET_DB; }
inline double ApproxLevelDb(double lufs) { return lufs - LUFS_OFFSET_DB; }

// A track's EBU R128 loudness estimated from its measured blocks (orlo-level; LoudnessEstimate):
// each block's K-weighted power, and how many of the track's frames each block stands for, so
// that an album weighs its tracks by their length as a full scan would.
struct TrackLoudness {
    std::vector<double> blockPowers;
    double blockWeight = 1.0;
};

// "estimate from 500 blocks": what a lufs figure is.
std::string LufsNature(size_t blocks);

struct TrackLevel {
    TrackLevel(std::string name, const LevelProfile& profile, std::string date = std::string(),
               std::optional<TrackLoudness> loudness = std::nullopt)
        : name(std::move(name)), profile(profile), date(std::move(date)), loudness(std::move(loudness))
    {
    }
    std::string name;  // the file or the track's key, UTF-8
    LevelProfile profile;
    std::string date;  // when it was acquired or last changed, as the caller has it; may be empty
    std::optional<TrackLoudness> loudness;  // none where only the stored profile is known
};

// A file or key that gave no profile to level, and why: listed on the page beside the tracks.
struct Unmeasured {
    std::string name;  // as TrackLevel::name
    std::string cause;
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
    bool estimated = false;     // it has a loudness estimate (which may still have no value)
    std::optional<double> lufs;  // the estimate, when a block passed the gates
    size_t lufsBlocks = 0;       // the blocks it is estimated from
    Gain gain;
    int album = -1;  // index into Levelling::albums, or -1 without albums
};

struct AlbumLevel {
    std::string folder;    // the tracks' common folder, as their names give it
    size_t tracks = 0;     // tracks in the folder
    size_t measured = 0;   // of them, those whose distributions count (valid and measured)
    double levelDb = 0.0;  // the weighted level of the combined distribution, in dB to the hundredth
    int32_t peak = 0;      // the largest measured peak of those tracks
    std::optional<double> lufs;  // the gated loudness of its tracks' estimated blocks together
    Gain gain;
};

// What the gains bring to the target: the profile's level (what the plug-in stores), or the
// loudness estimate.
enum class GainSource { Level, Lufs };

struct LevellingOptions {
    std::optional<double> targetLufs;  // --target, in LUFS; else REFERENCE_LUFS
    bool albums = false;             // group by folder, one gain per album
    GainSource gainFrom = GainSource::Level;  // --gain-from; with lufs the target is in LUFS (default -18)
};

struct Levelling {
    double targetLufs = REFERENCE_LUFS;
    // The target in the gains' own terms: the level that matches targetLufs on music, or with
    // gains from the lufs estimate targetLufs itself.
    double targetDb = ApproxLevelDb(REFERENCE_LUFS);
    bool targetGiven = false;
    bool albums = false;
    GainSource gainFrom = GainSource::Level;
    bool estimates = false;               // some track has a loudness estimate: the lufs column is shown
    std::vector<LevelRow> rows;           // in the order given
    std::vector<AlbumLevel> albumLevels;  // in the order of their first track
};

Levelling ComputeLevelling(const std::vector<TrackLevel>& tracks, const LevellingOptions& options);

// The album's gain applies to the tracks whose distributions it was measured from.
bool TakesAlbumGain(const Levelling& levelling, const LevelRow& row);

// The folder part of a file name or a Windows key ("Z:\music\a\1.wav" -> "Z:\music\a"), "." for none.
std::string AlbumFolder(const std::string& name);

std::string LevellingText(const Levelling& levelling);
// "target -18.00 LUFS (the default), a level of -22.35 dB", as the views state it.
std::string TargetText(const Levelling& levelling);
// What the lufs column holds, for the views' notes.
std::string EstimateText(const Levelling& levelling);
// A header row, then one row per track.
std::string LevellingCsv(const Levelling& levelling);
