// Why the media database cannot take or give profiles, found the way the media library would:
// the registry value "Location", its folder, the disk, then the database file opened itself.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "WavHeader.h"

// What the database is checked for: Acquire's writing (a missing file is no fault, it is made),
// or reading back what is stored (the file must be there, and may be read-only).
enum class DatabaseUse { Write, Read };

// What is wrong with the database for that use, naming the fix; empty when it looks sound.
std::string DatabaseProblem(DatabaseUse use);

// A code of the database component for the database file, with the cause it names in words
// and the fix, as for Open: "the database's lock file ... cannot be written: make it writable (25 ...)".
std::string DatabaseCodeText(LONG code, const std::wstring& file);

// Why the database, sound by DatabaseProblem, still takes no write: the component itself asked,
// through a write that changes nothing. Empty when writes can be made or it cannot tell.
std::string DatabaseWriteProblem();

// Why Acquire could not store a profile now: DatabaseProblem for a write, else DatabaseWriteProblem.
std::string DatabaseWriteFault();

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
