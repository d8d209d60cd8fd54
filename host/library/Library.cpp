/*
 * Relates file paths to database keys: it finds the key a name is stored under, decides whether a
 * stored profile still stands for its file, and tells a missing file from one that cannot be
 * reached. ReadAllKeys and FindTrack work through the caller's reader, while StoredUpToDate opens
 * one of its own for each call.
 */
#include "Library.h"

#include "FileDates.h"
#include "HostText.h"

namespace {

// "C:\" or "\\server\share\" of a full path; empty for anything else.
std::wstring VolumeRoot(const std::wstring& path)
{
    if (path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'))
        return path.substr(0, 3);
    if (path.compare(0, 2, L"\\\\") != 0)
        return std::wstring();
    const size_t server = path.find_first_of(L"\\/", 2);
    const size_t share = server == std::wstring::npos ? server : path.find_first_of(L"\\/", server + 1);
    if (server == std::wstring::npos || server == 2 || share == std::wstring::npos || share == server + 1)
        return std::wstring();
    return path.substr(0, share + 1);
}

}  // namespace

std::string FileNameProblem(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // With no slash, the colon of a drive prefix as in C:a.mp3 is let through by searching from 2.
    const size_t drive = slash == std::wstring::npos && name.size() > 1 && name[1] == L':' ? 2 : 0;
    if (name.find_first_of(L"<>:\"|?*", drive) != std::wstring::npos)
        return "the name \"" + Utf8(name) +
               "\" holds a character Windows does not allow in file names (< > : \" | ? *): "
               "rename the file";
    if (!name.empty() && (name.back() == L' ' || name.back() == L'.'))
        return "the name \"" + Utf8(name) +
               "\" ends in a space or a dot, which Windows drops from names: rename the file";
    return std::string();
}

std::wstring DefaultKey(const std::wstring& path)
{
    wchar_t full[MAX_PATH];
    // A result of 0 is a failure and one of MAX_PATH or more is the size needed, with no usable
    // text in full; both keep path as given.
    const DWORD n = FileNameProblem(path).empty() ? GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr) : 0;
    return n > 0 && n < MAX_PATH ? std::wstring(full) : path;
}

bool ReadAllKeys(CTrackReader& reader, std::vector<std::wstring>& keys, std::string& error)
{
    std::vector<ListedTrack> tracks;
    if (!reader.ReadAll(nullptr, tracks, error))
        return false;
    // Appends to what keys already holds; a failed read has returned before touching it.
    for (ListedTrack& t : tracks)
        keys.push_back(std::move(t.key));
    return true;
}

std::vector<std::wstring> KeyCandidates(const std::wstring& given)
{
    std::vector<std::wstring> keys{given};
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(given.c_str(), MAX_PATH, full, nullptr);
    // A name that is already its own full path is listed once, so it is not looked up twice.
    if (n > 0 && n < MAX_PATH && given != full)
        keys.push_back(full);
    return keys;
}

ReadStatus FindTrack(CTrackReader& reader, const std::wstring& given, const wchar_t* attributeId, std::wstring& key,
                     StoredTrack& track, std::string& error)
{
    key = given;
    for (const std::wstring& candidate : KeyCandidates(given)) {
        const ReadStatus status = reader.Read(candidate, attributeId, track, error);
        // NoProfile and Error end the search too, so a later candidate is tried only when the
        // track itself is absent.
        if (status != ReadStatus::NoTrack) {
            key = candidate;
            return status;
        }
    }
    return ReadStatus::NoTrack;
}

// stored may be filled even when the answer is false, so it counts only on true.
bool StoredUpToDate(const std::wstring& path, const std::wstring& key, const wchar_t* attributeId, StoredTrack& stored)
{
    CTrackReader reader;
    std::string error;
    if (!reader.Open(DatabaseFilePath(), error) || reader.Read(key, attributeId, stored, error) != ReadStatus::Found)
        return false;
    // A profile that was never built is no measurement to keep.
    return stored.profile.version != 0 && stored.hasDate && AcquiredAfterWrite(path, stored.acquired);
}

KeyFile KeyFileState(const std::wstring& key, std::string& why)
{
    const std::wstring root = VolumeRoot(key);
    if (root.empty() || root.size() == key.size()) {
        why = "not a file's full path";
        return KeyFile::Unknown;
    }
    if (GetFileAttributesW(key.c_str()) != INVALID_FILE_ATTRIBUTES)
        return KeyFile::Present;
    // Taken before the root is queried below, since that call can replace the thread's last error.
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        why = Win32ErrorText(error);
        return KeyFile::Unknown;
    }
    // A drive that is not there, or a share that does not answer, says nothing of its files.
    if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES) {
        why = Utf8(root) + " cannot be reached (" + Win32ErrorText(GetLastError()) + ")";
        return KeyFile::Unknown;
    }
    return KeyFile::Gone;
}
