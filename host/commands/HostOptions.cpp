/*
 * Turns the arguments of acquire, play, show and forget into a HostOptions, and builds the usage
 * text from the same rows. One table holds each option once, with the commands that take it and a
 * setter that writes straight into the HostOptions given. For a command, its rows go to the shared
 * parser; then the shared options the batch reads are copied over, and last come the checks that
 * need several options at once. That order matters, since those checks read the copied values. The
 * setters keep references, so the HostOptions must outlive the rows made for it.
 */
#include "HostOptions.h"

#include <algorithm>
#include <cstdlib>

#include "Commands.h"
#include "HostText.h"

namespace {

// Seconds with an optional fraction: "2", "1.5".
bool ParseSeconds(const std::string& text, double& value)
{
    // The character test comes first because strtod alone would also take signs, exponents,
    // hexadecimal, "inf" and leading blanks.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // strtod must have used the whole text: "1.2.3" passes the character test but stops at the
    // second point, and a lone "." converts nothing, so both are refused. The upper limit is one
    // day, 86400 itself included. By now value has been overwritten, even when the answer is
    // false.
    return end && *end == '\0' && value >= 0 && value <= 86400;
}

// The setter writes through the reference, so value has to live until parsing is over. It leaves
// the reason text alone when it refuses a value.
OptionSetter SetSeconds(double& value)
{
    return [&value](const std::string& v, std::string&) { return ParseSeconds(v, value); };
}

// A wait given in whole seconds and kept in milliseconds. A refused value leaves the bound as it
// was, so the default survives.
OptionSetter SetBound(DWORD& bound)
{
    return [&bound](const std::string& v, std::string& why) {
        // Set before the value is looked at, so that the accepted range is there for the message
        // whichever way the parse goes.
        why = "1..86400";
        long n = 0;
        if (!ParseCount(ArgWide(v), 1, 86400, n))
            return false;
        // The range check above keeps the product within a DWORD: "120" gives 120000, and the
        // largest value, 86400, gives 86400000.
        bound = static_cast<DWORD>(n) * 1000;
        return true;
    };
}

// Commands combine as bits, so one row can serve several; a row belongs to a command when the two
// masks share a bit.
constexpr unsigned BATCH = CMD_ACQUIRE | CMD_PLAY;

struct HostRow {
    unsigned commands;  // the HostCommand set that takes it
    Option option;
};

// A shared row, and the commands that take it.
HostRow Shared(SharedOptions& shared, SharedOption which, unsigned commands)
{
    // One option is asked for, so the first row returned is the one wanted; its setter writes into
    // shared, not into the batch's options.
    return {commands, SharedRows(shared, which).front()};
}

// In the order of the usage text, each setting o.
std::vector<HostRow> Rows(HostOptions& o)
{
    // These are references to members of o, so the lambdas below that capture them reach o itself
    // and stay valid after this function returns, as long as o exists and stays where it is.
    BatchOptions& b = o.batch;
    AcquireOptions& a = b.acquire;
    SharedOptions& s = o.shared;
    return {
        Shared(s, OPT_RECURSIVE, CMD_ACQUIRE | CMD_SHOW),
        Shared(s, OPT_FILES_FROM, CMD_ACQUIRE),
        Shared(s, OPT_VERBOSE, CMD_ACQUIRE),
        {CMD_ACQUIRE,
         {"--update", "", "",
          "measures only the files with no stored profile or written since it was acquired; the rest are up to "
          "date and not played",
          SetFlag(a.update)}},
        Shared(s, OPT_JSON, BATCH | CMD_SHOW),
        {BATCH, {"--key", "", "KEY", "the track's database key (one file only; default: the file's full path)",
                 [&b](const std::string& v, std::string&) { return b.key = ArgWide(v), b.hasKey = true; }}},
        Shared(s, OPT_JOBS, CMD_ACQUIRE),
        {BATCH, {"--apartment", "", "mta|sta", "the COM apartment of those threads (default mta)",
                 [&b](const std::string& v, std::string&) {
                     // Anything other than "sta" selects the multithreaded apartment here; the
                     // return value is what refuses a word that is neither of the two.
                     b.apartment = v == "sta" ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
                     return v == "mta" || v == "sta";
                 }}},
        {BATCH, {"--timeout", "", "S", "longest wait for one track to play through (1..86400, default 120)",
                 SetBound(a.timeoutMs)}},
        {BATCH,
         {"--step-timeout", "", "S",
          "longest any other step of a track's graph may take (1..86400, default 20); a graph stuck longer fails "
          "its track and is abandoned",
          SetBound(a.stepTimeoutMs)}},
        {CMD_ACQUIRE, {"--realtime", "", "", "plays at the pace of the graph's reference clock, as a listener hears it",
                       SetFlag(a.realtime)}},
        Shared(s, OPT_PROGRESS, BATCH),
        {BATCH, {"--probe", "", "", "records what reaches the Null Renderer: buffer sizes and a hash of the audio",
                 SetFlag(a.probeBuffers)}},
        {BATCH, {"--probe-upstream", "", "", "the same, and a hash of the decoder's output in front of the filter",
                 [&a](const std::string&, std::string&) { return a.probeBuffers = a.probeUpstream = true; }}},
        {CMD_ACQUIRE,
         {"--stats", "", "", "process memory after the 20th and the last track, DllCanUnloadNow at the end",
          SetFlag(b.stats)}},
        {BATCH, {"--timing", "", "", "time spent per step of an acquisition, and tracks per second", SetFlag(b.timing)}},
        {CMD_ACQUIRE,
         {"--graph-only", "", "", "plays the files without the filter and stores nothing (for comparison)",
          [&a](const std::string&, std::string&) { return a.withFilter = false, true; }}},
        {CMD_ACQUIRE,
         {"--buffers", "", "", "the same, reporting the buffers the platform's decoder cuts each stream into",
          [&a](const std::string&, std::string&) {
              // Two effects in one option: the filter is left out and the probe turned on. The
              // assignment returned is true, which accepts the option; the --graph-only setter
              // needs its comma expression because its own assignment yields false.
              a.withFilter = false;
              return a.probeBuffers = true;
          }}},
        {BATCH,
         {"--downstream", "", "CLSID", "a filter of this class between the filter and the Null Renderer",
          [&a](const std::string& v, std::string&) {
              // The conversion's success is both the flag and the setter's answer, so a text that
              // names no class leaves hasDownstream false and is refused.
              return a.hasDownstream = SUCCEEDED(CLSIDFromString(ArgWide(v).c_str(), &a.downstream));
          },
          true}},
        {CMD_ACQUIRE,
         {"--worker", "", "INDEX,COUNT,CPU,LIST",
          "internal: this process is worker INDEX of COUNT of a batch, whose own CPU is CPU, the batch's files in "
          "LIST",
          [&b](const std::string& v, std::string&) { return b.worker = ArgWide(v), !v.empty(); }, true}},
        {CMD_PLAY, {"--seek-at", "", "S", "when playback reaches S seconds, jumps to --seek-to",
                    SetSeconds(a.script.seekAt)}},
        {CMD_PLAY, {"--seek-to", "", "S", "where --seek-at jumps to, in seconds", SetSeconds(a.script.seekTo)}},
        {CMD_PLAY, {"--pause-at", "", "S", "pauses there for --pause-for seconds, then plays on",
                    SetSeconds(a.script.pauseAt)}},
        {CMD_PLAY, {"--pause-for", "", "S", "how long --pause-at pauses (default 1)", SetSeconds(a.script.pauseFor)}},
        {CMD_PLAY, {"--stop-at", "", "S", "stops there; what was measured so far is stored",
                    SetSeconds(a.script.stopAt)}},
        {CMD_SHOW, {"--all", "", "", "every track in the database", SetFlag(o.show.all)}},
        Shared(s, OPT_SUMMARY, CMD_SHOW),
        Shared(s, OPT_CSV, CMD_SHOW),
        {CMD_SHOW,
         {"--missing", "", "",
          "the operands are folders or files: lists the audio files among them that have no stored profile",
          SetFlag(o.show.missing)}},
        Shared(s, OPT_HTML, CMD_SHOW),
        Shared(s, OPT_TARGET, CMD_SHOW),
        Shared(s, OPT_ALBUMS, CMD_SHOW),
        {CMD_FORGET,
         {"--gone", "", "",
          "every stored track whose file no longer exists (keys that are no file path, or whose drive or share "
          "cannot be reached, are kept)",
          SetFlag(o.forget.gone)}},
    };
}

// What the usage text says of one command, and the name its parser table carries.
struct CommandRow {
    HostCommand command;
    const char* name;
    const char* operands;
    const char* help;
};

// The order here is the order of the usage text. HostUsage tells shared options from new ones by
// the command's bit, so the rows have to follow the order of the HostCommand values.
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

// register and unregister have no CommandRow and take no options from the table, so their usage is
// written out by hand here and in the tail.
const char USAGE_HEAD[] = "usage: orlo-host register DIR | unregister DIR\n";
const char USAGE_TAIL[] =
    "       orlo-host --help | --version   (also after any command)\n"
    "  register      registers MetaOrlo.ax and MediaDatabase.dll found in DIR (unregister: removes\n"
    "                them)\n";

const char* CommandName(HostCommand command)
{
    for (const CommandRow& c : COMMANDS)
        if (c.command == command)
            return c.name;
    return "?";
}

// One command's table, its rows setting options.
CommandLine CommandTable(HostCommand command, HostOptions& options)
{
    CommandLine table;
    table.program = "orlo-host";
    table.command = CommandName(command);
    // The rows are a temporary that lives until the loop ends, so an option can be moved out of
    // its row. Rows of other commands hand over their name only, without a setter.
    for (HostRow& row : Rows(options)) {
        if (row.commands & command)
            table.options.push_back(std::move(row.option));
        else
            table.otherCommands.push_back(row.option.name);
    }
    return table;
}

// What the batch reads of the shared options.
void TakeShared(HostOptions& o)
{
    // Runs after the parser, when the setters have filled o.shared. The lists are appended in the
    // order given.
    const SharedOptions& s = o.shared;
    BatchOptions& b = o.batch;
    b.json = s.view == View::Json;
    b.acquire.recursive = s.recursive;
    for (const std::string& list : s.lists)
        b.lists.push_back(ArgWide(list));
    b.verbose = s.verbose;
    b.jobs = static_cast<long>(s.jobs);
    // Without --progress the interval keeps the default it already had.
    if (s.progress)
        b.acquire.progressSeconds = 0;
}

// The checks that tie options together, after every one is read.
int CheckTogether(HostCommand command, const HostOptions& o)
{
    const PlayScript& script = o.batch.acquire.script;
    const SharedOptions& s = o.shared;
    // The two sides are equal in just the two wrong cases: --gone together with keys (true and
    // true), and neither of them (false and false).
    if (command == CMD_FORGET)
        return o.forget.gone == !o.operands.empty() ? UsageError("forget takes track keys or --gone") : 0;
    if (command == CMD_SHOW && o.show.missing) {
        if (o.show.all || o.operands.empty())
            return UsageError("show --missing takes folders or files, not --all");
        // The table lets these options through because plain show takes them, so their clash with
        // --missing can only be caught here.
        if (s.view != View::Full || s.levelling.targetLufs || s.levelling.albums)
            return UsageError(
                "show --missing lists file names only (no --json, --summary, --csv, --html, --target or --albums)");
        return 0;
    }
    if (command == CMD_SHOW) {
        // --recursive is in show's table for the sake of --missing, which has already returned
        // above.
        if (s.recursive)
            return UsageError("--recursive applies to show --missing");
        // The same test as for forget: --all with keys is refused, and so is show with neither.
        if (o.show.all == !o.operands.empty())
            return UsageError("show takes track keys or --all");
        const std::string misplaced = MisplacedLevelling(s);
        return misplaced.empty() ? 0 : UsageError(misplaced);
    }
    // From here on the command is acquire or play. A list file counts as files given, even with no
    // operand.
    if (o.operands.empty() && o.batch.lists.empty())
        return UsageError("no files given");
    if (command == CMD_PLAY && (o.operands.size() != 1 || !o.batch.lists.empty()))
        return UsageError("play takes one file");
    // Checked once all options are read, so it holds whichever of them came first on the command
    // line.
    if (o.batch.acquire.update && !o.batch.acquire.withFilter)
        return UsageError("--update applies to acquiring, not to --graph-only or --buffers");
    // A negative time stands for an option not given, and the parser accepts none below 0, so
    // "--seek-at 0 --seek-to 30" is a complete pair while either one alone is refused.
    if ((script.seekAt >= 0) != (script.seekTo >= 0))
        return UsageError("--seek-at and --seek-to go together");
    return 0;
}

}  // namespace

