// Why the media database cannot take or give profiles, found the way the media library would:
// the registry value "Location", its folder, the disk, then the database file opened itself.
#pragma once

#include <cstdint>
#include <string>

#include "WavHeader.h"

// What is wrong with the database Acquire writes to, naming the fix; empty when it looks sound.
// A missing database file is no fault unless mustExist.
std::string DatabaseProblem(bool mustExist);

// Why Acquire returned 0 for a track that played through: the database's fault if it has one,
// else nothing was measured, with the likely cause from the track's header.
std::string AcquireFailure(const WavInfo& wav);

// Why the acquirer refused a track's duration in whole seconds: it then measures nothing.
std::string DurationRefused(int32_t seconds);
