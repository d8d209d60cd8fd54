// orlo-level: measures audio files with the level analysis engine and prints their profiles.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Analysis.h"
#include "FileCheck.h"
#include "LevelPage.h"
#include "Levelling.h"
#include "Report.h"
#include "TrackList.h"

namespace {

const char USAGE[] = "usage: orlo-level [OPTION...] FILE|DIR...\n"
                     "  Measures each audio file as the Orlo Metadata filter would and prints its level profile.\n"
                     "  --json             one JSON object per file, one per line\n"
                     "  --summary          one line per track: level, peak, spread, valid and the gain to --target\n"
                     "  --csv              the summary as CSV, with a header row\n"
                     "  --target DB        the level the gains aim at (default: -22.35, about -18 LUFS on music)\n"
                     "  --albums           the summary, CSV or page also gives each folder one album gain\n"
                     "  --html FILE        the summary as a page of HTML, with each track's histogram\n"
                     "  --verbose          names the files that folder scans skip\n"
                     "  --recursive, -r    folders are searched with their subfolders\n"
                     "  --files-from LIST  also the files listed in LIST, one path a line (- for standard input)\n"
                     "  --progress         a line per file and through long tracks on standard error (default when\n"
                     "                     standard error is a terminal)\n"
                     "  --seed N           another block sampling, repeatable (N: 0..4294967295); without it the\n"
                     "                     blocks are those the plug-in picks under Windows\n"
                     "  --buffer-bytes N   bytes per buffer fed to the engine (default: one second of audio)\n"
                     "  --version          the version of orlo-level\n"
                     "Exit status: 0 all measured, 1 a file failed or gave no profile, 2 a usage error.\n";

int UsageError(const std::string& why)
{
    std::cerr << "orlo-level: " << why << "\n" << USAGE;
    return 2;
}

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= max;
}

bool ParseDb(const std::string& text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && errno == 0 && value >= -100.0 && value <= 100.0;
}

enum class View { Full, Json, Summary, Csv, Html };

