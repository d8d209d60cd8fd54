/*
 * Collects paths from arguments and list files into one TrackList, to which each call appends.
 * AddArgument passes a non-folder through unchecked and scans a folder, where LooksLikeAudio
 * decides by extension first and by the leading bytes only when that fails. AddListFile feeds
 * AddListed, which neither scans folders nor tests for audio. Folders and lists that cannot be
 * read become texts in errors, while a doubtful path stays in files to fail when it is opened.
 */
#include "TrackList.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The length test comes first, so a short file is never compared past the n bytes read. The magic
// ends at its first zero byte, so a signature that contains one cannot be tested here.
bool StartsWith(const unsigned char* bytes, size_t n, const char* magic, size_t at = 0)
{
    const size_t len = std::strlen(magic);
    return n >= at + len && std::memcmp(bytes + at, magic, len) == 0;
}

// An MPEG audio frame header (layer I to III, any version) or an ADTS AAC header: the sync
// bits and no reserved field, so that a stray 0xFF byte is not taken for one.
bool FrameSync(const unsigned char* h, size_t n)
{
    if (n < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return false;
    // Version 1 is reserved, and layer 0 is no MPEG audio layer, which leaves it to mark ADTS. FF
    // FB 90 gives version 3 and layer 1 (Layer III), bitrate index 9 and sampling index 0, and is
    // accepted.
    const int version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;
    if (layer == 0)  // ADTS: twelve sync bits, then a sampling index below 13
        return (h[1] & 0xF0) == 0xF0 && ((h[2] >> 2) & 0xF) < 13;
    // Bitrate index 15 and sampling index 3 are invalid, so a run of FF bytes is refused although
    // its sync bits match.
    return version != 1 && (h[2] >> 4) != 15 && ((h[2] >> 2) & 3) != 3;
}

// Compared with memcmp over its full size, as the zero bytes in it would cut a string short.
const unsigned char ASF_HEADER[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

}  // namespace

std::string SkippedText(size_t skipped)
{
    if (skipped == 0)
        return "";
    return "skipped " + std::to_string(skipped) +
           (skipped == 1 ? " file that is no audio" : " files that are no audio");
}

std::string NoAudioFolderText(const fs::path& folder, bool recursive)
{
    // Repeats the scan into a scratch list and looks for AddArgument's sign of an empty folder:
    // the folder itself as the sole entry. A plain file would give the same sign, so the caller
    // must pass a folder. When the scan fails, the folder is not added and the text stays empty.
    TrackList found;
    AddArgument(folder, recursive, found);
    if (found.files.size() != 1 || found.files[0] != folder)
        return "";
    return std::string("a folder with no audio file in it") +
           (recursive ? "" : " (--recursive: and in its subfolders)");
}

std::string SkippedNames(const TrackList& list)
{
    std::string out;
    for (const SkippedFile& s : list.skippedFiles)
        out += "skipped " + PathToUtf8(s.path) + ": " + s.why + "\n";
    return out;
}

fs::path PathFromUtf8(const std::string& text)
{
#if defined(__cpp_char8_t)
    return fs::path(std::u8string(text.begin(), text.end()));
#else
    return fs::u8path(text);
#endif
}

std::string PathToUtf8(const fs::path& path)
{
    // From C++20 on, u8string returns char8_t units, so they are copied one by one into a
    // std::string; before that the same line copies plain chars.
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

bool AudioExtension(const fs::path& file)
{
    std::string ext = PathToUtf8(file.extension());
    // The lambda takes unsigned char because tolower is undefined for negative values, which UTF-8
    // bytes would be as signed char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    // What players offer as audio: PCM containers, the lossless and lossy codecs, and the audio
    // of the general containers (MP4, ASF, Matroska, WebM).
    static const char* const known[] = {
        ".wav",  ".wave", ".bwf",  ".w64", ".rf64", ".aif", ".aiff", ".aifc", ".au",   ".snd", ".caf", ".flac", ".fla",
        ".ogg",  ".oga",  ".opus", ".spx", ".mp3",  ".mp2", ".mp1",  ".mpa",  ".mpga", ".m4a", ".m4b", ".mp4",  ".aac",
        ".adts", ".3gp",  ".alac", ".wma", ".asf",  ".wv",  ".ape",  ".mpc",  ".mp+",  ".mpp", ".mka", ".webm", ".weba",
        ".ac3",  ".eac3", ".dts",  ".tta", ".tak",  ".ofr", ".amr",  ".awb",  ".ra",   ".shn", ".dsf", ".dff"};
    return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return ext == k; });
}

