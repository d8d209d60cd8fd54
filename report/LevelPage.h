// The library at a glance: the levelling view as one self-contained HTML page (no network, no
// script needed to read it): the distribution of the tracks' levels as a chart, then a table of
// the tracks, sortable by any column with a small inline script, each with its histogram as an
// inline SVG chart. Shared by orlo-level and orlo-host.
#pragma once

#include <string>

#include "Levelling.h"

struct PageInfo {
    std::string title;        // e.g. "orlo-level: 12 files"
    std::string dateHeading;  // the date column's heading: "Acquired", "Modified"
};

std::string LevellingHtml(const Levelling& levelling, const PageInfo& info);
