/*
 * Builds strings from a stored track and prints nothing itself. StoredJsonMembers leaves out the
 * braces so that its members can sit inside a larger object; ProfileJson adds them and the
 * newline.
 */
#include "Report.h"

#include "HostText.h"
#include "ProfileFormat.h"

std::string AcquiredText(const StoredTrack& track)
{
    return track.hasDate ? FormatDate(track.acquired, ' ') : std::string("(no date)");
}

std::string StoredJsonMembers(const std::wstring& key, const StoredTrack& track)
{
    // A track without a date still gets the member, as null.
    return "\"key\":" + JsonString(Utf8(key)) +
           ",\"acquired\":" + (track.hasDate ? JsonString(FormatDate(track.acquired, 'T')) : std::string("null")) +
           "," + ProfileJsonMembers(track.profile);
}

std::string ProfileText(const std::wstring& key, const StoredTrack& track)
{
    return FullView(Utf8(key), FieldLine("acquired", AcquiredText(track)), track.profile);
}

std::string ProfileJson(const std::wstring& key, const StoredTrack& track)
{
    return "{" + StoredJsonMembers(key, track) + "}\n";
}