const char* AudioContent(const unsigned char* head, size_t n)
{
    const auto at = [&](const char* magic, size_t offset = 0) { return StartsWith(head, n, magic, offset); };
    // RIFF alone is not enough, since AVI files start with it too; the form type at offset 8
    // decides.
    if ((at("RIFF") || at("RF64") || at("BW64")) && at("WAVE", 8))
        return "WAV";
    if (at("FORM") && (at("AIFF", 8) || at("AIFC", 8)))
        return "AIFF";
    // The comparison is case-sensitive, which keeps this lower-case W64 mark apart from RIFF
    // above.
    if (at("riff"))
        return "W64";
    static const std::pair<const char*, const char*> magics[] = {{"fLaC", "FLAC"},
                                                                 {"OggS", "Ogg"},
                                                                 {".snd", "AU"},
                                                                 {"caff", "CAF"},
                                                                 {"ID3", "ID3-tagged"},
                                                                 {"wvpk", "WavPack"},
                                                                 {"MAC ", "Monkey's Audio"},
                                                                 {"MPCK", "Musepack"},
                                                                 {"MP+", "Musepack"},
                                                                 {"TTA1", "TTA"},
                                                                 {"tBaK", "TAK"},
                                                                 {"OFR ", "OptimFROG"},
                                                                 {"#!AMR", "AMR"},
                                                                 {".ra\xfd", "RealAudio"},
                                                                 {"ajkg", "Shorten"},
                                                                 {"DSD ", "DSF"},
                                                                 {"FRM8", "DSDIFF"},
                                                                 {"\x1a\x45\xdf\xa3", "Matroska"}};
    for (const auto& [magic, name] : magics)
        if (at(magic))
            return name;
    // An MP4 file starts with a 4-byte box size, so its mark stands at offset 4.
    if (at("ftyp", 4))
        return "MP4";
    if (n >= sizeof ASF_HEADER && std::memcmp(head, ASF_HEADER, sizeof ASF_HEADER) == 0)
        return "ASF";
    // Tried last because a few header bits are the weakest evidence here; the longer signatures
    // get their say first.
    if (FrameSync(head, n))
        return "MPEG audio";
    return nullptr;
}

bool LooksLikeAudio(const fs::path& file)
{
    if (AudioExtension(file))
        return true;
    std::ifstream in(file, std::ios::binary);
    unsigned char head[32] = {};
    // A file shorter than 32 bytes sets the stream's fail state, but gcount still tells how many
    // bytes arrived. One that cannot be opened gives 0, and so counts as no audio.
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return AudioContent(head, static_cast<size_t>(in.gcount())) != nullptr;
}

void AddArgument(const fs::path& arg, bool recursive, TrackList& list)
{
    std::error_code ec;
    // A missing path also gives false here instead of throwing, so it is kept as a file.
    if (!fs::is_directory(arg, ec)) {
        list.files.push_back(arg);
        return;
    }
    std::vector<fs::path> found;
    const auto visit = [&](const fs::directory_entry& entry) {
        // Kept apart from the outer ec, so that trouble with one entry does not end the walk.
        std::error_code e;
        // Under Windows a name it cannot hold ("a:b.wav", listed by Wine from a Unix folder) is
        // no path below the folder at all: it is named as such, never taken for no audio.
        if (entry.path().root_name() != arg.root_name()) {
            list.errors.push_back(PathToUtf8(arg) + ": a file whose name Windows cannot hold: \"" +
                                  PathToUtf8(entry.path()) + "\" (rename it)");
            return;
        }
        // Folders are neither tracks nor skipped files; in a recursive walk the iterator itself
        // descends into them.
        if (entry.is_directory(e))
            return;
        const bool regular = entry.is_regular_file(e);
        // A file that cannot even be looked at fails by its name later.
        if (e || (regular && LooksLikeAudio(entry.path()))) {
            found.push_back(entry.path());
            return;
        }
        list.skippedFiles.push_back(
            {entry.path(), regular ? "no audio by its name or its first bytes" : "not a regular file"});
        // Raised together with skippedFiles, so the count and the list's length agree.
        ++list.skipped;
    };
    // A subfolder that denies access is passed over without setting ec, so the rest is still
    // walked.
    const auto options = fs::directory_options::skip_permission_denied;
    if (recursive) {
        // increment(ec) reports a failure through ec instead of throwing, and the loop tests ec
        // before it touches the next entry.
        for (fs::recursive_directory_iterator it(arg, options, ec), end; !ec && it != end; it.increment(ec))
            visit(*it);
    } else {
        for (fs::directory_iterator it(arg, options, ec), end; !ec && it != end; it.increment(ec))
            visit(*it);
    }
    // Tracks found before the failure are still added below, but the folder itself is not, as this
    // error already names it.
    if (ec)
        list.errors.push_back(PathToUtf8(arg) + ": cannot read the folder: " + ec.message());
    // A folder with nothing to measure fails by its name.
    if (found.empty() && !ec)
        found.push_back(arg);
    // Directory iteration has no fixed order. Sorting found alone, before it is appended, leaves
    // tracks from earlier arguments in their places.
    std::sort(found.begin(), found.end());
    list.files.insert(list.files.end(), found.begin(), found.end());
}

void AddListed(std::istream& in, TrackList& list)
{
    std::string line;
    while (std::getline(in, line)) {
        // Lists with CRLF line ends leave a '\r' that would become part of the name. It goes
        // before the empty test, so a blank CRLF line is dropped too.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            list.files.push_back(PathFromUtf8(line));
    }
}

void AddListFile(const std::string& listPath, TrackList& list)
{
    if (listPath == "-") {
        AddListed(std::cin, list);
        return;
    }
    // Binary mode hands over the bytes as stored, and AddListed removes the '\r' itself.
    std::ifstream in(PathFromUtf8(listPath), std::ios::binary);
    if (!in) {
        list.errors.push_back(listPath + ": cannot read the list of files");
        return;
    }
    AddListed(in, list);
}
