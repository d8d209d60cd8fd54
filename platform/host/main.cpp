// orlo-host: drives the Orlo Metadata plug-in the way the media library does, through the same
// public paths only: registration entry points, the plug-in category, COM creation by class
// id, the plug-in interfaces, a DirectShow graph and the media database component.
#include <windows.h>
#include <objbase.h>

#include <cwchar>
#include <exception>
#include <fcntl.h>
#include <io.h>
#include <cstdio>

#include "Commands.h"
#include "HostText.h"

namespace {

// Goes to standard output when help is asked for and to standard error after a usage error. The
// defaults and ranges quoted here are plain text, so a change to an option's limits has to be made
// here as well.
const char USAGE[] =
    "usage: orlo-host register DIR | unregister DIR\n"
    "       orlo-host acquire FILE|DIR... [--recursive] [--files-from LIST] [--json] [--key KEY]\n"
    "                         [--jobs N] [--apartment mta|sta] [--timeout S] [--step-timeout S]\n"
    "                         [--realtime] [--progress] [--probe | --probe-upstream] [--stats] [--timing]\n"
    "                         [--graph-only | --buffers]\n"
    "       orlo-host play FILE [--seek-at S --seek-to S] [--pause-at S [--pause-for S]] [--stop-at S]\n"
    "                           [--key KEY] [--timeout S] [--step-timeout S]\n"
    "       orlo-host show KEY... | --all  [--json | --summary | --csv] [--target DB]\n"
    "       orlo-host --version\n"
    "  register      registers MetaOrlo.ax and MediaDatabase.dll found in DIR (unregister: removes them)\n"
    "  acquire       measures each audio file the platform decodes (WAV, FLAC, Ogg, MP3, Opus, ...)\n"
    "                through the plug-in and stores its level profile\n"
    "    DIR           the audio files in the folder (--recursive: and in its subfolders)\n"
    "    --files-from LIST  also the files listed in LIST, one path a line, UTF-8 (- for standard input)\n"
    "    --json        one JSON object per file, one per line, on standard output\n"
    "    --key KEY     the track's database key (one file only; default: the file's full path)\n"
    "    --jobs N      acquires N files at once, in worker processes pinned to CPUs (1..64, default 1)\n"
    "    --apartment   the COM apartment of those threads (default mta)\n"
    "    --timeout S   longest wait for one track to play through (default 120)\n"
    "    --step-timeout S  longest any other step of a track's graph may take (default 20); a graph\n"
    "                  stuck longer fails its track and is abandoned\n"
    "    --realtime    plays at the pace of the graph's reference clock, as a listener hears it\n"
    "    --progress    every tenth of each track's playback (default: of tracks of 10 minutes or more)\n"
    "    --probe       records what reaches the Null Renderer: buffer sizes and a hash of the audio\n"
    "    --probe-upstream  the same, and a hash of the decoder's output in front of the filter\n"
    "    --stats       process memory after the 20th and the last track, DllCanUnloadNow at the end\n"
    "    --timing      time spent per step of an acquisition, and tracks per second\n"
    "    --graph-only  plays the files without the filter and stores nothing (for comparison)\n"
    "    --buffers     the same, reporting the buffers the platform's decoder cuts each stream into\n"
    "  play          acquires one file in real time while a listener seeks, pauses or stops\n"
    "    --seek-at S --seek-to S  when playback reaches S seconds, jumps to the other S\n"
    "    --pause-at S  pauses there for --pause-for seconds (default 1), then plays on\n"
    "    --stop-at S   stops there; what was measured so far is stored\n"
    "  show          prints the stored profile and acquisition date of each track key\n"
    "    --all         every track in the database\n"
    "    --json        one JSON object per track, one per line\n"
    "    --summary     one line per track: level, peak, spread, valid and the gain to --target\n"
    "    --csv         the summary as CSV, with a header row\n"
    "    --target DB   the level the gains aim at (default: the loudest track's level)\n"
    "Exit status: 0 all well, 1 something failed, 2 a usage error.\n";

}  // namespace

// Returns the exit status for usage errors, so a caller can report and leave in one statement.
int UsageError(const std::string& why)
{
    PrintErr("orlo-host: " + why + "\n" + USAGE);
    return 2;
}

// Accepts plain decimal digits only: no sign, no spaces and no empty text. With limits 1 and 64,
// "64" is accepted, while "65" returns false but has already been written to value. Text that is
// not a number leaves value as it was.
bool ParseCount(const std::wstring& text, long low, long high, long& value)
{
    // Nine digits reach at most 999999999, which fits the 32-bit long of Windows, so wcstol cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9 || text.find_first_not_of(L"0123456789") != std::wstring::npos)
        return false;
    value = std::wcstol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

int wmain(int argc, wchar_t** argv)
{
    // Lines end in "\n" alone: the output is read by scripts as often as by people.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 2)
        return UsageError("no command given");
    // The argument count was checked above, so argv[1] exists and args is at worst an empty range.
    const std::wstring command = argv[1];
    const Args args(argv + 2, argv + argc);
    // Help and version answer before anything is started, after any command.
    for (int i = 1; i < argc; ++i) {
        // The scan covers every argument up to a "--", so "orlo-host show --help" prints the
        // usage, and so does --help given as another option's value. After "--" the same word is
        // an ordinary operand. The bare word help counts only in first place, which leaves it
        // usable as a track key later on.
        const std::wstring arg = argv[i];
        if (arg == L"--") {
            break;
        } else if (arg == L"-h" || arg == L"--help" || (i == 1 && arg == L"help")) {
            PrintOut(USAGE);
            return 0;
        } else if (arg == L"--version") {
            // The pieces are joined at compile time, so ORLO_VERSION has to be a string literal.
            PrintOut("orlo-host " ORLO_VERSION "\n");
            return 0;
        }
    }

    // The process's main thread joins the multithreaded apartment and stays in it, so that
    // the module stays loaded until the end for the --stats report.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Returns without CoUninitialize, which may only balance a call that succeeded.
    if (FAILED(hr)) {
        PrintErr("orlo-host: cannot initialise COM: " + HResultText(hr) + "\n");
        return 1;
    }
    // Starts as failure, so an exception caught below leaves exit status 1 without setting it. A
    // command that returns normally replaces it with its own result.
    int status = 1;
    try {
        // Both directions share one function, and the flag is true for registering. Command names
        // are compared exactly, so case matters.
        if (command == L"register" || command == L"unregister") {
            status = RunRegister(args, command == L"register");
        } else if (command == L"acquire") {
            status = RunAcquire(args);
        } else if (command == L"play") {
            status = RunPlay(args);
        } else if (command == L"show") {
            status = RunShow(args);
        } else {
            // An unknown command is noticed only after COM has started, and it still ends through
            // the common exit below with status 2.
            status = UsageError("unknown command " + Utf8(command));
        }
    } catch (const std::exception& e) {
        // Out of memory or no more threads: say so rather than vanish.
        PrintErr(std::string("orlo-host: ") + e.what() + "\n");
    }
    // Reached after a normal return and after a caught exception alike, so the initialisation
    // above is balanced. The command function has returned by then and its local objects are gone,
    // such as the reader in RunShow; a COM pointer held in this function would have to be released
    // before this call.
    CoUninitialize();
    return status;
}
