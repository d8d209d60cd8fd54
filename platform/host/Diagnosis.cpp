/*
 * Turns failures of the database location and of the measurement into messages that name a likely
 * cause and often a remedy. DatabaseProblem goes from the registry value to the folder, the disk,
 * write access and at last the file, each check relying on the ones before it; an empty string
 * means that no problem was found. NothingMeasuredText works by elimination from the header's
 * facts and the observed stream. The checks keep no state, but the write test briefly creates a
 * file in the database folder.
 */
#include "Diagnosis.h"

#include <windows.h>
#include <shlwapi.h>

#include "BufferProbe.h"
#include "Database.h"
#include "HostText.h"
#include "PreAnalyser.h"

namespace {

const std::string LOCATION_NAME = "HKCU\\" + Utf8(MEDIADB_LOCATION_KEY) + "\\" + Utf8(MEDIADB_LOCATION_VALUE);
constexpr ULONGLONG MIN_FREE_BYTES = 64 * 1024;  // room for a track's record and the database's rewrite

// Gives an empty text when no separator is left, which ends the climb in DatabaseProblem:
// C:\Music\Db, C:\Music, C:, then empty.
std::wstring Folder(const std::wstring& file)
{
    std::wstring folder = file;
    const size_t slash = folder.find_last_of(L"\\/");
    folder.resize(slash == std::wstring::npos ? 0 : slash);
    return folder;
}

std::string LocationProblem(const LocationValue& v)
{
    // An absent value is no problem.
    if (!v.present)
        return std::string();
    if (v.tooLong)
        return "invalid Location value: longer than 1023 characters (" + LOCATION_NAME + ")";
    if (v.type != REG_SZ)
        return "invalid Location value: registry type " + std::to_string(v.type) + ", not a string (REG_SZ) (" +
               LOCATION_NAME + ")";
    // Accepts a drive with a separator, such as D:/Music, or a path that starts with two
    // backslashes. C:Music fails, since its third character is no separator.
    const bool absolute = (v.text.size() >= 3 && v.text[1] == L':' && (v.text[2] == L'\\' || v.text[2] == L'/')) ||
                          v.text.compare(0, 2, L"\\\\") == 0;
    // The search for forbidden characters starts at index 2, past the drive letter and colon or
    // the two leading backslashes.
    if (v.text.empty() || !absolute || v.text.find_first_of(L"<>\"|?*", 2) != std::wstring::npos)
        return "invalid Location value \"" + Utf8(v.text) + "\": not a full folder path such as C:\\Music\\Database (" +
               LOCATION_NAME + ")";
    return std::string();
}

// Whether a file can be made in folder; the probe file is removed again.
bool Writable(const std::wstring& folder, DWORD& error)
{
    wchar_t probe[MAX_PATH];
    // With 0 as its number the call picks a free name and creates the file itself, so success
    // shows that the folder takes new files. The error code must be read before another call
    // replaces it.
    if (!GetTempFileNameW(folder.c_str(), L"orl", 0, probe)) {
        error = GetLastError();
        return false;
    }
    DeleteFileW(probe);
    return true;
}

}  // namespace

