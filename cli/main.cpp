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
#include "FileCheck.h"
#include "GainTagging.h"
#include "Isolated.h"
#include "Report.h"
#include "SharedOptions.h"
#include "TrackList.h"

namespace {

// When the file last changed, local time, for the page's date column.
std::string ModifiedText(const std::string& file)
{
    struct stat st {};
    struct tm local {};
    // Starts empty, so a file whose time cannot be read gets a blank date instead of an error. The
    // format gives 19 characters for a four-digit year, which fits.
    char text[32] = "";
    if (stat(file.c_str(), &st) == 0 && localtime_r(&st.st_mtime, &local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

struct Settings {
    SharedOptions shared;  // the views, --target, --albums, the files, --progress, --jobs
    AnalysisOptions analysis;
    bool version = false;
    bool gainFromGiven = false;
    bool writeTags = false;  // --write-tags
    bool dryRun = false;     // --dry-run
};

// The shared rows, then orlo-level's own; the usage text and the parse are made from them.
CommandLine LevelCommandLine(Settings& s)
{
    CommandLine c;
    c.program = "orlo-level";
    c.synopsis = "[OPTION...] FILE|DIR...";
    c.about = "  Measures each audio file as the Orlo Metadata filter would and prints its level profile.\n";
    c.epilogue = "Exit status: 0 all measured, 1 a file failed, gave no profile or was not tagged, 2 a usage error.\n";
    AnalysisOptions& a = s.analysis;
    c.options = SharedRows(s.shared, OPT_ALL_SHARED);
    const std::vector<Option> own = {
        {"--gain-from", "", "WHAT",
         "level: gains from the profile's level, as the plug-in's (the default); lufs: from the EBU R128 estimate",
         [&s](const std::string& what, std::string& why) {
             why = "level or lufs";
             if (what != "level" && what != "lufs")
                 return false;
             s.shared.levelling.gainFrom = what == "lufs" ? GainSource::Lufs : GainSource::Level;
             s.gainFromGiven = true;
             return true;
         }},
        {"--write-tags", "", "",
         "writes ReplayGain 2.0 gains from the lufs estimate into each MP3, FLAC, Ogg, Opus and M4A file (album "
         "gains with --albums; peaks with --decode-all)",
         SetFlag(s.writeTags)},
        {"--dry-run", "", "", "with --write-tags: prints what would be written, and writes nothing",
         SetFlag(s.dryRun)},
        {"--seed", "", "N",
         "another block sampling, repeatable (N: 0..4294967295); without it the blocks are those the plug-in "
         "picks under Windows",
         SetUnsigned(0, 0xFFFFFFFFull,
                     [&a](unsigned long long n) {
                         a.seeded = true;
                         a.seed = static_cast<uint32_t>(n);
                     })},
        {"--buffer-bytes", "", "N", "bytes per buffer fed to the engine (default: one second of audio)",
         SetUnsigned(1, MAX_BUFFER_BYTES, [&a](unsigned long long n) { a.bufferBytes = static_cast<int32_t>(n); })},
        {"--decode-all", "", "", "decode every sample, not only around the measured blocks", SetFlag(a.fullRead)},
        {"--version", "", "", "the version of orlo-level", SetFlag(s.version)},
    };
    c.options.insert(c.options.end(), own.begin(), own.end());
    return c;
}

// Progress on standard error: the file's place in the batch (from the parent, as the file goes
// to a worker), and every tenth of a long track (from the worker that measures it).
class Progress {
public:
    // On when asked, or when standard error is a terminal, where only long tracks show their tenths.
    Progress(bool asked, size_t total)
        : on_(asked || isatty(STDERR_FILENO) != 0), everyTrack_(asked), total_(total)
    {
    }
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
        if (!on_ || (!everyTrack_ && total < LONG_TRACK_FRAMES))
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
    bool everyTrack_;
    size_t total_;
    std::string file_;
    int shown_ = 0;
};

// error holds the reason when ok is false; analysis is to be used only when ok is true.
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
    Progress shown(s.shared.progress, files.size());
    IsolatedBatch batch;
    batch.count = files.size();
    batch.jobs = s.shared.jobs;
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
        m.ok = CheckRegularFile(m.file, s.shared.recursive, m.error) &&
               AnalyseFile(m.file, options, m.analysis, m.error);
        FileReport r = ReportOne(m, s.shared.view);
        if (s.writeTags && m.ok)
            r.tags.push_back(TagTargetOf(m.file, m.analysis));
        return r;
    };
    batch.lost = [&](size_t k, const std::string& why) {
        Measurement m;
        m.file = files[k];
        m.error = why;
        return ReportOne(m, s.shared.view);
    };
    batch.report = report;
    RunIsolated(batch);
}

// The levelling views, once every file is measured; false when the page cannot be written.
bool PrintLevelling(const SharedOptions& s, const std::vector<TrackLevel>& levels,
                    const std::vector<Unmeasured>& unmeasured, std::ofstream& page)
{
    if (!ShowsLevelling(s.view))
        return true;
    const std::string text = LevellingView(s.view, levels, s.levelling,
                                           {"orlo-level: " + std::to_string(levels.size()) + " tracks", "Modified", "",
                                            unmeasured});
    if (s.view != View::Html) {
        std::cout << text;
        return true;
    }
    if (!(page << text).flush()) {
        std::cerr << "orlo-level: " << s.html << ": cannot write the page\n";
        return false;
    }
    std::error_code error;
    const std::filesystem::path written = std::filesystem::absolute(PathFromUtf8(s.html), error);
    std::cout << "wrote the level page to " << (error ? s.html : PathToUtf8(written)) << "\n";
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
    const SharedOptions& shared = s.shared;
    // --albums also groups the tags --write-tags writes.
    SharedOptions levelling = shared;
    levelling.levelling.albums = shared.levelling.albums && !s.writeTags;
    const std::string misplaced = MisplacedLevelling(levelling);
    if (!misplaced.empty())
        return UsageError(commandLine, misplaced);
    if (s.gainFromGiven && !ShowsLevelling(shared.view))
        return UsageError(commandLine, "--gain-from applies to --summary, --csv and --html");
    if (s.dryRun && !s.writeTags)
        return UsageError(commandLine, "--dry-run applies to --write-tags");
    // A page that cannot be written fails before anything is measured.
    std::ofstream page;
    if (shared.view == View::Html)
        page.open(PathFromUtf8(shared.html), std::ios::binary);
    if (shared.view == View::Html && !page) {
        std::cerr << "orlo-level: " << shared.html << ": cannot write the page\n";
        return 1;
    }

    TrackList tracks;
    for (const std::string& arg : arguments)
        AddArgument(PathFromUtf8(arg), shared.recursive, tracks);
    for (const std::string& list : shared.lists)
        AddListFile(list, tracks);
    int status = 0;
    for (const std::string& e : tracks.errors) {
        std::cerr << "orlo-level: " << e << "\n";
        status = 1;
    }
    if (shared.verbose)
        std::cerr << SkippedNames(tracks);
    if (tracks.skipped)
        std::cerr << "orlo-level: " << SkippedText(tracks.skipped) << "\n";
    if (tracks.files.empty()) {
        if (status != 0 || tracks.skipped)
            return status ? status : 1;
        return UsageError(commandLine,
                          arguments.empty() && shared.lists.empty() ? "no files given" : "no audio files found");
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
    if (!PrintLevelling(shared, levels, unmeasured, page))
        return 1;
    // Machine-read views keep standard output to themselves.
    const bool quietOut = shared.view == View::Json || shared.view == View::Csv;
    if (s.writeTags && !WriteTagsForAll(tagged, shared.levelling.albums, s.dryRun, quietOut ? std::cerr : std::cout, std::cerr))
        status = 1;
    // A report lost on the way out (full disk, closed pipe) must not look like success.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "orlo-level: cannot write the report to standard output\n";
        return 1;
    }
    return status;
}