// When the file last changed, local time, for the page's date column.
std::string ModifiedText(const std::string& file)
{
    struct stat st {};
    struct tm local {};
    char text[32] = "";
    if (stat(file.c_str(), &st) == 0 && localtime_r(&st.st_mtime, &local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Progress on standard error: the file's place in the batch, and every tenth of a long track.
class Progress {
public:
    Progress(bool on, size_t total) : on_(on), total_(total) {}
    void Start(size_t index, const std::string& file)
    {
        file_ = file;
        shown_ = 0;
        if (on_)
            std::cerr << "[" << index + 1 << "/" << total_ << "] " << file << "\n";
    }
    void Step(int64_t done, int64_t total)
    {
        if (!on_ || total < LONG_TRACK_FRAMES)
            return;
        const int tenth = static_cast<int>(done * 10 / total);
        if (tenth > shown_ && tenth < 10) {
            shown_ = tenth;
            std::cerr << "  " << file_ << ": " << tenth * 10 << "%\n";
        }
    }

private:
    static constexpr int64_t LONG_TRACK_FRAMES = 48000LL * 600;  // ten minutes at the highest rate
    bool on_;
    size_t total_;
    std::string file_;
    int shown_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    AnalysisOptions options;
    View view = View::Full;
    bool recursive = false, progress = isatty(STDERR_FILENO) != 0, verbose = false;
    LevellingOptions levelling;
    std::string html;
    std::vector<std::string> arguments, lists;
    bool optionsDone = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            arguments.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << USAGE;
            return 0;
        } else if (arg == "--version") {
            std::cout << "orlo-level " ORLO_VERSION "\n";
            return 0;
        } else if (arg == "--json") {
            view = View::Json;
        } else if (arg == "--summary") {
            view = View::Summary;
        } else if (arg == "--csv") {
            view = View::Csv;
        } else if (arg == "--recursive" || arg == "-r") {
            recursive = true;
        } else if (arg == "--progress") {
            progress = true;
        } else if (arg == "--albums") {
            levelling.albums = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            std::string name = arg, value;
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            } else if (arg == "--seed" || arg == "--buffer-bytes" || arg == "--target" || arg == "--files-from" ||
                       arg == "--html") {
                if (i + 1 >= argc)
                    return UsageError(arg + " needs a value");
                value = argv[++i];
            }
            unsigned long long n = 0;
            double db = 0;
            if (name == "--seed") {
                if (!ParseNumber(value, 0xFFFFFFFFull, n))
                    return UsageError("bad --seed: " + value);
                options.seeded = true;
                options.seed = static_cast<uint32_t>(n);
            } else if (name == "--buffer-bytes") {
                if (!ParseNumber(value, MAX_BUFFER_BYTES, n) || n == 0) {
                    return UsageError("bad --buffer-bytes: " + value + " (1.." + std::to_string(MAX_BUFFER_BYTES) +
                                      ")");
                }
                options.bufferBytes = static_cast<int32_t>(n);
            } else if (name == "--target") {
                if (!ParseDb(value, db))
                    return UsageError("bad --target: " + value + " (dB, -100..100)");
                levelling.targetDb = db;
            } else if (name == "--html") {
                if (value.empty())
                    return UsageError("--html needs a file name");
                html = value;
                view = View::Html;
            } else if (name == "--files-from") {
                lists.push_back(value);
            } else {
                return UsageError("unknown option " + arg);
            }
        }
    }
    if ((levelling.targetDb || levelling.albums) && view != View::Summary && view != View::Csv && view != View::Html)
        return UsageError("--target and --albums apply to --summary, --csv and --html");
    // A page that cannot be written fails before anything is measured.
    std::ofstream page;
    if (view == View::Html)
        page.open(PathFromUtf8(html), std::ios::binary);
    if (view == View::Html && !page) {
        std::cerr << "orlo-level: " << html << ": cannot write the page\n";
        return 1;
    }

    TrackList tracks;
    for (const std::string& arg : arguments)
        AddArgument(PathFromUtf8(arg), recursive, tracks);
    for (const std::string& list : lists)
        AddListFile(list, tracks);
    int status = 0;
    for (const std::string& error : tracks.errors) {
        std::cerr << "orlo-level: " << error << "\n";
        status = 1;
    }
    if (verbose)
        std::cerr << SkippedNames(tracks);
    if (tracks.skipped)
        std::cerr << "orlo-level: " << SkippedText(tracks.skipped) << "\n";
    if (tracks.files.empty()) {
        if (status != 0 || tracks.skipped)
            return status ? status : 1;
        return UsageError(arguments.empty() && lists.empty() ? "no files given" : "no audio files found");
    }

    Progress shown(progress, tracks.files.size());
    options.progress = [&shown](int64_t done, int64_t total) { shown.Step(done, total); };
    std::vector<TrackLevel> levels;
    for (size_t k = 0; k < tracks.files.size(); ++k) {
        const std::string file = PathToUtf8(tracks.files[k]);
        shown.Start(k, file);
        Analysis analysis;
        std::string error;
        if (!CheckRegularFile(file, error) || !AnalyseFile(file, options, analysis, error)) {
            std::cerr << "orlo-level: " << file << ": " << error << "\n";
            if (view == View::Json)
                PrintJsonError(std::cout, file, error);
            status = 1;
            continue;
        }
        if (view == View::Json)
            PrintJson(std::cout, analysis);
        else if (view == View::Full)
            PrintText(std::cout, analysis);
        else
            levels.push_back({file, analysis.profile, ModifiedText(file)});
        const std::string converted = PlatformConverts(analysis);
        if (!converted.empty())
            std::cerr << "orlo-level: " << file << ": note: " << converted << "\n";
        const std::string nothing = NothingMeasured(analysis);
        if (!nothing.empty()) {
            std::cerr << "orlo-level: " << file << ": " << nothing << "\n";
            status = 1;
        }
    }
    if (view == View::Summary || view == View::Csv) {
        const Levelling l = ComputeLevelling(levels, levelling);
        std::cout << (view == View::Csv ? LevellingCsv(l) : LevellingText(l));
    } else if (view == View::Html) {
        page << LevellingHtml(ComputeLevelling(levels, levelling),
                              {"orlo-level: " + std::to_string(levels.size()) + " tracks", "Modified"});
        if (!page.flush()) {
            std::cerr << "orlo-level: " << html << ": cannot write the page\n";
            return 1;
        }
    }
    // A report lost on the way out (full disk, closed pipe) must not look like success.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "orlo-level: cannot write the report to standard output\n";
        return 1;
    }
    return status;
}
