// The commit of one measured track: its level profile and the date it was measured, written
// under its key into an open media database.
#pragma once

#include <windows.h>

#include "MediaDatabase.h"

// The size of a level profile, as the "Levelgram" attribute stores it.
constexpr ULONG MDA_PROFILE_BYTES = 436;

// Makes sure of the "Levelgram" and "Last_Acquire_Date" attributes and writes profile
// (MDA_PROFILE_BYTES bytes) and acquired for key, in that order, stopping at the first step
// that fails. Returns 1 when both values were written, else 0. Throws _com_error when a value
// cannot be cleared.
LONG CommitLevelProfile(IMediaDatabase* pDatabase, LPCWSTR key, const BYTE* profile, DATE acquired);
