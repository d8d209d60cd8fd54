// The library at a glance: the levelling view as one self-contained HTML page (no network, no
// script needed to read it) that reads on a phone as on a desktop: the distribution of the
// tracks' levels as a chart, a table of the tracks, sortable by any column with a small inline
// script, each with its histogram as an inline SVG chart; with albums a table of them, and the
// files that gave no profile with their cause. Shared by orlo-level and orlo-host.
#pragma once

#include <string>
#include <vector>

#include "Levelling.h"

struct PageInfo {
    std::string title;        // e.g. "orlo-level: 12 tracks"
    std::string dateHeading;  // the date column's heading: "Acquired", "Modified"
    std::string source;       // where the tracks come from ("Z:\...\orlo.db"), or empty
    std::vector<Unmeasured> unmeasured;
};

std::string LevellingHtml(const Levelling& levelling, const PageInfo& info);

// A name as its reader knows it: the file within its folder ("Album\03 x.flac"); the whole name
// if it has no folder of its own.
std::string ShortName(const std::string& name);
