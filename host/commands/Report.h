// How orlo-host prints a stored track: the shared profile formatter's fields after the track's
// key and acquisition date, as text or as JSON with the keys orlo-level --json uses.
#pragma once

#include <string>

#include "Database.h"

std::string ProfileText(const std::wstring& key, const StoredTrack& track);
std::string ProfileJson(const std::wstring& key, const StoredTrack& track);

// The acquisition date as the text lines print it, "YYYY-MM-DD hh:mm:ss", or "(no date)".
std::string AcquiredText(const StoredTrack& track);
// "key":...,"acquired":...,<the profile's members>: a stored track's part of a JSON object.
std::string StoredJsonMembers(const std::wstring& key, const StoredTrack& track);
