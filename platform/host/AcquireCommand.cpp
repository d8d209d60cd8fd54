// acquire FILE...: a batch of acquisitions, optionally several at once, with progress lines,
// per-file results and the load-test diagnostics (--stats) and timings (--timing).
#include <windows.h>
#include <objbase.h>
#include <psapi.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

#include "Acquisition.h"
#include "BufferProbe.h"
#include "Commands.h"
#include "HostText.h"
#include "ProfileFormat.h"
#include "Report.h"
#include "TrackList.h"

namespace {

// Parses the arguments, expands them into a track list and runs that list on worker threads.
// RunAcquire fills one Batch in which paths, keys and outcomes share an index, and the vectors
// reach their full size before a thread starts. RunUpTo starts the workers, which claim indexes
// from an atomic counter, store each result in its own outcome slot and print it at once. It joins
// them before returning, so the summaries that follow read the outcomes without a lock. The exit
// code combines listing errors and failed tracks.
constexpr size_t STATS_AFTER = 20;  // the first memory reading, once the process has warmed up

// Filled by ParseOptions and only read once the workers run, so the threads share it without a
// lock.
struct BatchOptions {
    AcquireOptions acquire;
    std::wstring key;
    bool hasKey = false;
    // ParseOptions keeps this within 1..64; RunUpTo lowers it further when fewer tracks are left
    // than jobs.
    long jobs = 1;
    DWORD apartment = COINIT_MULTITHREADED;
    bool stats = false;
    bool timing = false;
    bool json = false;
    bool recursive = false;
    std::vector<std::wstring> lists;  // --files-from
};

// Lets a group of threads pass only together.
class CGate {
public:
    // The count must equal the number of threads that will arrive: with fewer arrivals the waiting
    // ones never wake. The arrival count is not reset, so a gate serves one meeting and RunUpTo
    // makes a fresh pair for each run.
    explicit CGate(size_t count) : m_count(count) {}
    void ArriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The last thread to arrive does not wait; it wakes the others. With a count of 1 the
        // single worker passes straight through.
        if (++m_arrived >= m_count) {
            m_open.notify_all();
            return;
        }
        // The predicate is checked under the lock, so a spurious wakeup goes back to waiting and a
        // notification sent before the wait began is not missed.
        m_open.wait(lock, [this] { return m_arrived >= m_count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_open;
    size_t m_count;
    size_t m_arrived = 0;
};

// Shared by the workers of a run. The vectors are parallel and must not be resized while threads
// run, since each worker holds a reference into outcomes; distinct indexes keep the writes apart
// without a lock.
struct Batch {
    const AcquirerInfo* acquirer = nullptr;
    const BatchOptions* options = nullptr;
    std::vector<std::wstring> paths;
    std::vector<std::wstring> keys;
    std::vector<TrackOutcome> outcomes;
    // The next index to claim. It runs past end while the workers finish, and RunUpTo sets it
    // back.
    std::atomic<size_t> next{0};
    // Counts reported tracks across both runs of a --stats batch, so progress goes on from 21
    // after the pause instead of starting again.
    std::atomic<size_t> done{0};
    // Not atomic: it is written before the threads of a run are created and stays unchanged until
    // they are joined.
    size_t end = 0;
};

std::string Seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

// {"file":...,"key":...,"acquired":...,<the profile>} or {"file":...,"error":...}.
std::string AcquiredJson(const std::wstring& path, const std::wstring& key, const TrackOutcome& o)
{
    std::string out = "{\"file\":" + JsonString(Utf8(path));
    if (!o.ok)
        return out + ",\"error\":" + JsonString(o.error) + "}\n";
    // Either a date or a non-zero profile version counts as a stored result. A profile without a
    // date still gets the key and profile members, with "acquired":null.
    if (o.stored.hasDate || o.stored.profile.version != 0) {
        out += ",\"key\":" + JsonString(Utf8(key)) + ",\"acquired\":" +
               (o.stored.hasDate ? JsonString(FormatDate(o.stored.acquired, 'T')) : std::string("null")) + "," +
               ProfileJsonMembers(o.stored.profile);
    } else {
        out += ",\"durationSeconds\":" + std::to_string(o.wav.durationSeconds);  // played only
    }
    if (!o.note.empty())
        out += ",\"note\":" + JsonString(o.note);
    return out + "}\n";
}

void Report(Batch& batch, size_t index)
{
    const TrackOutcome& o = batch.outcomes[index];
    // The atomic increment gives each report its own number, in order of completion and not of the
    // list: if the third file finishes first, it is shown as [1/N].
    const size_t n = ++batch.done;
    const std::string progress = "[" + std::to_string(n) + "/" + std::to_string(batch.paths.size()) + "] ";
    if (batch.options->json) {
        // The result on standard output, the progress on standard error.
        PrintErr(progress + Utf8(batch.paths[index]) + (o.ok ? "" : ": FAILED") + "\n");
        PrintOut(AcquiredJson(batch.paths[index], batch.keys[index], o));
        return;
    }
    std::string line = progress + Utf8(batch.paths[index]) + ": ";
    if (!o.ok) {
        line += "FAILED: " + o.error;
    } else if (!batch.options->acquire.withFilter) {
        line += "played, " + std::to_string(o.wav.durationSeconds) + " s";
        if (batch.options->acquire.probeBuffers)
            line += ", " + DescribeBuffers(o.bufferSizes);
    } else {
        line += "stored as \"" + Utf8(batch.keys[index]) + "\": " + ProfileSummary(o.stored.profile);
        if (!o.note.empty())
            line += " (" + o.note + ")";
    }
    PrintOut(line + "\n");
}

// Wine 8 deadlocks when one thread enters a single-threaded apartment while another creates
// a filter graph, so the workers enter and leave their apartments all at once.
void Worker(Batch& batch, CGate& entered, CGate& finished)
{
    const HRESULT hr = CoInitializeEx(nullptr, batch.options->apartment);
    entered.ArriveAndWait();
    for (;;) {
        // Claiming by post-increment hands each index to exactly one worker. Each worker ends on a
        // claim at or past end, so with end 20 and 4 workers the counter stops at 24.
        const size_t index = batch.next++;
        if (index >= batch.end)
            break;
        TrackOutcome& outcome = batch.outcomes[index];
        // A worker without COM still claims tracks and reports each as failed, rather than leaving
        // early. It also has to arrive at both gates, or the other workers would wait forever.
        if (FAILED(hr)) {
            outcome.error = "cannot initialise COM on the worker thread: " + HResultText(hr);
        } else {
            // An exception escaping a worker would end the whole batch unreported.
            try {
                AcquireTrack(*batch.acquirer, batch.paths[index], batch.keys[index], batch.options->acquire, outcome);
            } catch (const std::exception& e) {
                outcome.error = std::string("internal error: ") + e.what();
            } catch (...) {
                outcome.error = "internal error";
            }
        }
        Report(batch, index);
    }
    finished.ArriveAndWait();
    // Only a successful CoInitializeEx, S_FALSE included, may be balanced by CoUninitialize.
    if (SUCCEEDED(hr))
        CoUninitialize();
}

// Runs tracks [next, end) on jobs threads and waits until all of them are done.
void RunUpTo(Batch& batch, size_t end)
{
    // Must be set before the first thread starts, because the workers read it without
    // synchronisation.
    batch.end = end;
    std::vector<std::thread> threads;
    const size_t count = end - batch.next;
    // No more threads than tracks. With 25 files, --jobs 8 and --stats, the first run uses 8
    // threads for 20 tracks and the second 5 for the remaining 5. Both gates are sized from this
    // same number.
    const size_t jobs = static_cast<size_t>(batch.options->jobs) < count ? batch.options->jobs : count;
    CGate entered(jobs), finished(jobs);
    for (size_t i = 0; i < jobs; ++i)
        threads.emplace_back(Worker, std::ref(batch), std::ref(entered), std::ref(finished));
    for (std::thread& t : threads)
        t.join();
    // Takes back the overshoot of the workers' last claims. Without this, a first run that left
    // the counter at 24 would make the next run skip tracks 20 to 23.
    batch.next = end;
}

void PrintMemory(size_t after)
{
    // The extended structure is needed for PrivateUsage. The call takes a pointer to the basic
    // one, and the size passed tells it which of the two it is filling.
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
        PrintOut("stats: after " + std::to_string(after) + " acquisitions: memory unknown (" +
                 Win32ErrorText(GetLastError()) + ")\n");
        return;
    }
    PrintOut("stats: after " + std::to_string(after) + " acquisitions: private " +
             std::to_string(counters.PrivateUsage) + " bytes, pagefile " + std::to_string(counters.PagefileUsage) +
             " bytes, working set " + std::to_string(counters.WorkingSetSize) + " bytes\n");
}

// The module's own answer once everything is released. It is asked through the loaded module:
// a module that is no longer loaded has nothing left to answer with.
void PrintCanUnload()
{
    // Comes before the lookup, so that a module COM is ready to drop can go first and is then
    // reported as no longer loaded.
    CoFreeUnusedLibraries();
    // GetModuleHandleW adds no reference, so asking does not itself keep the module loaded and
    // there is nothing to release.
    HMODULE module = GetModuleHandleW(L"MetaOrlo.ax");
    if (!module) {
        PrintOut("stats: DllCanUnloadNow: the module is no longer loaded\n");
        return;
    }
    typedef HRESULT(STDAPICALLTYPE * CanUnload)();
    const CanUnload call =
        reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    if (!call) {
        PrintOut("stats: DllCanUnloadNow: not exported\n");
        return;
    }
    const HRESULT hr = call();
    PrintOut(std::string("stats: DllCanUnloadNow: ") +
             (hr == S_OK      ? "S_OK"
              : hr == S_FALSE ? "S_FALSE"
                              : HResultText(hr)) +
             "\n");
}

void PrintTiming(const Batch& batch, double wall)
{
    // The stage times are summed over successful tracks and then averaged. Parallel tracks
    // overlap, so their sum can exceed the wall time: 8 jobs of 2 s each can add up to 16 s within
    // little more than 2 s.
    TrackTimes sum;
    size_t ok = 0;
    for (const TrackOutcome& o : batch.outcomes) {
        if (!o.ok)
            continue;
        ++ok;
        sum.setup += o.times.setup;
        sum.run += o.times.run;
        sum.acquire += o.times.acquire;
        sum.readBack += o.times.readBack;
    }
    // Avoids dividing by zero when no track succeeded; the averages then print as 0.000.
    const double n = ok ? static_cast<double>(ok) : 1.0;
    PrintOut("timing: " + std::to_string(ok) + " tracks in " + Seconds(wall) + " s wall, " +
             Seconds(ok / (wall > 0 ? wall : 1e-9)) + " tracks/s, jobs " + std::to_string(batch.options->jobs) + "\n");
    PrintOut("timing: per track, seconds: setup " + Seconds(sum.setup / n) + ", run " + Seconds(sum.run / n) +
             ", acquire " + Seconds(sum.acquire / n) + ", read-back " + Seconds(sum.readBack / n) + "\n");
}

// Options go anywhere among the files; "--" ends them.
int ParseOptions(const Args& args, BatchOptions& options, std::vector<std::wstring>& files)
{
    bool optionsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        // Only a leading "--" makes an option, so "-" and "-x" are taken as file names. After a
        // bare "--", names that begin with two dashes are files too.
        if (optionsDone || arg.size() < 2 || arg.compare(0, 2, L"--") != 0) {
            files.push_back(arg);
            continue;
        }
        if (arg == L"--") {
            optionsDone = true;
            continue;
        }
        const bool takesValue = arg == L"--key" || arg == L"--jobs" || arg == L"--apartment" || arg == L"--timeout" ||
                                arg == L"--files-from";
        if (takesValue && i + 1 >= args.size())
            return UsageError(Utf8(arg) + " needs a value");
        // The following argument is taken whatever it looks like: "--key --json" sets the key to
        // "--json" and does not turn on JSON output.
        const std::wstring value = takesValue ? args[++i] : std::wstring();
        long n = 0;
        if (arg == L"--key") {
            options.key = value;
            options.hasKey = true;
        } else if (arg == L"--jobs") {
            if (!ParseCount(value, 1, 64, n))
                return UsageError("bad --jobs " + Utf8(value) + " (1..64)");
            options.jobs = n;
        } else if (arg == L"--timeout") {
            if (!ParseCount(value, 1, 86400, n))
                return UsageError("bad --timeout " + Utf8(value) + " (1..86400)");
            // The upper limit of 86400 s gives 86,400,000 ms, which fits a DWORD.
            options.acquire.timeoutMs = static_cast<DWORD>(n) * 1000;
        } else if (arg == L"--apartment") {
            if (value == L"mta")
                options.apartment = COINIT_MULTITHREADED;
            else if (value == L"sta")
                options.apartment = COINIT_APARTMENTTHREADED;
            else
                return UsageError("bad --apartment " + Utf8(value) + " (mta or sta)");
        } else if (arg == L"--files-from") {
            options.lists.push_back(value);
        } else if (arg == L"--recursive") {
            options.recursive = true;
        } else if (arg == L"--json") {
            options.json = true;
        } else if (arg == L"--stats") {
            options.stats = true;
        } else if (arg == L"--timing") {
            options.timing = true;
        } else if (arg == L"--graph-only") {
            options.acquire.withFilter = false;
        } else if (arg == L"--buffers") {
            // Probing buffers implies playing without the filter, as --graph-only does, so nothing
            // is stored.
            options.acquire.withFilter = false;
            options.acquire.probeBuffers = true;
        } else {
            return UsageError("unknown option " + Utf8(arg));
        }
    }
    if (files.empty() && options.lists.empty())
        return UsageError("no files given");
    // Zero lets RunAcquire go on; any other value is returned as the exit code of the command.
    return 0;
}

// The files named, the folders' audio files and the listed files, in that order.
bool ListTracks(const BatchOptions& options, const std::vector<std::wstring>& named, std::vector<std::wstring>& paths)
{
    TrackList tracks;
    for (const std::wstring& arg : named)
        AddArgument(std::filesystem::path(arg), options.recursive, tracks);
    for (const std::wstring& list : options.lists)
        AddListFile(Utf8(list), tracks);
    for (const std::string& error : tracks.errors)
        PrintErr("orlo-host: " + error + "\n");
    if (tracks.skipped)
        PrintErr("orlo-host: skipped " + std::to_string(tracks.skipped) + " files that are no audio\n");
    for (const std::filesystem::path& file : tracks.files)
        paths.push_back(file.wstring());
    // Errors do not empty the list: the tracks that were found are still run, and false only makes
    // the final exit code 1.
    return tracks.errors.empty();
}

}  // namespace

