#include "HostOptions.h"

#include <algorithm>
#include <cstdlib>

#include "Commands.h"
#include "HostText.h"

namespace {

// A setter takes the option's value (empty for a flag); false when the value is bad, which the
// option's range, or else its argument text, then explains.
using Setter = bool (*)(HostOptions& options, const std::wstring& value);

struct OptionRow {
    const wchar_t* name;
    const char* argument;  // null for a flag
    unsigned commands;     // the HostCommand set that takes it
    const char* help;
    Setter set;
    bool testOnly = false;        // left out of the usage (documented in the README as such)
    const char* range = nullptr;  // the bounds of a count, which its argument's name does not tell
};

// Seconds with an optional fraction: "2", "1.5".
bool ParseSeconds(const std::wstring& text, double& value)
{
    if (text.empty() || text.size() > 12 || text.find_first_not_of(L"0123456789.") != std::wstring::npos)
        return false;
    wchar_t* end = nullptr;
    value = std::wcstod(text.c_str(), &end);
    return end && *end == L'\0' && value >= 0 && value <= 86400;
}

bool ParseDb(const std::wstring& text, double& value)
{
    wchar_t* end = nullptr;
    value = std::wcstod(text.c_str(), &end);
    return !text.empty() && end && *end == L'\0' && value >= -100.0 && value <= 100.0;
}

bool SetBound(DWORD& bound, const std::wstring& value)
{
    long n = 0;
    if (!ParseCount(value, 1, 86400, n))
        return false;
    bound = static_cast<DWORD>(n) * 1000;
    return true;
}

constexpr unsigned BATCH = CMD_ACQUIRE | CMD_PLAY;
constexpr HostCommand ANY_COMMAND = static_cast<HostCommand>(CMD_ACQUIRE | CMD_PLAY | CMD_SHOW | CMD_FORGET);

// In the order of the usage text.
const OptionRow OPTIONS[] = {
    {L"--recursive", nullptr, CMD_ACQUIRE | CMD_SHOW, "with a folder: also the audio files in its subfolders",
     [](HostOptions& o, const std::wstring&) { return o.batch.acquire.recursive = true; }},
    {L"--files-from", "LIST", CMD_ACQUIRE,
     "also the files listed in LIST, one path a line, UTF-8 (- for standard input)",
     [](HostOptions& o, const std::wstring& v) { return o.batch.lists.push_back(v), true; }},
    {L"--verbose", nullptr, CMD_ACQUIRE, "names the files that folder scans skip",
     [](HostOptions& o, const std::wstring&) { return o.batch.verbose = true; }},
    {L"--update", nullptr, CMD_ACQUIRE,
     "measures only the files with no stored profile or written since it was acquired; the rest are up to date and "
     "not played",
     [](HostOptions& o, const std::wstring&) { return o.batch.acquire.update = true; }},
    {L"--json", nullptr, BATCH, "one JSON object per file, one per line, on standard output",
     [](HostOptions& o, const std::wstring&) { return o.batch.json = true; }},
    {L"--key", "KEY", BATCH, "the track's database key (one file only; default: the file's full path)",
     [](HostOptions& o, const std::wstring& v) { return o.batch.key = v, o.batch.hasKey = true; }},
    {L"--jobs", "N", CMD_ACQUIRE, "acquires N files at once, on threads or in worker processes as their formats suit (1..64, default 1)",
     [](HostOptions& o, const std::wstring& v) { return ParseCount(v, 1, 64, o.batch.jobs); }, false, "1..64"},
    {L"--apartment", "mta|sta", BATCH, "the COM apartment of those threads (default mta)",
     [](HostOptions& o, const std::wstring& v) {
         o.batch.apartment = v == L"sta" ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
         return v == L"mta" || v == L"sta";
     }},
    {L"--timeout", "S", BATCH, "longest wait for one track to play through (1..86400, default 120)",
     [](HostOptions& o, const std::wstring& v) { return SetBound(o.batch.acquire.timeoutMs, v); }, false, "1..86400"},
    {L"--step-timeout", "S", BATCH,
     "longest any other step of a track's graph may take (1..86400, default 20); a graph stuck longer fails its "
     "track and is abandoned",
     [](HostOptions& o, const std::wstring& v) { return SetBound(o.batch.acquire.stepTimeoutMs, v); }, false,
     "1..86400"},
    {L"--realtime", nullptr, CMD_ACQUIRE, "plays at the pace of the graph's reference clock, as a listener hears it",
     [](HostOptions& o, const std::wstring&) { return o.batch.acquire.realtime = true; }},
    {L"--progress", nullptr, BATCH, "every tenth of each track's playback (default: of tracks of 10 minutes or more)",
     [](HostOptions& o, const std::wstring&) { return o.batch.acquire.progressSeconds = 0, true; }},
    {L"--probe", nullptr, BATCH, "records what reaches the Null Renderer: buffer sizes and a hash of the audio",
     [](HostOptions& o, const std::wstring&) { return o.batch.acquire.probeBuffers = true; }},
    {L"--probe-upstream", nullptr, BATCH, "the same, and a hash of the decoder's output in front of the filter",
     [](HostOptions& o, const std::wstring&) {
         return o.batch.acquire.probeBuffers = o.batch.acquire.probeUpstream = true;
     }},
    {L"--stats", nullptr, CMD_ACQUIRE, "process memory after the 20th and the last track, DllCanUnloadNow at the end",
     [](HostOptions& o, const std::wstring&) { return o.batch.stats = true; }},
    {L"--timing", nullptr, BATCH, "time spent per step of an acquisition, and tracks per second",
     [](HostOptions& o, const std::wstring&) { return o.batch.timing = true; }},
    {L"--graph-only", nullptr, CMD_ACQUIRE, "plays the files without the filter and stores nothing (for comparison)",
     [](HostOptions& o, const std::wstring&) { return o.batch.acquire.withFilter = false, true; }},
    {L"--buffers", nullptr, CMD_ACQUIRE, "the same, reporting the buffers the platform's decoder cuts each stream into",
     [](HostOptions& o, const std::wstring&) {
         o.batch.acquire.withFilter = false;
         return o.batch.acquire.probeBuffers = true;
     }},
    {L"--downstream", "CLSID", BATCH, "a filter of this class between the filter and the Null Renderer",
     [](HostOptions& o, const std::wstring& v) {
         return o.batch.acquire.hasDownstream = SUCCEEDED(CLSIDFromString(v.c_str(), &o.batch.acquire.downstream));
     },
     true},
    {L"--worker", "INDEX,COUNT,CPU,LIST", CMD_ACQUIRE,
     "internal: this process is worker INDEX of COUNT of a batch, whose own CPU is CPU, the batch's files in LIST",
     [](HostOptions& o, const std::wstring& v) { return o.batch.worker = v, !v.empty(); }, true},
    {L"--seek-at", "S", CMD_PLAY, "when playback reaches S seconds, jumps to --seek-to",
     [](HostOptions& o, const std::wstring& v) { return ParseSeconds(v, o.batch.acquire.script.seekAt); }},
    {L"--seek-to", "S", CMD_PLAY, "where --seek-at jumps to, in seconds",
     [](HostOptions& o, const std::wstring& v) { return ParseSeconds(v, o.batch.acquire.script.seekTo); }},
    {L"--pause-at", "S", CMD_PLAY, "pauses there for --pause-for seconds, then plays on",
     [](HostOptions& o, const std::wstring& v) { return ParseSeconds(v, o.batch.acquire.script.pauseAt); }},
    {L"--pause-for", "S", CMD_PLAY, "how long --pause-at pauses (default 1)",
     [](HostOptions& o, const std::wstring& v) { return ParseSeconds(v, o.batch.acquire.script.pauseFor); }},
    {L"--stop-at", "S", CMD_PLAY, "stops there; what was measured so far is stored",
     [](HostOptions& o, const std::wstring& v) { return ParseSeconds(v, o.batch.acquire.script.stopAt); }},
    {L"--all", nullptr, CMD_SHOW, "every track in the database",
     [](HostOptions& o, const std::wstring&) { return o.show.all = true; }},
    {L"--json", nullptr, CMD_SHOW, "one JSON object per track, one per line",
     [](HostOptions& o, const std::wstring&) { return o.show.view = View::Json, true; }},
    {L"--summary", nullptr, CMD_SHOW, "one line per track: level, peak, spread, valid and the gain to --target",
     [](HostOptions& o, const std::wstring&) { return o.show.view = View::Summary, true; }},
    {L"--csv", nullptr, CMD_SHOW, "the summary as CSV, with a header row",
     [](HostOptions& o, const std::wstring&) { return o.show.view = View::Csv, true; }},
    {L"--missing", nullptr, CMD_SHOW,
     "the operands are folders or files: lists the audio files among them that have no stored profile",
     [](HostOptions& o, const std::wstring&) { return o.show.missing = true; }},
    {L"--html", "FILE", CMD_SHOW, "the summary as one page of HTML, with each track's histogram",
     [](HostOptions& o, const std::wstring& v) { return o.show.html = v, o.show.view = View::Html, !v.empty(); }},
    {L"--target", "DB", CMD_SHOW, "the level the gains aim at, -100..100 (default: -22.35, about -18 LUFS on music)",
     [](HostOptions& o, const std::wstring& v) {
         double db = 0;
         return ParseDb(v, db) && (o.show.levelling.targetDb = db, true);
     }},
    {L"--albums", nullptr, CMD_SHOW, "the summary, CSV or page also gives each folder one album gain",
     [](HostOptions& o, const std::wstring&) { return o.show.levelling.albums = true; }},
    {L"--gone", nullptr, CMD_FORGET,
     "every stored track whose file no longer exists (keys that are no file path, "
     "or whose drive or share cannot be reached, are kept)",
     [](HostOptions& o, const std::wstring&) { return o.forget.gone = true; }},
};

struct CommandRow {
    HostCommand command;
    const char* name;
    const char* operands;
    const char* help;
};

const CommandRow COMMANDS[] = {
    {CMD_ACQUIRE, "acquire", "FILE|DIR...",
     "measures each audio file the platform decodes (WAV, FLAC, Ogg, MP3, Opus, ...) through the plug-in and "
     "stores its level profile; a folder stands for its audio files"},
    {CMD_PLAY, "play", "FILE",
     "acquires one file in real time while a listener seeks, pauses or stops; what reached the renderer"},
    {CMD_SHOW, "show", "KEY...|--all|--missing DIR...",
     "prints the stored profile and acquisition date of each track key (a file name finds the key it was acquired "
     "under, also when the file is gone)"},
    {CMD_FORGET, "forget", "KEY...|--gone",
     "removes the stored records of the track keys (a file name finds its key, as for show) from the database"},
};

const char USAGE_HEAD[] = "usage: orlo-host register DIR | unregister DIR\n";
const char USAGE_TAIL[] =
    "       orlo-host --help | --version   (also after any command)\n"
    "  register      registers MetaOrlo.ax and MediaDatabase.dll found in DIR (unregister: removes\n"
    "                them)\n";

const OptionRow* FindOption(HostCommand command, const std::wstring& name)
{
    for (const OptionRow& row : OPTIONS)
        if ((row.commands & command) && name == row.name)
            return &row;
    return nullptr;
}

const char* CommandName(HostCommand command)
{
    for (const CommandRow& c : COMMANDS)
        if (c.command == command)
            return c.name;
    return "?";
}

// The checks that tie options together, after every one is read.
int CheckTogether(HostCommand command, const HostOptions& o)
{
    const PlayScript& script = o.batch.acquire.script;
    if (command == CMD_FORGET)
        return o.forget.gone == !o.operands.empty() ? UsageError("forget takes track keys or --gone") : 0;
    if (command == CMD_SHOW && o.show.missing) {
        if (o.show.all || o.operands.empty())
            return UsageError("show --missing takes folders or files, not --all");
        if (o.show.view != View::Full || o.show.levelling.targetDb || o.show.levelling.albums)
            return UsageError(
                "show --missing lists file names only (no --json, --summary, --csv, --html, --target or --albums)");
        return 0;
    }
    if (command == CMD_SHOW) {
        if (o.batch.acquire.recursive)
            return UsageError("--recursive applies to show --missing");
        if (o.show.all == !o.operands.empty())
            return UsageError("show takes track keys or --all");
        const LevellingOptions& l = o.show.levelling;
        if ((l.targetDb || l.albums) && o.show.view != View::Summary && o.show.view != View::Csv &&
            o.show.view != View::Html)
            return UsageError("--target and --albums apply to --summary, --csv and --html");
        return 0;
    }
    if (o.operands.empty() && o.batch.lists.empty())
        return UsageError("no files given");
    if (command == CMD_PLAY && (o.operands.size() != 1 || !o.batch.lists.empty()))
        return UsageError("play takes one file");
    if (o.batch.acquire.update && !o.batch.acquire.withFilter)
        return UsageError("--update applies to acquiring, not to --graph-only or --buffers");
    if ((script.seekAt >= 0) != (script.seekTo >= 0))
        return UsageError("--seek-at and --seek-to go together");
    return 0;
}

// head, then text broken into lines of at most 100 characters, each further line indented to
// the column where text began.
std::string Wrapped(std::string head, size_t column, const std::string& text)
{
    head += head.size() < column ? std::string(column - head.size(), ' ') : std::string(" ");
    const std::string indent(head.size(), ' ');
    std::string out, line = head;
    size_t from = 0;
    while (from < text.size()) {
        const size_t space = text.find(' ', from);
        const std::string word = text.substr(from, space == std::string::npos ? std::string::npos : space - from);
        from = space == std::string::npos ? text.size() : space + 1;
        if (line.size() > indent.size() && line.size() + 1 + word.size() > 100) {
            out += line + "\n";
            line = indent;
        }
        line += (line.size() > indent.size() ? " " : "") + word;
    }
    return out + line + "\n";
}

std::string OptionLine(const OptionRow& row)
{
    const std::string head = "    " + Utf8(row.name) + (row.argument ? std::string(" ") + row.argument : "");
    return Wrapped(head, 26, row.help);
}

}  // namespace

