// The tracks a command names: files as given, the audio files of folders (optionally with their
// subfolders) and lists of paths, one a line. Standard C++ only; list files are UTF-8.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

struct SkippedFile {
    std::filesystem::path path;
    std::string why;  // "no audio by its name or its first bytes", "not a regular file"
};

struct TrackList {
    std::vector<std::filesystem::path> files;
    size_t skipped = 0;                     // files in scanned folders that are no audio
    std::vector<SkippedFile> skippedFiles;  // the same files, by name
    std::vector<std::string> errors;        // "PATH: why", for folders or lists that could not be read
};

// A command-line argument: a folder adds its audio files in name order (with recursive, those of
// its subfolders too), or itself when it holds none; anything else is added as it is, to
// succeed or fail by name later.
void AddArgument(const std::filesystem::path& arg, bool recursive, TrackList& list);

// Each non-empty line of a list is one path, added as it is (a folder named there fails as one).
void AddListed(std::istream& in, TrackList& list);
// The list in the file listPath, or standard input for "-".
void AddListFile(const std::string& listPath, TrackList& list);

// An audio file by its extension in any case (.wav, .mp3, .m4a, .wma, .opus, .ape, .mka, ...) or
// by its first bytes.
bool LooksLikeAudio(const std::filesystem::path& file);
bool AudioExtension(const std::filesystem::path& file);
// The format that a file's first bytes (up to 32) announce: a container's or codec's magic
// (RIFF WAVE, AIFF, FLAC, Ogg, ID3, ftyp, the ASF header, wvpk, MAC, EBML, MPCK, ...) or an MPEG
// audio or ADTS frame header; null for none.
const char* AudioContent(const unsigned char* head, size_t n);

// What both tools say of a folder that reached them in place of its files, when it holds no
// audio file (with the --recursive hint where its subfolders were not searched); empty for a
// folder that holds some.
std::string NoAudioFolderText(const std::filesystem::path& folder, bool recursive);

// What both tools print of the skipped files: "skipped 1 file that is no audio", or empty for none.
std::string SkippedText(size_t skipped);
// One line per skipped file, "skipped PATH: why\n", for --verbose.
std::string SkippedNames(const TrackList& list);

// A path from a UTF-8 string, and back.
std::filesystem::path PathFromUtf8(const std::string& text);
std::string PathToUtf8(const std::filesystem::path& path);
