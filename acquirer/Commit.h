// The commit of one measured track: its level profile and the date it was measured, written
// under its key into an open media database.
#pragma once

#include <windows.h>

#include "MediaDatabase.h"
#include "scoped.h"

// The size of a level profile, as the "Levelgram" attribute stores it.
constexpr ULONG MDA_PROFILE_BYTES = 436;

// The two values of one commit. They outlive the writes, so that the caller can let go of the
// database before it clears them.
class CommitValues {
public:
    // profile: MDA_PROFILE_BYTES bytes. A byte array that cannot be made becomes VT_NULL, and
    // the write then tells.
    CommitValues(const BYTE* profile, DATE acquired);
    // Clears the date, then the profile. Throws _com_error when a value cannot be cleared: it
    // would leak or be freed twice.
    void Clear();

    CVariant profile;
    CVariant date;
};

// Makes sure of the "Levelgram" and "Last_Acquire_Date" attributes and writes both values for
// key, in that order, stopping at the first step that fails. Returns 1 when both values were
// written, else 0.
LONG CommitLevelProfile(IMediaDatabase* pDatabase, LPCWSTR key, const CommitValues& values);
