#include "Diagnosis.h"

#include <windows.h>
#include <shlwapi.h>

#include <cstdio>

#include "BufferProbe.h"
#include "Database.h"
#include "HostText.h"
#include "PreAnalyser.h"

namespace {

const std::string LOCATION_NAME = "HKCU\\" + Utf8(MEDIADB_LOCATION_KEY) + "\\" + Utf8(MEDIADB_LOCATION_VALUE);
constexpr ULONGLONG MIN_FREE_BYTES = 64 * 1024;  // room for a track's record and the database's rewrite

std::wstring Folder(const std::wstring& file)
{
    std::wstring folder = file;
    const size_t slash = folder.find_last_of(L"\\/");
    folder.resize(slash == std::wstring::npos ? 0 : slash);
    return folder;
}

std::string InvalidLocation(const std::wstring& text, const std::string& why)
{
    return "invalid Location value \"" + Utf8(text) + "\": " + why + " (" + LOCATION_NAME + ")";
}

// What Windows cannot use as a folder: a name ending in a space or a dot, a ':' past the drive,
// characters no name may hold.
std::string FolderNameProblem(const std::wstring& text)
{
    if (text.find_first_of(L"<>\"|?*", 2) != std::wstring::npos || text.find(L':', 2) != std::wstring::npos)
        return InvalidLocation(text,
                               "a folder name holds a character Windows does not allow in names (< > : \" | ? *)");
    size_t from = text.compare(0, 2, L"\\\\") == 0 ? 2 : 3;
    while (from < text.size()) {
        size_t end = text.find_first_of(L"\\/", from);
        end = end == std::wstring::npos ? text.size() : end;
        const std::wstring name = text.substr(from, end - from);
        if (!name.empty() && name != L"." && name != L".." && (name.back() == L' ' || name.back() == L'.'))
            return InvalidLocation(text, "the folder name \"" + Utf8(name) +
                                             "\" ends in a space or a dot, which Windows drops from names");
        from = end + 1;
    }
    return std::string();
}

// A network folder: its share must answer before anything can be made below it.
std::string ShareProblem(const std::wstring& text)
{
    const size_t server = text.find_first_of(L"\\/", 2);
    const size_t share = server == std::wstring::npos ? server : text.find_first_of(L"\\/", server + 1);
    const std::wstring root = share == std::wstring::npos ? text : text.substr(0, share);
    if (server == std::wstring::npos || server + 1 >= root.size())
        return InvalidLocation(text, "a network path needs a server and a share, as \\\\server\\share\\folder");
    if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES)
        return "the network share " + Utf8(root) + " of the database folder cannot be reached (" +
               Win32ErrorText(GetLastError()) + "): connect it, or set " + LOCATION_NAME + " to a local folder";
    return std::string();
}

std::string LocationProblem(const LocationValue& v)
{
    if (!v.present)
        return std::string();
    if (v.tooLong)
        return "invalid Location value: longer than 1023 characters (" + LOCATION_NAME + ")";
    if (v.type != REG_SZ)
        return "invalid Location value: registry type " + std::to_string(v.type) + ", not a string (REG_SZ) (" +
               LOCATION_NAME + ")";
    const bool unc = v.text.compare(0, 2, L"\\\\") == 0;
    const bool absolute = unc || (v.text.size() >= 3 && v.text[1] == L':' && (v.text[2] == L'\\' || v.text[2] == L'/'));
    if (v.text.empty() || !absolute)
        return InvalidLocation(v.text, "not a full folder path such as C:\\Music\\Database");
    // The plug-in appends the file name within MAX_PATH; a longer path fails before any folder is made.
    if (v.text.size() + 1 + wcslen(MEDIADB_FILE_NAME) >= MAX_PATH)
        return InvalidLocation(v.text.substr(0, 40) + L"...",
                               std::to_string(v.text.size()) + " characters long: with the file name " +
                                   Utf8(MEDIADB_FILE_NAME) + " the path must stay under " + std::to_string(MAX_PATH) +
                                   " characters");
    const std::string name = FolderNameProblem(v.text);
    if (!name.empty())
        return name;
    return unc ? ShareProblem(v.text) : std::string();
}