int RunAcquire(const Args& args)
{
    BatchOptions options;
    Batch batch;
    std::vector<std::wstring> named;
    if (const int usage = ParseOptions(args, options, named))
        return usage;
    const bool listed = ListTracks(options, named, batch.paths);
    if (batch.paths.empty()) {
        PrintErr("orlo-host: no audio files to acquire\n");
        return 1;
    }
    // Checked after listing, because one folder or list file can expand to many tracks. A folder
    // that yields a single file is accepted with --key.
    if (options.hasKey && batch.paths.size() != 1)
        return UsageError("--key applies to a single file only");
    batch.options = &options;
    for (std::wstring& path : batch.paths) {
        wchar_t full[MAX_PATH];
        const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
        // On success the result is the length without the terminator; for a buffer that is too
        // small it is the size needed, and on failure 0. In the last two cases the path stays as
        // given.
        if (n > 0 && n < MAX_PATH)
            path = full;
        // Runs after the path has been replaced, so the default key is the full path and does not
        // depend on how the file was named on the command line.
        batch.keys.push_back(options.hasKey ? options.key : path);
    }
    batch.outcomes.resize(batch.paths.size());

    AcquirerInfo acquirer;
    if (options.acquire.withFilter) {
        std::string error;
        if (!FindAcquirer(acquirer, error)) {
            PrintErr("orlo-host: " + error + "\n");
            return 1;
        }
        (options.json ? PrintErr : PrintOut)("acquirer: " + Utf8(acquirer.name) + " - " + Utf8(acquirer.description) +
                                             " (stores attribute " + Utf8(acquirer.attributeId) + ")\n");
    }
    batch.acquirer = &acquirer;

    const double start = NowSeconds();
    const size_t total = batch.paths.size();
    // With --stats the batch pauses after the 20th track, so that both readings are taken with
    // no acquisition in flight.
    if (options.stats && total > STATS_AFTER) {
        RunUpTo(batch, STATS_AFTER);
        PrintMemory(STATS_AFTER);
    }
    RunUpTo(batch, total);
    const double wall = NowSeconds() - start;

    size_t failed = 0;
    for (const TrackOutcome& o : batch.outcomes)
        failed += o.ok ? 0 : 1;
    if (options.stats)
        PrintMemory(total);
    if (options.timing)
        PrintTiming(batch, wall);
    (options.json ? PrintErr : PrintOut)(std::to_string(total - failed) + " of " + std::to_string(total) + " files " +
                                         (options.acquire.withFilter ? "acquired" : "played") +
                                         (failed ? ", " + std::to_string(failed) + " failed" : "") + "\n");
    // Asked last, when the workers have been joined and have left their apartments, so none of
    // them is still using the module.
    if (options.stats)
        PrintCanUnload();
    return failed || !listed ? 1 : 0;
}
