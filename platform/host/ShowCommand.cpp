// show KEY... | --all: the stored profiles read back through the media database component, in
// full, as JSON, or as the levelling view (--summary, --csv).
#include <windows.h>

#include <cstdlib>
#include <optional>

#include "Commands.h"
#include "Database.h"
#include "Diagnosis.h"
#include "HostOptions.h"
#include "HostText.h"
#include "Levelling.h"
#include "MetaDataAcquirer.h"
#include "Report.h"

namespace {

// Every key of the database, in its order; false when one cannot be read.
bool ReadAllKeys(CTrackReader& reader, std::vector<std::wstring>& keys)
{
    std::string error;
    const LONG count = reader.TrackCount(error);
    for (LONG i = 0; i < count && error.empty(); ++i) {
        std::wstring key;
        if (reader.KeyAt(i, key, error))
            keys.push_back(key);
    }
    if (!error.empty())
        PrintErr("orlo-host: " + error + "\n");
    return error.empty();
}

// One track, printed or kept for the levelling view; false when it cannot be shown.
bool ShowTrack(CTrackReader& reader, const std::wstring& given, const ShowOptions& show, const std::wstring& path,
               std::vector<TrackLevel>& levels)
{
    std::wstring key = given;
    StoredTrack track;
    std::string error;
    ReadStatus read = reader.Read(key, MDA_LEVELGRAM_ATTRIBUTE_ID, track, error);
    // The default key is a file's full path: a file named in any other way is found too.
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(given.c_str(), MAX_PATH, full, nullptr);
    if (read == ReadStatus::NoTrack && !show.all && n > 0 && n < MAX_PATH && given != full &&
        GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES) {
        key = full;
        read = reader.Read(key, MDA_LEVELGRAM_ATTRIBUTE_ID, track, error);
    }
    switch (read) {
    case ReadStatus::Found:
        if (show.view == View::Json)
            PrintOut(ProfileJson(key, track));
        else if (show.view == View::Full)
            PrintOut(ProfileText(key, track) + (show.all ? "" : "\n"));
        else
            levels.push_back({Utf8(key), track.profile});
        return true;
    case ReadStatus::NoTrack:
        PrintErr("orlo-host: no track with the key \"" + Utf8(given) + "\" in " + Utf8(path) + "\n");
        return false;
    case ReadStatus::NoProfile:
        PrintErr("orlo-host: the track \"" + Utf8(given) + "\" has no level profile (never acquired)\n");
        return false;
    case ReadStatus::Error:
        break;
    }
    PrintErr("orlo-host: \"" + Utf8(given) + "\": " + error + "\n");
    return false;
}

}  // namespace

int RunShow(const Args& args)
{
    HostOptions options;
    if (const int usage = ParseHostOptions(CMD_SHOW, args, options))
        return usage;
    const ShowOptions& show = options.show;
    std::vector<std::wstring> keys = options.operands;

    // A bad Location or folder is said as such, never taken for an empty database.
    const std::string problem = DatabaseProblem(DatabaseUse::Read);
    if (!problem.empty()) {
        PrintErr("orlo-host: " + problem + "\n");
        return 1;
    }
    const std::wstring path = DatabaseFilePath();
    CTrackReader reader;
    std::string error;
    if (!reader.Open(path, error)) {
        PrintErr("orlo-host: " + error + "\n");
        return 1;
    }
    if (show.all) {
        if (!ReadAllKeys(reader, keys))
            return 1;
        if (show.view == View::Full || show.view == View::Summary)
            PrintOut(std::to_string(keys.size()) + " tracks in " + Utf8(path) + "\n");
    }
    int status = 0;
    std::vector<TrackLevel> levels;
    for (const std::wstring& given : keys)
        status |= ShowTrack(reader, given, show, path, levels) ? 0 : 1;
    if (show.view == View::Summary || show.view == View::Csv) {
        const Levelling levelling = ComputeLevelling(levels, show.target);
        PrintOut(show.view == View::Csv ? LevellingCsv(levelling) : LevellingText(levelling));
    }
    return status;
}