std::string DatabaseProblem(bool mustExist)
{
    const std::string location = LocationProblem(ReadLocationValue());
    if (!location.empty())
        return location;
    const std::wstring file = DatabaseFilePath();
    const std::wstring folder = Folder(file);
    // The database makes a missing folder itself, when the nearest existing one above takes it.
    std::wstring existing = folder;
    DWORD attributes = GetFileAttributesW(existing.c_str());
    // Climbs to the nearest path that exists. With C:\Music\Db missing and C:\Music there,
    // existing ends as C:\Music and differs from folder.
    while (attributes == INVALID_FILE_ATTRIBUTES && !Folder(existing).empty()) {
        existing = Folder(existing);
        attributes = GetFileAttributesW(existing.c_str());
    }
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return "the database folder " + Utf8(folder) + " does not exist and cannot be made: create it, or set " +
               LOCATION_NAME + " to a folder that exists";
    // The path that exists may be a plain file, under which no folder can be made.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "the database folder " + Utf8(folder) + " cannot be made: " + Utf8(existing) +
               " is a file, not a folder: correct " + LOCATION_NAME;
    // A folder still to be made holds no database: an error for a caller that needs one, and fine
    // for one about to acquire.
    if (existing != folder)
        return mustExist ? "no database at " + Utf8(file) + " (nothing acquired yet)" : std::string();
    ULARGE_INTEGER free{};
    // Checked before writing: a full disk is the likelier cause than a failing one.
    if (GetDiskFreeSpaceExW(folder.c_str(), &free, nullptr, nullptr) && free.QuadPart < MIN_FREE_BYTES)
        return "the disk of " + Utf8(folder) + " is full (" + std::to_string(free.QuadPart) +
               " bytes free): make room on it";
    DWORD error = 0;
    if (!Writable(folder, error))
        return "the database folder " + Utf8(folder) + " is not writable (" + Win32ErrorText(error) +
               "): allow writing to it, or set " + LOCATION_NAME + " to another folder";
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES)
        return mustExist ? "no database at " + Utf8(file) + " (nothing acquired yet)" : std::string();
    CTrackReader reader;
    std::string why;
    // The advice hangs on these two words in the reader's message; rewording them there would
    // silently drop it.
    if (!reader.Open(file, why))
        return why + (why.find("DAMAGED") != std::string::npos || why.find("VERSION") != std::string::npos
                          ? ": move the damaged file aside and acquire again"
                          : "");
    return std::string();
}

// The order matters: the last answers hold only because the earlier causes were ruled out. Facts
// from the stream are used only when measured is set.
std::string NothingMeasuredText(const WavInfo& wav, const StreamFacts& facts)
{
    const std::string nothing = "nothing measured: ";
    // A file of another format than WAV has no header facts (rate 0): only the stream is left.
    if (wav.sampleRate != 0 && wav.frames < static_cast<uint64_t>(BLOCK_FRAMES))
        return nothing + "the track holds " + std::to_string(wav.frames) + " frames, fewer than one block of " +
               std::to_string(BLOCK_FRAMES);
    if (facts.measured && facts.bytes == 0)
        return "the decoder delivered no audio (orlo-host acquire --buffers FILE shows what it delivers)";
    if (wav.bitsPerSample == 8 && wav.channels == 1 && (wav.dataBytes & 1))
        return nothing + "Wine's WAVE parser may deliver nothing for an odd-sized 8-bit mono data chunk "
                         "(orlo-host acquire --buffers FILE shows what it delivers)";
    // For 16-bit stereo nBlockAlign is 4, so a block of 1024 frames takes 4096 bytes; a largest
    // buffer of 3840 bytes falls short and is reported as 960 frames. The test for a positive size
    // also keeps the division below from dividing by zero.
    const long blockBytes = static_cast<long>(facts.format.nBlockAlign) * BLOCK_FRAMES;
    if (facts.measured && blockBytes > 0 && facts.largest < blockBytes)
        return nothing + "the decoder's buffers were all shorter than one block of " + std::to_string(BLOCK_FRAMES) +
               " frames (the largest held " + std::to_string(facts.largest / facts.format.nBlockAlign) +
               "; orlo-host acquire --buffers FILE shows them)";
    // Audio came, and in buffers long enough where the format was known, so silence is the cause
    // left.
    if (facts.measured)
        return nothing + "the blocks measured held only silence";
    return nothing + "the decoder's buffers could not be looked at once more (orlo-host acquire --buffers FILE "
                     "shows them)";
}

std::string DurationRefused(int32_t seconds)
{
    if (seconds == 0)
        return "shorter than one second, not measured";
    return "the acquirer refused the duration of " + std::to_string(seconds) + " s, not measured";
}
