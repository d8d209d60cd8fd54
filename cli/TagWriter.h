// ReplayGain 2.0 tags written into audio files through TagLib, without risk to the file: the
// tags go into a copy beside it, which then replaces it in one rename, so a failure, a full disk
// or a kill leaves the file as it was.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Analysis.h"

// ReplayGain 2.0's reference loudness, and Opus's (RFC 7845: R128 gains are relative to -23 LUFS).
constexpr double REPLAYGAIN_LUFS = -18.0;
constexpr double OPUS_R128_LUFS = -23.0;

// What to write for one file: gains in dB to ReplayGain's -18 LUFS, peaks on a full scale of 1.
struct GainTags {
    std::optional<double> trackGain, trackPeak, albumGain, albumPeak;
};

enum class TagFormat { None, Id3v2, Flac, OggVorbis, Opus, Mp4 };

// The tag kind a file takes, by what TagLib opens it as: None for a file it does not tag.
TagFormat TagFormatOf(const std::string& path);

// The entries written, as name and value: REPLAYGAIN_TRACK_GAIN "-3.21 dB" (ID3v2 TXXX, Vorbis
// comments, and MP4's ----:com.apple.iTunes:replaygain_track_gain); Opus: R128_TRACK_GAIN, an
// integer in 1/256 dB relative to -23 LUFS, and no peaks.
std::vector<std::pair<std::string, std::string>> TagEntries(TagFormat format, const GainTags& tags);

struct TagOutcome {
    bool written = false;  // the file now holds the tags (with dryRun: would be written)
    std::string why;       // why not, to follow the file's name
};

// Writes the tags into the file measured as `measured`, replacing the gain tags it already holds
// (in any case of their names) and keeping every other tag and the audio as they are. Skips, by
// reason, a file that is read-only or in a read-only folder, locked by another program, changed
// since it was measured, or hard-linked elsewhere (the rename would part the links). With dryRun,
// checks the same and changes nothing.
TagOutcome WriteGainTags(const std::string& path, const FileStamp& measured, const GainTags& tags, bool dryRun);
