// Why the media database cannot take or give profiles, found the way the media library would:
// the registry value "Location", its folder, the disk, then the database file opened itself.
#pragma once

#include <cstdint>
#include <string>

#include "WavHeader.h"

// What is wrong with the database Acquire writes to, naming the fix; empty when it looks sound.
// A missing database file is no fault unless mustExist.
std::string DatabaseProblem(bool mustExist);

struct StreamFacts;

// Why Acquire returned 0 for a track that played through with a sound database: from the
// track's header and from what its decoder delivered when played once more.
std::string NothingMeasuredText(const WavInfo& wav, const StreamFacts& facts);

// Why the acquirer refused a track's duration in whole seconds: it then measures nothing.
std::string DurationRefused(int32_t seconds);
