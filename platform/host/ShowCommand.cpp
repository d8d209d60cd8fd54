// show KEY... | --all: the stored profiles read back through the media database component, in
// full, as JSON, or as the levelling view (--summary, --csv, --html).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "Commands.h"
#include "Database.h"
#include "Diagnosis.h"
#include "HostText.h"
#include "LevelPage.h"
#include "Levelling.h"
#include "MetaDataAcquirer.h"
#include "Report.h"

namespace {

enum class View { Full, Json, Summary, Csv, Html };

// The page of --html, written whole; false if the file cannot be written.
bool WritePage(const std::wstring& file, const std::string& page)
{
    FILE* f = _wfopen(file.c_str(), L"wb");
    if (!f)
        return false;
    const bool written = std::fwrite(page.data(), 1, page.size(), f) == page.size();
    return std::fclose(f) == 0 && written;
}

bool ParseDb(const std::wstring& text, double& value)
{
    wchar_t* end = nullptr;
    value = std::wcstod(text.c_str(), &end);
    return !text.empty() && end && *end == L'\0' && value >= -100.0 && value <= 100.0;
}

}  // namespace

int RunShow(const Args& args)
{
    View view = View::Full;
    bool all = false;
    LevellingOptions levelling;
    std::wstring html;
    std::vector<std::wstring> keys;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"--json") {
            view = View::Json;
        } else if (arg == L"--summary") {
            view = View::Summary;
        } else if (arg == L"--csv") {
            view = View::Csv;
        } else if (arg == L"--all") {
            all = true;
        } else if (arg == L"--albums") {
            levelling.albums = true;
        } else if (arg == L"--html") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return UsageError("--html needs a file name");
            html = args[++i];
            view = View::Html;
        } else if (arg == L"--target") {
            double db = 0;
            if (i + 1 >= args.size() || !ParseDb(args[i + 1], db))
                return UsageError("--target needs a level in dB (-100..100)");
            levelling.targetDb = db;
            ++i;
        } else if (arg.size() > 2 && arg.compare(0, 2, L"--") == 0) {
            return UsageError("unknown option " + Utf8(arg));
        } else {
            keys.push_back(arg);
        }
    }
    if (all == !keys.empty())
        return UsageError("show takes track keys or --all");
    if ((levelling.targetDb || levelling.albums) && view != View::Summary && view != View::Csv && view != View::Html)
        return UsageError("--target and --albums apply to --summary, --csv and --html");

    // A bad Location or folder is said as such, never taken for an empty database.
    const std::string problem = DatabaseProblem(true);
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
    if (all) {
        const LONG count = reader.TrackCount(error);
        if (count < 0) {
            PrintErr("orlo-host: " + error + "\n");
            return 1;
        }
        for (LONG i = 0; i < count; ++i) {
            std::wstring key;
            if (!reader.KeyAt(i, key, error)) {
                PrintErr("orlo-host: " + error + "\n");
                return 1;
            }
            keys.push_back(key);
        }
        if (view == View::Full || view == View::Summary)
            PrintOut(std::to_string(count) + " tracks in " + Utf8(path) + "\n");
    }

    int status = 0;
    std::vector<TrackLevel> levels;
    for (const std::wstring& given : keys) {
        std::wstring key = given;
        StoredTrack track;
        ReadStatus read = reader.Read(key, MDA_LEVELGRAM_ATTRIBUTE_ID, track, error);
        // The default key is a file's full path: a file named in any other way is found too.
        wchar_t full[MAX_PATH];
        const DWORD n = GetFullPathNameW(given.c_str(), MAX_PATH, full, nullptr);
        if (read == ReadStatus::NoTrack && !all && n > 0 && n < MAX_PATH && given != full &&
            GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES) {
            key = full;
            read = reader.Read(key, MDA_LEVELGRAM_ATTRIBUTE_ID, track, error);
        }
        switch (read) {
        case ReadStatus::Found:
            if (view == View::Json)
                PrintOut(ProfileJson(key, track));
            else if (view == View::Full)
                PrintOut(ProfileText(key, track) + (all ? "" : "\n"));
            else
                levels.push_back({Utf8(key), track.profile, track.hasDate ? FormatDate(track.acquired, ' ') : ""});
            break;
        case ReadStatus::NoTrack:
            PrintErr("orlo-host: no track with the key \"" + Utf8(given) + "\" in " + Utf8(path) + "\n");
            status = 1;
            break;
        case ReadStatus::NoProfile:
            PrintErr("orlo-host: the track \"" + Utf8(given) + "\" has no level profile (never acquired)\n");
            status = 1;
            break;
        case ReadStatus::Error:
            PrintErr("orlo-host: \"" + Utf8(given) + "\": " + error + "\n");
            status = 1;
            break;
        }
    }
    if (view == View::Summary || view == View::Csv) {
        const Levelling l = ComputeLevelling(levels, levelling);
        PrintOut(view == View::Csv ? LevellingCsv(l) : LevellingText(l));
    } else if (view == View::Html) {
        const PageInfo info{"orlo-host: " + std::to_string(levels.size()) + " tracks in " + Utf8(path), "Acquired"};
        if (!WritePage(html, LevellingHtml(ComputeLevelling(levels, levelling), info))) {
            PrintErr("orlo-host: " + Utf8(html) + ": cannot write the page\n");
            return 1;
        }
    }
    return status;
}