// Whether a file can be made and written in folder, tried for real: a check of names alone
// passes under Wine where the write fails. The probe file is removed again.
bool Writable(const std::wstring& folder, DWORD& error)
{
    // A name of this thread's own, so that two hosts probing at once do not collide.
    const std::wstring probe = folder + L"\\orlo-write-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetCurrentThreadId()) + L".tmp";
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    DWORD written = 0;
    const bool ok = WriteFile(file, "orlo", 4, &written, nullptr) && written == 4 && FlushFileBuffers(file);
    error = ok ? 0 : GetLastError();
    CloseHandle(file);
    DeleteFileW(probe.c_str());
    return ok;
}

// A file of the database that exists must be a file that can be written.
std::string WritableFileProblem(const std::wstring& path, const char* what)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::string();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::string("a folder is in the way of the ") + what + " " + Utf8(path) + ": remove it";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string("the ") + what + " " + Utf8(path) + " cannot be written (" + Win32ErrorText(GetLastError()) +
               "): make it writable (read-only, immutable or owned by another user)";
    CloseHandle(file);
    return std::string();
}

// The nearest folder at or above folder that exists, or empty.
std::wstring NearestExisting(const std::wstring& folder, DWORD& attributes)
{
    std::wstring existing = folder;
    attributes = GetFileAttributesW(existing.c_str());
    while (attributes == INVALID_FILE_ATTRIBUTES && !Folder(existing).empty()) {
        existing = Folder(existing);
        attributes = GetFileAttributesW(existing.c_str());
    }
    return attributes == INVALID_FILE_ATTRIBUTES ? std::wstring() : existing;
}

// The folder, or the one the database would make it in, must take a file.
std::string FolderProblem(const std::wstring& folder)
{
    DWORD attributes = 0;
    const std::wstring existing = NearestExisting(folder, attributes);
    if (existing.empty())
        return "the database folder " + Utf8(folder) + " does not exist and cannot be made: create it, or set " +
               LOCATION_NAME + " to a folder that exists";
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "the database folder " + Utf8(folder) + " cannot be made: " + Utf8(existing) +
               " is a file, not a folder: set " + LOCATION_NAME + " to a folder";
    ULARGE_INTEGER free{};
    // Checked before writing: a full disk is the likelier cause than a failing one.
    if (GetDiskFreeSpaceExW(existing.c_str(), &free, nullptr, nullptr) && free.QuadPart < MIN_FREE_BYTES)
        return "the disk of " + Utf8(existing) + " is full (" + std::to_string(free.QuadPart) +
               " bytes free): make room on it";
    DWORD error = 0;
    if (Writable(existing, error))
        return std::string();
    if (existing != folder)
        return "the database folder " + Utf8(folder) + " cannot be made: " + Utf8(existing) + " is not writable (" +
               Win32ErrorText(error) + "): allow writing to it, or set " + LOCATION_NAME + " to another folder";
    return "the database folder " + Utf8(folder) + " is not writable (" + Win32ErrorText(error) +
           "): allow writing to it, or set " + LOCATION_NAME + " to another folder";
}

// What the database component's own answer to Open says to do.
std::string OpenAdvice(LONG code, const std::wstring& file, const std::string& why)
{
    switch (code) {
    case MDB_E_DAMAGED:
    case MDB_E_VERSION:
        return why + ": move the damaged file aside and acquire again";
    case MDB_E_OLD_FORMAT:
        return why + ": a database of the first format; platform/mediadb/FORMAT.md says how to convert it";
    case MDB_E_READ_ONLY:
        return "the database file " + Utf8(file) + " cannot be written: make it writable (" + why + ")";
    case MDB_E_LOCKED:
        return "another process held the database " + Utf8(file) + " locked for more than " +
               std::to_string(MDB_LOCK_WAIT_MS / 1000) + " s, the longest a write waits for it (" + why + ")";
    case MDB_E_NO_FOLDER:
        return "the database folder " + Utf8(Folder(file)) + " cannot be made (" + why + ")";
    default:
        return why;
    }
}

}  // namespace