int ParseHostOptions(HostCommand command, const Args& args, HostOptions& options)
{
    bool optionsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (optionsDone || arg.size() < 2 || arg.compare(0, 2, L"--") != 0) {
            options.operands.push_back(arg);
            continue;
        }
        if (arg == L"--") {
            optionsDone = true;
            continue;
        }
        const OptionRow* row = FindOption(command, arg);
        if (!row && FindOption(ANY_COMMAND, arg))
            return UsageError(Utf8(arg) + " is not an option of " + CommandName(command));
        if (!row)
            return UsageError("unknown option " + Utf8(arg));
        if (row->argument && i + 1 >= args.size())
            return UsageError(Utf8(arg) + " needs a value (" + row->argument + ")");
        const std::wstring value = row->argument ? args[++i] : std::wstring();
        if (!row->set(options, value))
            return UsageError("bad " + Utf8(arg) + " " + Utf8(value) + " (" +
                              (row->range ? row->range : row->argument) + ")");
    }
    return CheckTogether(command, options);
}

std::string HostUsage()
{
    std::string usage = USAGE_HEAD;
    for (const CommandRow& c : COMMANDS)
        usage += std::string("       orlo-host ") + c.name + " " + c.operands + " [OPTION...]\n";
    usage += USAGE_TAIL;
    for (const CommandRow& c : COMMANDS) {
        usage += Wrapped(std::string("  ") + c.name, 16, c.help);
        std::string shared;  // the options it shares with a command listed before it
        for (const OptionRow& row : OPTIONS) {
            if (!(row.commands & c.command) || row.testOnly)
                continue;
            if (row.commands & (c.command - 1))
                shared += (shared.empty() ? "" : ", ") + Utf8(row.name);
            else
                usage += OptionLine(row);
        }
        if (!shared.empty())
            usage += Wrapped("    and, as for acquire:", 26, shared);
    }
    return usage + "Exit status: 0 all well, 1 something failed, 2 a usage error; show --missing: 0 every file has a\n"
                   "profile, 1 some have none, 3 a folder or the database cannot be read.\n";
}
