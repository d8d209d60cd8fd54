/*
 * Builds the table rows for the options that two programs share, and checks one rule between them.
 * Each row's setter writes straight into the caller's SharedOptions while the command line is
 * parsed. The check of misplaced options belongs after the parse, since options come in any order
 * and the view may still change.
 */
#include "SharedOptions.h"

namespace {

// The options that choose a view overwrite the same field, so the last one given wins.
OptionSetter SetView(View& view, View value)
{
    return [&view, value](const std::string&, std::string&) {
        view = value;
        return true;
    };
}

}  // namespace

// The setters keep a reference to o, so it must outlive the returned rows and stay in place. The
// bounds given to SetUnsigned for --jobs make the narrowing cast lossless.
std::vector<Option> SharedRows(SharedOptions& o, unsigned which)
{
    const std::vector<std::pair<SharedOption, Option>> rows = {
        {OPT_JSON, {"--json", "", "", "one JSON object per file or track, one per line, on standard output",
                    SetView(o.view, View::Json)}},
        {OPT_SUMMARY,
         {"--summary", "", "", "one line per track: level, peak, spread, valid and the gain to --target",
          SetView(o.view, View::Summary)}},
        {OPT_CSV, {"--csv", "", "", "the summary as CSV, with a header row", SetView(o.view, View::Csv)}},
        {OPT_HTML, {"--html", "", "FILE", "the summary as one page of HTML, with each track's histogram",
                    [&o](const std::string& file, std::string& why) {
                        // Stored before the check, but an empty name is refused and ends the parse
                        // with the reason set below. A later --json changes the view and leaves
                        // this name in place.
                        o.html = file;
                        o.view = View::Html;
                        why = "a file name";
                        return !file.empty();
                    }}},
        {OPT_TARGET,
         {"--target", "", "LUFS", "the loudness the gains aim at, in LUFS (-70..0, default -18)",
          SetDouble(MIN_TARGET_LUFS, MAX_TARGET_LUFS, [&o](double lufs) { o.levelling.targetLufs = lufs; })}},
        {OPT_ALBUMS, {"--albums", "", "", "the summary, CSV or page also gives each folder one album gain",
                      SetFlag(o.levelling.albums)}},
        {OPT_RECURSIVE, {"--recursive", "-r", "", "with a folder: also the audio files in its subfolders",
                         SetFlag(o.recursive)}},
        {OPT_FILES_FROM, {"--files-from", "", "LIST",
                          "also the files listed in LIST, one path a line, UTF-8 (- for standard input)",
                          [&o](const std::string& list, std::string&) {
                              // Each use adds a list instead of replacing the one before.
                              o.lists.push_back(list);
                              return true;
                          }}},
        {OPT_VERBOSE, {"--verbose", "", "", "names the files that folder scans skip", SetFlag(o.verbose)}},
        {OPT_PROGRESS, {"--progress", "", "",
                        "a line at every tenth of each file as it is measured (default: of files of 10 minutes "
                        "or more)",
                        SetFlag(o.progress)}},
        {OPT_JOBS, {"--jobs", "-j", "N", "measures N files at once (1..64, default 1)",
                    SetUnsigned(1, MAX_JOBS, [&o](unsigned long long n) { o.jobs = static_cast<unsigned>(n); })}},
    };
    std::vector<Option> taken;
    // The order comes from the array above, whatever the caller combines: OPT_JSON | OPT_JOBS is 1
    // + 1024 and yields those two rows, --json first.
    for (const auto& [bit, row] : rows)
        if (which & bit)
            taken.push_back(row);
    return taken;
}

std::string MisplacedLevelling(const SharedOptions& o)
{
    if ((o.levelling.targetLufs || o.levelling.albums) && !ShowsLevelling(o.view))
        return "--target and --albums apply to --summary, --csv and --html";
    return std::string();
}