std::string DatabaseProblem(DatabaseUse use)
{
    const std::string location = LocationProblem(ReadLocationValue());
    if (!location.empty())
        return location;
    const std::wstring file = DatabaseFilePath();
    if (file.empty())
        return "the database folder cannot be found: set " + LOCATION_NAME + " to a full folder path";
    const bool exists = GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (use == DatabaseUse::Read && !exists) {
        const std::string folder = FolderProblem(Folder(file));
        return !folder.empty() ? folder : "no database at " + Utf8(file) + " (nothing acquired yet)";
    }
    // Each part that a write needs is tried for real: the component's codes name only the first.
    if (use == DatabaseUse::Write) {
        std::string problem = FolderProblem(Folder(file));
        if (problem.empty() && exists)
            problem = WritableFileProblem(file, "database file");
        if (!problem.empty() || !exists)
            return problem;
    }
    CTrackReader reader;
    std::string why;
    return reader.Open(file, why) ? std::string() : OpenAdvice(reader.OpenResult(), file, why);
}

std::string DatabaseCodeText(LONG code, const std::wstring& file)
{
    return OpenAdvice(code, file, DatabaseResultText(code));
}

std::string DatabaseWriteProblem()
{
    const std::wstring file = DatabaseFilePath();
    // A database not made yet is the plug-in's to create: nothing to ask.
    if (file.empty() || GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::string();
    CTrackReader reader;
    std::string why;
    if (!reader.Open(file, why))
        return why;
    const LONG code = reader.ProbeWrite();
    switch (code) {
    case MDB_E_READ_ONLY:
    case MDB_E_NO_FOLDER:
    case MDB_E_LOCKED:
    case MDB_E_IO:
    case MDB_E_FULL:
        return "the database takes no write: " + DatabaseCodeText(code, file);
    default:
        return std::string();
    }
}

std::string DatabaseWriteFault()
{
    const std::string problem = DatabaseProblem(DatabaseUse::Write);
    return problem.empty() ? DatabaseWriteProblem() : problem;
}

std::string NothingMeasuredText(const WavInfo& wav, int32_t stated, const StreamFacts& facts)
{
    const std::string nothing = "nothing measured: ";
    // A file of another format than WAV has no header facts (rate 0): only the stream is left.
    if (wav.sampleRate != 0 && wav.frames < static_cast<uint64_t>(BLOCK_FRAMES))
        return nothing + "the track holds " + std::to_string(wav.frames) + " frames, fewer than one block of " +
               std::to_string(BLOCK_FRAMES);
    const double played = facts.format.nAvgBytesPerSec ? double(facts.bytes) / facts.format.nAvgBytesPerSec : -1;
    const std::string shortPlay = PlayedShortText(played, stated);
    if (facts.measured && facts.bytes == 0)
        return "the decoder delivered no audio (orlo-host acquire --buffers FILE shows what it delivers)";
    if (wav.bitsPerSample == 8 && wav.channels == 1 && (wav.dataBytes & 1))
        return nothing + "Wine's WAVE parser may deliver nothing for an odd-sized 8-bit mono data chunk "
                         "(orlo-host acquire --buffers FILE shows what it delivers)";
    // The filter gathers short buffers into whole blocks: only a stream of less than one block in
    // all gives none.
    const uint64_t blockBytes = static_cast<uint64_t>(facts.format.nBlockAlign) * BLOCK_FRAMES;
    if (facts.measured && blockBytes > 0 && facts.bytes < blockBytes)
        return nothing + "the decoder delivered " + std::to_string(facts.bytes / facts.format.nBlockAlign) +
               " frames, fewer than one block of " + std::to_string(BLOCK_FRAMES) +
               " (orlo-host acquire --buffers FILE shows them)";
    if (facts.measured && !shortPlay.empty())
        return nothing + shortPlay;
    if (facts.measured)
        return nothing + "the blocks measured held only silence";
    return nothing + "the decoder's buffers could not be looked at once more (orlo-host acquire --buffers FILE "
                     "shows them)";
}

std::string DurationRefused(int32_t seconds)
{
    if (seconds == 0)
        return Words(CauseOf(CauseKind::TooShort));
    return "the acquirer refused the duration of " + std::to_string(seconds) + " s, not measured";
}

std::string PlayedShortText(double played, int32_t stated)
{
    if (played < 0 || stated - played < 10 || played * 2 >= stated)
        return std::string();
    char text[160];
    std::snprintf(text, sizeof text,
                  "played %.1f s of a stated %ld s: the file's stated length is wrong or the file is damaged", played,
                  static_cast<long>(stated));
    return text;
}
