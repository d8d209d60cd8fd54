// The options orlo-level and orlo-host both take, each defined once: its name, argument, help
// line, bounds and what it sets. Each program's table is the rows it takes of these and its own.
#pragma once

#include <string>
#include <vector>

#include "CommandLine.h"
#include "Levelling.h"
#include "View.h"

struct SharedOptions {
    View view = View::Full;          // --json, --summary, --csv, --html
    std::string html;                // --html FILE
    LevellingOptions levelling;      // --target, --albums
    bool recursive = false;          // --recursive
    std::vector<std::string> lists;  // --files-from, in order
    bool verbose = false;            // --verbose
    bool progress = false;           // --progress
    unsigned jobs = 1;               // --jobs
};

// Each shared option, as a set.
enum SharedOption : unsigned {
    OPT_JSON = 1 << 0,
    OPT_SUMMARY = 1 << 1,
    OPT_CSV = 1 << 2,
    OPT_HTML = 1 << 3,
    OPT_TARGET = 1 << 4,
    OPT_ALBUMS = 1 << 5,
    OPT_RECURSIVE = 1 << 6,
    OPT_FILES_FROM = 1 << 7,
    OPT_VERBOSE = 1 << 8,
    OPT_PROGRESS = 1 << 9,
    OPT_JOBS = 1 << 10,
    OPT_ALL_SHARED = (1 << 11) - 1,
};

constexpr unsigned MAX_JOBS = 64;
// --target's bounds: below the loudness gate's -70 LUFS nothing counts as sound, and a target
// above full scale cannot be reached.
constexpr double MIN_TARGET_LUFS = -70.0;
constexpr double MAX_TARGET_LUFS = 0.0;

// The rows of the options in `which`, in the order of the enum, setting `options`.
std::vector<Option> SharedRows(SharedOptions& options, unsigned which);

// The usage error of --target or --albums given with a view that shows no levelling, or empty.
std::string MisplacedLevelling(const SharedOptions& options);
