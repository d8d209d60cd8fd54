// orlo-level: measures audio files with the level analysis engine and prints their profiles.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Analysis.h"
#include "CommandLine.h"
#include "FileCheck.h"
#include "GainTagging.h"
#include "Isolated.h"
#include "LevelPage.h"
#include "Levelling.h"
#include "Report.h"
#include "TrackList.h"

namespace {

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

struct Settings {
    AnalysisOptions analysis;
    View view = View::Full;
    bool recursive = false;
    bool progress = isatty(STDERR_FILENO) != 0;
    bool version = false;
    unsigned jobs = 1;
    bool verbose = false;
    LevellingOptions levelling;  // --target, --albums, --gain-from
    bool gainFromGiven = false;
    bool writeTags = false;  // --write-tags
    bool dryRun = false;     // --dry-run
    std::string html;            // --html FILE
    std::vector<std::string> lists;
};

std::function<bool(const std::string&, std::string&)> SetView(View& view, View value)
{
    return [&view, value](const std::string&, std::string&) {
        view = value;
        return true;
    };
}

// One row per option; the usage text and the parse are made from it.
CommandLine LevelCommandLine(Settings& s)
{
    CommandLine c;
    c.program = "orlo-level";
    c.synopsis = "[OPTION...] FILE|DIR...";
    c.about = "  Measures each audio file as the Orlo Metadata filter would and prints its level profile.\n";
    c.epilogue = "Exit status: 0 all measured, 1 a file failed, gave no profile or was not tagged, 2 a usage error.\n";
    AnalysisOptions& a = s.analysis;
    c.options = {
        {"--json", "", "", "one JSON object per file, one per line", SetView(s.view, View::Json)},
        {"--summary", "", "", "one line per track: level, peak, spread, valid and the gain to --target",
         SetView(s.view, View::Summary)},
        {"--csv", "", "", "the summary as CSV, with a header row", SetView(s.view, View::Csv)},
        {"--target", "", "DB", "the level the gains aim at (default: -22.35, about -18 LUFS on music)",
         SetDouble(-100.0, 100.0, [&s](double db) { s.levelling.targetDb = db; })},
        {"--albums", "", "", "the summary, CSV or page also gives each folder one album gain",
         SetFlag(s.levelling.albums)},
        {"--gain-from", "", "WHAT",
         "level: gains from the profile's level, as the plug-in's (the default);\nlufs: from the EBU R128 "
         "estimate, to a --target in LUFS (default -18)",
         [&s](const std::string& what, std::string& why) {
             why = "level or lufs";
             if (what != "level" && what != "lufs")
                 return false;
             s.levelling.gainFrom = what == "lufs" ? GainSource::Lufs : GainSource::Level;
             s.gainFromGiven = true;
             return true;
         }},
        {"--html", "", "FILE", "the summary as a page of HTML, with each track's histogram",
         [&s](const std::string& file, std::string& why) {
             s.html = file;
             s.view = View::Html;
             why = "a file name";
             return !file.empty();
         }},
        {"--write-tags", "", "",
         "writes ReplayGain 2.0 gains from the lufs estimate into each MP3, FLAC, Ogg,\nOpus and M4A file "
         "(album gains with --albums; peaks with --decode-all)",
         SetFlag(s.writeTags)},
        {"--dry-run", "", "", "with --write-tags: prints what would be written, and writes nothing",
         SetFlag(s.dryRun)},
        {"--verbose", "", "", "names the files that folder scans skip", SetFlag(s.verbose)},
        {"--recursive", "-r", "", "folders are searched with their subfolders", SetFlag(s.recursive)},
        {"--files-from", "", "LIST", "also the files listed in LIST, one path a line (- for standard input)",
         [&s](const std::string& list, std::string&) {
             s.lists.push_back(list);
             return true;
         }},
        {"--progress", "", "",
         "a line per file and through long tracks on standard error (default when\nstandard error is a terminal)",
         SetFlag(s.progress)},
        {"--seed", "", "N",
         "another block sampling, repeatable (N: 0..4294967295); without it the\nblocks are those the plug-in "
         "picks under Windows",
         SetUnsigned(0, 0xFFFFFFFFull,
                     [&a](unsigned long long n) {
                         a.seeded = true;
                         a.seed = static_cast<uint32_t>(n);
                     })},
        {"--buffer-bytes", "", "N", "bytes per buffer fed to the engine (default: one second of audio)",
         SetUnsigned(1, MAX_BUFFER_BYTES, [&a](unsigned long long n) { a.bufferBytes = static_cast<int32_t>(n); })},
        {"--decode-all", "", "", "decode every sample, not only around the measured blocks", SetFlag(a.fullRead)},
        {"--jobs", "-j", "N", "measure N files at once (default 1); results in the order given",
         SetUnsigned(1, 256, [&s](unsigned long long n) { s.jobs = static_cast<unsigned>(n); })},
        {"--version", "", "", "the version of orlo-level", SetFlag(s.version)},
    };
    return c;
}

// Progress on standard error: the file's place in the batch (from the parent, as the file goes
// to a worker), and every tenth of a long track (from the worker that measures it).
class Progress {
public:
    Progress(bool on, size_t total) : on_(on), total_(total) {}
    void Start(size_t index, const std::string& file) const
    {
        if (on_)
            std::cerr << "[" << index + 1 << "/" << total_ << "] " << file << "\n";
    }
    void Follow(const std::string& file)
    {
        file_ = file;
        shown_ = 0;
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

struct Measurement {
    std::string file;
    bool ok = false;
    Analysis analysis;
    std::string error;
};

// One file's report, as printed: false when it failed or gave no profile.
FileReport ReportOne(const Measurement& m, View view)
{
    FileReport r;
    std::ostringstream out;
    if (!m.ok) {
        r.Err("orlo-level: " + m.file + ": " + m.error + "\n");
        r.unmeasured.push_back({m.file, m.error});
        if (view == View::Json)
            PrintJsonError(out, m.file, m.error);
        r.Out(out.str());
        return r;
    }
    if (view == View::Json)
        PrintJson(out, m.analysis);
    else if (view == View::Full)
        PrintText(out, m.analysis);
    else
        r.levels.push_back({m.file, m.analysis.profile, ModifiedText(m.file), LoudnessOf(m.analysis)});
    r.Out(out.str());
    for (const std::string& note : Notes(m.analysis))
        r.Err("orlo-level: " + m.file + ": note: " + note + "\n");
    const std::string nothing = NothingMeasured(m.analysis);
    if (!nothing.empty())
        r.Err("orlo-level: " + m.file + ": " + nothing + "\n");
    r.ok = nothing.empty();
    return r;
}

#ifdef ORLO_FAULT_INJECTION
// Test builds only: the decode of a file whose name ends as ORLO_CRASH_DECODING says raises
// SIGSEGV after its first buffer, as a fault in a decoder library would.
void InjectFault(const std::string& file, AnalysisOptions& options)
{
    const char* name = std::getenv("ORLO_CRASH_DECODING");
    const std::string suffix = name != nullptr ? name : "";
    if (suffix.empty() || file.size() < suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    options.progress = [](int64_t, int64_t) { std::raise(SIGSEGV); };
}
#endif

// Measures the files in `jobs` worker processes and hands each report to `report` in the order
// given.
void MeasureAll(const std::vector<std::string>& files, const Settings& s,
                const std::function<void(const FileReport&)>& report)
{
    Progress shown(s.progress, files.size());
    IsolatedBatch batch;
    batch.count = files.size();
    batch.jobs = s.jobs;
    batch.starting = [&](size_t k) { shown.Start(k, files[k]); };
    batch.measure = [&](size_t k) {
        Measurement m;
        m.file = files[k];
        AnalysisOptions options = s.analysis;
        shown.Follow(m.file);
        options.progress = [&shown](int64_t done, int64_t total) { shown.Step(done, total); };
#ifdef ORLO_FAULT_INJECTION
        InjectFault(m.file, options);
#endif
        m.ok = CheckRegularFile(m.file, s.recursive, m.error) && AnalyseFile(m.file, options, m.analysis, m.error);
        FileReport r = ReportOne(m, s.view);
        if (s.writeTags && m.ok)
            r.tags.push_back(TagTargetOf(m.file, m.analysis));
        return r;
    };
    batch.lost = [&](size_t k, const std::string& why) {
        Measurement m;
        m.file = files[k];
        m.error = why;
        return ReportOne(m, s.view);
    };
    batch.report = report;
    RunIsolated(batch);
}

// The levelling views, once every file is measured; false when the page cannot be written.
bool PrintLevelling(const Settings& s, const std::vector<TrackLevel>& levels,
                    const std::vector<Unmeasured>& unmeasured, std::ofstream& page)
{
    if (s.view == View::Summary || s.view == View::Csv) {
        const Levelling levelling = ComputeLevelling(levels, s.levelling);
        std::cout << (s.view == View::Csv ? LevellingCsv(levelling) : LevellingText(levelling));
    } else if (s.view == View::Html) {
        page << LevellingHtml(ComputeLevelling(levels, s.levelling),
                              {"orlo-level: " + std::to_string(levels.size()) + " tracks", "Modified", "", unmeasured});
        if (!page.flush()) {
            std::cerr << "orlo-level: " << s.html << ": cannot write the page\n";
            return false;
        }
        std::error_code error;
        const std::filesystem::path written = std::filesystem::absolute(PathFromUtf8(s.html), error);
        std::cout << "wrote the level page to " << (error ? s.html : PathToUtf8(written)) << "\n";
    }
    return true;
}

int UsageError(const CommandLine& c, const std::string& why)
{
    std::cerr << c.program << ": " << why << "\n" << c.Usage();
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // A file's packets and buffers are megabytes: kept in the heap from one window to the next,
    // not mapped and unmapped for each.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    Settings s;
    const CommandLine commandLine = LevelCommandLine(s);
    std::vector<std::string> arguments;
    std::string error;
    switch (ParseCommandLine(commandLine, argc, argv, arguments, error)) {
    case ParseOutcome::Help:
        std::cout << commandLine.Usage();
        return 0;
    case ParseOutcome::UsageError:
        return UsageError(commandLine, error);
    case ParseOutcome::Run:
        break;
    }
    if (s.version) {
        std::cout << "orlo-level " ORLO_VERSION "\n";
        return 0;
    }
    const LevellingOptions& l = s.levelling;
    if ((l.targetDb || (l.albums && !s.writeTags) || s.gainFromGiven) && s.view != View::Summary &&
        s.view != View::Csv && s.view != View::Html)
        return UsageError(commandLine, "--target, --albums and --gain-from apply to --summary, --csv and --html");
    if (s.dryRun && !s.writeTags)
        return UsageError(commandLine, "--dry-run applies to --write-tags");
    // A page that cannot be written fails before anything is measured.
    std::ofstream page;
    if (s.view == View::Html)
        page.open(PathFromUtf8(s.html), std::ios::binary);
    if (s.view == View::Html && !page) {
        std::cerr << "orlo-level: " << s.html << ": cannot write the page\n";
        return 1;
    }

    TrackList tracks;
    for (const std::string& arg : arguments)
        AddArgument(PathFromUtf8(arg), s.recursive, tracks);
    for (const std::string& list : s.lists)
        AddListFile(list, tracks);
    int status = 0;
    for (const std::string& e : tracks.errors) {
        std::cerr << "orlo-level: " << e << "\n";
        status = 1;
    }
    if (s.verbose)
        std::cerr << SkippedNames(tracks);
    if (tracks.skipped)
        std::cerr << "orlo-level: " << SkippedText(tracks.skipped) << "\n";
    if (tracks.files.empty()) {
        if (status != 0 || tracks.skipped)
            return status ? status : 1;
        return UsageError(commandLine,
                          arguments.empty() && s.lists.empty() ? "no files given" : "no audio files found");
    }

    std::vector<std::string> files;
    for (const auto& path : tracks.files)
        files.push_back(PathToUtf8(path));
    std::vector<TrackLevel> levels;
    std::vector<Unmeasured> unmeasured;
    std::vector<TagTarget> tagged;
    MeasureAll(files, s, [&](const FileReport& r) {
        for (const auto& [fd, text] : r.parts)
            (fd == 1 ? std::cout : std::cerr) << text;
        levels.insert(levels.end(), r.levels.begin(), r.levels.end());
        unmeasured.insert(unmeasured.end(), r.unmeasured.begin(), r.unmeasured.end());
        tagged.insert(tagged.end(), r.tags.begin(), r.tags.end());
        if (!r.ok)
            status = 1;
    });
    if (!PrintLevelling(s, levels, unmeasured, page))
        return 1;
    // Machine-read views keep standard output to themselves.
    const bool quietOut = s.view == View::Json || s.view == View::Csv;
    if (s.writeTags && !WriteTagsForAll(tagged, l.albums, s.dryRun, quietOut ? std::cerr : std::cout, std::cerr))
        status = 1;
    // A report lost on the way out (full disk, closed pipe) must not look like success.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "orlo-level: cannot write the report to standard output\n";
        return 1;
    }
    return status;
}
