// show KEY... | --all: the stored profiles read back through the media database component.
#include <windows.h>

#include "Commands.h"
#include "Database.h"
#include "HostText.h"
#include "MetaDataAcquirer.h"
#include "Report.h"

int RunShow(const Args& args)
{
    bool json = false, all = false;
    std::vector<std::wstring> keys;
    for (const std::wstring& arg : args) {
        if (arg == L"--json")
            json = true;
        else if (arg == L"--all")
            all = true;
        else if (arg.size() > 2 && arg.compare(0, 2, L"--") == 0)
            return UsageError("unknown option " + Utf8(arg));
        else
            keys.push_back(arg);
    }
    if (all == !keys.empty())
        return UsageError("show takes track keys or --all");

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
        if (!json)
            PrintOut(std::to_string(count) + " tracks in " + Utf8(path) + "\n");
    }

    int status = 0;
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
            PrintOut(json ? ProfileJson(key, track) : ProfileText(key, track) + (all ? "" : "\n"));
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
    return status;
}
