// Why the media database cannot take or give profiles, found the way the media library would:
// the registry value "Location", its folder, the disk, then the database file opened itself.
#pragma once

#include <cstdint>
#include <string>

#include "WavHeader.h"

// What is wrong with the database Acquire writes to, naming the fix; empty when it looks sound.
// A missing database file is no fault unless mustExist.
std::string DatabaseProblem(bool mustExist);

// Why the database, sound by DatabaseProblem, still takes no write: the component itself asked,
// through a write that changes nothing. Empty when writes can be made or it cannot tell.
std::string DatabaseWriteProblem();

struct StreamFacts;

// Why Acquire returned 0 for a track that played through with a sound database: from the
// track's header and from what its decoder delivered when played once more.
// stated is the length in seconds the acquirer was given.
std::string NothingMeasuredText(const WavInfo& wav, int32_t stated, const StreamFacts& facts);

// Why the acquirer refused a track's duration in whole seconds: it then measures nothing.
std::string DurationRefused(int32_t seconds);

// "played 4.3 s of a stated 109571 s: ..." for a track that played far shorter than its stated
// length (less than half, and 10 s or more short); empty otherwise or when played is unknown (< 0).
std::string PlayedShortText(double played, int32_t stated);
