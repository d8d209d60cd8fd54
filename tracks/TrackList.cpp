#include "TrackList.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool StartsWith(const char* bytes, size_t n, const char* magic, size_t at = 0)
{
    const size_t len = std::strlen(magic);
    return n >= at + len && std::memcmp(bytes + at, magic, len) == 0;
}

bool AudioExtension(const fs::path& file)
{
    std::string ext = PathToUtf8(file.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const known[] = {".wav",  ".wave", ".flac", ".ogg", ".oga", ".opus", ".aif",
                                        ".aiff", ".aifc", ".au",   ".snd", ".caf", ".w64",  ".rf64"};
    return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return ext == k; });
}

}  // namespace

std::string SkippedText(size_t skipped)
{
    if (skipped == 0)
        return "";
    return "skipped " + std::to_string(skipped) +
           (skipped == 1 ? " file that is no audio" : " files that are no audio");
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
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

bool LooksLikeAudio(const fs::path& file)
{
    if (AudioExtension(file))
        return true;
    std::ifstream in(file, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    const size_t n = static_cast<size_t>(in.gcount());
    return ((StartsWith(head, n, "RIFF") || StartsWith(head, n, "RF64")) && StartsWith(head, n, "WAVE", 8)) ||
           (StartsWith(head, n, "FORM") && (StartsWith(head, n, "AIFF", 8) || StartsWith(head, n, "AIFC", 8))) ||
           StartsWith(head, n, "fLaC") || StartsWith(head, n, "OggS") || StartsWith(head, n, ".snd") ||
           StartsWith(head, n, "caff") || StartsWith(head, n, "riff");
}

void AddArgument(const fs::path& arg, bool recursive, TrackList& list)
{
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
        list.files.push_back(arg);
        return;
    }
    std::vector<fs::path> found;
    const auto visit = [&](const fs::directory_entry& entry) {
        std::error_code e;
        // Under Windows a name it cannot hold ("a:b.wav", listed by Wine from a Unix folder) is
        // no path below the folder at all: it is named as such, never taken for no audio.
        if (entry.path().root_name() != arg.root_name()) {
            list.errors.push_back(PathToUtf8(arg) + ": a file whose name Windows cannot hold: \"" +
                                  PathToUtf8(entry.path()) + "\" (rename it)");
            return;
        }
        const bool regular = entry.is_regular_file(e);
        // A file that cannot even be looked at fails by its name later.
        if (e || (regular && LooksLikeAudio(entry.path())))
            found.push_back(entry.path());
        else if (!entry.is_directory(e))
            ++list.skipped;
    };
    const auto options = fs::directory_options::skip_permission_denied;
    if (recursive) {
        for (fs::recursive_directory_iterator it(arg, options, ec), end; !ec && it != end; it.increment(ec))
            visit(*it);
    } else {
        for (fs::directory_iterator it(arg, options, ec), end; !ec && it != end; it.increment(ec))
            visit(*it);
    }
    if (ec)
        list.errors.push_back(PathToUtf8(arg) + ": cannot read the folder: " + ec.message());
    // A folder with nothing to measure fails by its name.
    if (found.empty() && !ec)
        found.push_back(arg);
    std::sort(found.begin(), found.end());
    list.files.insert(list.files.end(), found.begin(), found.end());
}

void AddListed(std::istream& in, TrackList& list)
{
    std::string line;
    while (std::getline(in, line)) {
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
    std::ifstream in(PathFromUtf8(listPath), std::ios::binary);
    if (!in) {
        list.errors.push_back(listPath + ": cannot read the list of files");
        return;
    }
    AddListed(in, list);
}
