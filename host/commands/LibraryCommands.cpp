// forget KEY... | --gone, and show --missing DIR...: the records of files that are gone taken out
// of the database, and the audio files that have no profile yet; and the database opened as
// each command needs it.
#include <windows.h>

#include <filesystem>
#include <unordered_map>

#include "Commands.h"
#include "Database.h"
#include "Diagnosis.h"
#include "HostOptions.h"
#include "HostText.h"
#include "Library.h"
#include "MetaDataAcquirer.h"
#include "TrackList.h"

namespace {

constexpr int STATUS_CANNOT_TELL = 3;  // show --missing: a folder or the database could not be read

// Removes the record of given: the exact key, or else the first of its candidates the database
// holds. Returns the component's code after saying what happened.
LONG ForgetOne(CTrackReader& reader, const std::wstring& given, bool exact, const std::wstring& path)
{
    LONG code = MDB_E_NO_TRACK;
    std::wstring key = given;
    const std::vector<std::wstring> candidates = exact ? std::vector<std::wstring>(1, given) : KeyCandidates(given);
    for (const std::wstring& candidate : candidates) {
        key = candidate;
        code = reader.Remove(candidate);
        if (code != MDB_E_NO_TRACK)
            break;
    }
    if (code == MDB_OK)
        PrintOut("forgot \"" + Utf8(key) + "\"\n");
    else if (code == MDB_E_NO_TRACK)
        PrintFailure("no track with the key \"" + Utf8(given) + "\" in " + Utf8(path));
    else
        PrintFailure("cannot forget \"" + Utf8(given) + "\": " + DatabaseCodeText(code, path));
    return code;
}

// A failure that every further removal would meet too.
bool StopsAll(LONG code) { return code != MDB_OK && code != MDB_E_NO_TRACK && code != MDB_E_KEY; }

int ForgetGiven(CTrackReader& reader, const std::vector<std::wstring>& keys, const std::wstring& path)
{
    int status = 0;
    for (const std::wstring& given : keys) {
        const LONG code = ForgetOne(reader, given, false, path);
        status |= code == MDB_OK ? 0 : 1;
        if (StopsAll(code))
            break;
    }
    return status;
}

int ForgetGone(CTrackReader& reader, const std::wstring& path)
{
    std::vector<std::wstring> keys;
    std::string error;
    if (!ReadAllKeys(reader, keys, error)) {
        PrintFailure(error);
        return 1;
    }
    // Every key is read before the first removal, which changes the database's order of keys.
    int status = 0;
    size_t forgotten = 0, kept = 0;
    for (const std::wstring& key : keys) {
        std::string why;
        const KeyFile state = KeyFileState(key, why);
        if (state == KeyFile::Unknown) {
            PrintFailure("kept \"" + Utf8(key) + "\": " + why);
            ++kept;
        }
        if (state != KeyFile::Gone)
            continue;
        const LONG code = ForgetOne(reader, key, true, path);
        forgotten += code == MDB_OK ? 1 : 0;
        status |= code == MDB_OK ? 0 : 1;
        if (StopsAll(code))
            break;
    }
    PrintOut(std::to_string(forgotten) + " of " + std::to_string(keys.size()) +
             " tracks forgotten: their files are gone" +
             (kept ? "; " + std::to_string(kept) + " kept whose files cannot be looked for" : "") + "\n");
    return status;
}

// The audio files the operands stand for, by the folder rules of acquire, as their default keys.
// false when one cannot be read.
bool ListAudioFiles(const HostOptions& options, std::vector<std::wstring>& files)
{
    TrackList tracks;
    for (const std::wstring& operand : options.operands)
        AddArgument(std::filesystem::path(operand), options.batch.acquire.recursive, tracks);
    bool ok = tracks.errors.empty();
    for (const std::string& error : tracks.errors)
        PrintFailure(error);
    if (tracks.skipped)
        PrintFailure(SkippedText(tracks.skipped));
    for (const std::filesystem::path& file : tracks.files) {
        const DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            PrintFailure(Utf8(file.wstring()) + ": " + Win32ErrorText(GetLastError()));
            ok = false;
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            PrintFailure(Utf8(file.wstring()) + ": a folder with no audio file in it");
        } else {
            files.push_back(DefaultKey(file.wstring()));
        }
    }
    return ok;
}

}  // namespace

bool OpenDatabase(DatabaseNeed need, CTrackReader& reader, std::wstring& path)
{
    path = DatabaseFilePath();
    const bool exists = !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    const bool read = need == DatabaseNeed::Read || (need == DatabaseNeed::ReadIfMade && exists);
    const std::string problem = DatabaseProblem(read ? DatabaseUse::Read : DatabaseUse::Write);
    if (!problem.empty()) {
        PrintFailure(problem);
        return false;
    }
    if (need == DatabaseNeed::ReadIfMade && !exists)
        return true;
    std::string error;
    if (!reader.Open(path, error)) {
        PrintFailure(error);
        return false;
    }
    return true;
}

int RunForget(const Args& args)
{
    HostOptions options;
    if (const int usage = ParseHostOptions(CMD_FORGET, args, options))
        return usage;
    CTrackReader reader;
    std::wstring path;
    if (!OpenDatabase(DatabaseNeed::Write, reader, path))
        return 1;
    return options.forget.gone ? ForgetGone(reader, path) : ForgetGiven(reader, options.operands, path);
}

int RunShowMissing(const HostOptions& options)
{
    std::vector<std::wstring> files;
    bool sound = ListAudioFiles(options, files);
    CTrackReader reader;
    std::wstring path;
    if (!OpenDatabase(DatabaseNeed::ReadIfMade, reader, path))
        return STATUS_CANNOT_TELL;
    // The database as it stood at one instant, read in one call.
    std::vector<ListedTrack> tracks;
    std::string error;
    if (reader.IsOpen() && !reader.ReadAll(MDA_LEVELGRAM_ATTRIBUTE_ID, tracks, error)) {
        PrintFailure(error);
        return STATUS_CANNOT_TELL;
    }
    std::unordered_map<std::wstring, const ListedTrack*> byKey;
    for (const ListedTrack& t : tracks)
        byKey.emplace(t.key, &t);
    size_t missing = 0;
    for (const std::wstring& file : files) {
        auto found = byKey.find(file);
        const ListedTrack* t = found == byKey.end() ? nullptr : found->second;
        if (t && t->status == ReadStatus::Error) {
            PrintFailure("\"" + Utf8(file) + "\": " + t->error);
            sound = false;
        } else if (!t || t->status != ReadStatus::Found || t->track.profile.version == 0) {
            PrintOut(Utf8(file) + "\n");
            ++missing;
        }
    }
    PrintErr(std::to_string(missing) + " of " + std::to_string(files.size()) + " audio files have no profile in " +
             Utf8(path) + "\n");
    return !sound ? STATUS_CANNOT_TELL : missing ? 1 : 0;
}
