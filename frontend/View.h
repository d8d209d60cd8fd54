// How a program shows what it measured or what is stored: each file in full, as JSON lines, or
// the levelling view of them all (a summary, CSV, or a page of HTML).
#pragma once

#include <string>
#include <vector>

#include "LevelPage.h"
#include "Levelling.h"

enum class View { Full, Json, Summary, Csv, Html };

// The views that show the levelling of every track together, once all are in.
bool ShowsLevelling(View view);

// What a levelling view prints of the tracks: the summary's text, the CSV, or the page.
std::string LevellingView(View view, const std::vector<TrackLevel>& tracks, const LevellingOptions& options,
                          const PageInfo& page);
