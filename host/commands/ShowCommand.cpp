// show KEY... | --all: the stored profiles read back through the media database component, in
// full, as JSON, or as the levelling view (--summary, --csv, --html).
#include <windows.h>

#include <cstdio>

#include "Commands.h"
#include "Database.h"
#include "HostOptions.h"
#include "HostText.h"
#include "Library.h"
#include "MetaDataAcquirer.h"
#include "Report.h"

namespace {

// The page of --html, written whole; false if the file cannot be written.
bool WritePage(const std::wstring& file, const std::string& page)
{
    FILE* f = _wfopen(file.c_str(), L"wb");
    if (!f)
        return false;
    const bool written = std::fwrite(page.data(), 1, page.size(), f) == page.size();
    return std::fclose(f) == 0 && written;
}

// One track found, printed or kept for the levelling view.
void ShowFound(const std::wstring& key, const StoredTrack& track, const HostOptions& options,
               std::vector<TrackLevel>& levels)
{
    const View view = options.shared.view;
    if (view == View::Json)
        PrintOut(ProfileJson(key, track));
    else if (view == View::Full)
        PrintOut(ProfileText(key, track) + (options.show.all ? "" : "\n"));
    else
        levels.push_back({Utf8(key), track.profile, track.hasDate ? FormatDate(track.acquired, ' ') : ""});
}

// One track as it was read; false when it cannot be shown, and the page lists it with why.
bool ShowRead(ReadStatus read, const std::wstring& given, const std::wstring& key, const StoredTrack& track,
              const std::string& error, const HostOptions& options, const std::wstring& path,
              std::vector<TrackLevel>& levels, std::vector<Unmeasured>& unmeasured)
{
    switch (read) {
    case ReadStatus::Found:
        ShowFound(key, track, options, levels);
        return true;
    case ReadStatus::NoTrack:
        PrintFailure("no track with the key \"" + Utf8(given) + "\" in " + Utf8(path));
        unmeasured.push_back({Utf8(given), "no track with this key in the database"});
        return false;
    case ReadStatus::NoProfile:
        PrintFailure("the track \"" + Utf8(given) + "\" has no level profile (never acquired)");
        unmeasured.push_back({Utf8(given), "no level profile (never acquired)"});
        return false;
    case ReadStatus::Error:
        break;
    }
    PrintFailure("\"" + Utf8(given) + "\": " + error);
    unmeasured.push_back({Utf8(given), error});
    return false;
}

// The page's file as a full path, for the line that says where it went.
std::wstring FullPath(const std::wstring& file)
{
    const DWORD n = GetFullPathNameW(file.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    if (n == 0 || GetFullPathNameW(file.c_str(), n, &full[0], nullptr) + 1 != n)
        return file;
    full.resize(n - 1);
    return full;
}

}  // namespace

int RunShow(const Args& args)
{
    HostOptions options;
    if (const int usage = ParseHostOptions(CMD_SHOW, args, options))
        return usage;
    if (options.show.missing)
        return RunShowMissing(options);
    const ShowOptions& show = options.show;
    const SharedOptions& shared = options.shared;
    const std::vector<std::wstring>& keys = options.operands;

    // A bad Location or folder is said as such, never taken for an empty database.
    CTrackReader reader;
    std::wstring path;
    if (!OpenDatabase(DatabaseNeed::Read, reader, path))
        return 1;
    std::string error;
    int status = 0;
    std::vector<TrackLevel> levels;
    std::vector<Unmeasured> unmeasured;
    if (show.all) {
        // Every track as it stood at one instant, with its values, in one call.
        std::vector<ListedTrack> tracks;
        if (!reader.ReadAll(MDA_LEVELGRAM_ATTRIBUTE_ID, tracks, error)) {
            PrintFailure(error);
            return 1;
        }
        if (shared.view == View::Full || shared.view == View::Summary)
            PrintOut(std::to_string(tracks.size()) + " tracks in " + Utf8(path) + "\n");
        for (const ListedTrack& t : tracks)
            status |= ShowRead(t.status, t.key, t.key, t.track, t.error, options, path, levels, unmeasured) ? 0 : 1;
    }
    // The default key is a file's full path: a file named in any other way is found too, also
    // when it is gone.
    for (const std::wstring& given : keys) {
        std::wstring key;
        StoredTrack track;
        const ReadStatus read = FindTrack(reader, given, MDA_LEVELGRAM_ATTRIBUTE_ID, key, track, error);
        status |= ShowRead(read, given, key, track, error, options, path, levels, unmeasured) ? 0 : 1;
        error.clear();
    }
    if (!ShowsLevelling(shared.view))
        return status;
    const PageInfo info{"orlo-host: " + std::to_string(levels.size()) + " tracks", "Acquired", "from " + Utf8(path),
                        unmeasured};
    const std::string text = LevellingView(shared.view, levels, shared.levelling, info);
    if (shared.view != View::Html) {
        PrintOut(text);
    } else if (!WritePage(ArgWide(shared.html), text)) {
        PrintFailure(Utf8(ArgWide(shared.html)) + ": cannot write the page");
        return 1;
    } else {
        PrintOut("wrote the level page to " + Utf8(FullPath(ArgWide(shared.html))) + "\n");
    }
    return status;
}
