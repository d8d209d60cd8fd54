// The tracks a command names: files as given, the audio files of folders (optionally with their
// subfolders) and lists of paths, one a line. Standard C++ only; list files are UTF-8.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

struct TrackList {
    std::vector<std::filesystem::path> files;
    size_t skipped = 0;               // files in scanned folders that are no audio
    std::vector<std::string> errors;  // "PATH: why", for folders or lists that could not be read
};

// A command-line argument: a folder adds its audio files in name order (with recursive, those of
// its subfolders too), or itself when it holds none; anything else is added as it is, to
// succeed or fail by name later.
void AddArgument(const std::filesystem::path& arg, bool recursive, TrackList& list);

// Each non-empty line of a list is one path, added as it is (a folder named there fails as one).
void AddListed(std::istream& in, TrackList& list);
// The list in the file listPath, or standard input for "-".
void AddListFile(const std::string& listPath, TrackList& list);

// An audio file by its extension (.wav, .flac, ...) or by its first bytes (RIFF/RF64 WAVE, AIFF,
// FLAC, Ogg, .snd, CAF, W64).
bool LooksLikeAudio(const std::filesystem::path& file);

// What both tools print of the skipped files: "skipped 1 file that is no audio", or empty for none.
std::string SkippedText(size_t skipped);

// A path from a UTF-8 string, and back.
std::filesystem::path PathFromUtf8(const std::string& text);
std::string PathToUtf8(const std::filesystem::path& path);
