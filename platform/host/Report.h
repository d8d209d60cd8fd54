// How orlo-host prints a stored track: the shared profile formatter's fields after the track's
// key and acquisition date, as text or as JSON with the keys orlo-level --json uses.
#pragma once

#include <string>

#include "Database.h"

std::string ProfileText(const std::wstring& key, const StoredTrack& track);
std::string ProfileJson(const std::wstring& key, const StoredTrack& track);