// Returns 0, or the usage error's exit status, in which case options may be partly filled. What
// the caller sets beforehand acts as the default: RunBatch turns on realtime and probeBuffers for
// play this way.
int ParseHostOptions(HostCommand command, const Args& args, HostOptions& options)
{
    const CommandLine table = CommandTable(command, options);
    std::vector<std::string> utf8, operands;
    for (const std::wstring& arg : args)
        utf8.push_back(ArgUtf8(arg));
    std::string error;
    // main answers --help and -h before any command is run.
    if (ParseCommandLine(table, utf8, operands, error) != ParseOutcome::Run)
        return UsageError(error.empty() ? "--help comes before the command's operands" : error);
    for (const std::string& operand : operands)
        options.operands.push_back(ArgWide(operand));
    // Has to come before the checks: they look at the batch's lists, which are filled here, and
    // "acquire --files-from LIST" would otherwise fail as having no files.
    TakeShared(options);
    return CheckTogether(command, options);
}

std::string HostUsage()
{
    // The rows need an object for their setters to refer to; only names and help are read here and
    // no setter is called.
    HostOptions unused;
    const std::vector<HostRow> rows = Rows(unused);
    std::string usage = USAGE_HEAD;
    for (const CommandRow& c : COMMANDS)
        usage += std::string("       orlo-host ") + c.name + " " + c.operands + " [OPTION...]\n";
    usage += USAGE_TAIL;
    for (const CommandRow& c : COMMANDS) {
        usage += Wrapped(std::string("  ") + c.name, 16, c.help);
        std::string shared;  // the options it shares with a command listed before it
        for (const HostRow& row : rows) {
            if (!(row.commands & c.command) || row.option.hidden)
                continue;
            // For a command with a single bit, one less is the mask of all lower bits: 4 gives 3,
            // which covers 1 and 2. An option that a lower command also takes is listed by name
            // only, having been explained in full there.
            if (row.commands & (c.command - 1))
                shared += (shared.empty() ? "" : ", ") + row.option.name;
            else
                usage += OptionUsage(row.option, 4, 26);
        }
        if (!shared.empty())
            usage += Wrapped("    and, as for acquire:", 26, shared);
    }
    return usage + "Exit status: 0 all well, 1 something failed, 2 a usage error; show --missing: 0 every file has a\n"
                   "profile, 1 some have none, 3 a folder or the database cannot be read.\n";
}
