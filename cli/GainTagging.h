// orlo-level --write-tags: each measured file's ReplayGain 2.0 gains from its loudness estimate
// (and its album's, with --albums), written through TagWriter or, with --dry-run, shown.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Analysis.h"
#include "Levelling.h"

struct TagTarget {
    std::string file;
    FileStamp stamp;
    LevelProfile profile{};
    std::optional<TrackLoudness> loudness;
    double samplePeak = -1.0;  // every sample's peak, or -1 where only the measured blocks were read
};

TagTarget TagTargetOf(const std::string& file, const Analysis& analysis);

// One line per file on `out` (what was, or would be, written) or on `err` (why not); false when
// any file was not tagged.
bool WriteTagsForAll(const std::vector<TagTarget>& targets, bool albums, bool dryRun, std::ostream& out,
                     std::ostream& err);
