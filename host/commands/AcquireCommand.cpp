// acquire FILE... and play FILE: the command line, the tracks of a batch, progress lines, per-file
// results and the load-test diagnostics (--stats) and timings (--timing). BatchRunner runs them.
#include <windows.h>
#include <objbase.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Acquisition.h"
#include "BatchRunner.h"
#include "BufferProbe.h"
#include "Commands.h"
#include "Diagnosis.h"
#include "Graph.h"
#include "HostOptions.h"
#include "HostText.h"
#include "Library.h"
#include "ProfileFormat.h"
#include "Report.h"
#include "TrackList.h"
#include "WorkerProcesses.h"

namespace {

constexpr size_t STATS_AFTER = 20;  // the first memory reading, once the process has warmed up

std::string Seconds(double s) { return Fixed(s, "%.3f"); }

std::string DescribeProbe(const TrackOutcome& o, const BatchOptions& options)
{
    std::string text = DescribeBuffers(o.probe.sizes) + ", " + std::to_string(o.probe.bytes) + " bytes, hash " +
                       HashText(o.probe.hash);
    if (options.acquire.script.seekAt >= 0)
        text += ", " + std::to_string(o.probe.BytesSinceRestart()) + " bytes after the seek";
    text += o.stoppedEarly ? ", stopped early" : ", end of stream";
    return text;
}

const char* StatusText(const TrackOutcome& o, const BatchOptions& options)
{
    if (!o.ok)
        return "failed";
    if (o.upToDate)
        return "up to date";
    return options.acquire.withFilter ? "measured" : "played";
}

// {"file":...,"status":...,"key":...,"acquired":...,<the profile>} or {"file":...,"status":"failed","error":...}.
std::string AcquiredJson(const std::wstring& path, const std::wstring& key, const TrackOutcome& o,
                         const BatchOptions& options)
{
    std::string out = "{\"file\":" + JsonString(Utf8(path)) + ",\"status\":" + JsonString(StatusText(o, options));
    if (!o.ok)
        return out + ",\"error\":" + JsonString(o.error) + "}\n";
    if (o.stored.hasDate || o.stored.profile.version != 0) {
        out += "," + StoredJsonMembers(key, o.stored);
    } else {
        out += ",\"durationSeconds\":" + std::to_string(o.durationSeconds);  // played only
    }
    if (!o.note.empty())
        out += ",\"note\":" + JsonString(o.note);
    return out + "}\n";
}

// With the batch's lock held.
void Report(Batch& batch, size_t index)
{
    const TrackOutcome& o = batch.outcomes[index];
    const BatchOptions& options = batch.options;
    const size_t n = ++batch.done;
    const std::string progress = "[" + std::to_string(n) + "/" + std::to_string(batch.paths.size()) + "] ";
    if (options.json) {
        // The result on standard output, the progress on standard error.
        PrintErr(progress + Utf8(batch.paths[index]) + (o.ok ? "" : ": FAILED") + "\n");
        PrintOut(AcquiredJson(batch.paths[index], batch.keys[index], o, options));
        return;
    }
    std::string line = progress + Utf8(batch.paths[index]) + ": ";
    if (!o.ok) {
        line += "FAILED: " + o.error;
    } else if (o.upToDate) {
        line += "up to date, stored as \"" + Utf8(batch.keys[index]) + "\" on " + AcquiredText(o.stored);
    } else if (!options.acquire.withFilter) {
        line += "played, " + std::to_string(o.durationSeconds) + " s";
        if (o.probed)
            line += ", " + DescribeProbe(o, options);
    } else {
        line += "stored as \"" + Utf8(batch.keys[index]) + "\": " + ProfileSummary(o.stored.profile);
        if (!o.note.empty())
            line += " (" + o.note + ")";
        if (o.probed)
            line += "\n  downstream: " + DescribeProbe(o, options);
        if (options.acquire.probeUpstream)
            line += "\n  upstream: " + std::to_string(o.upstream.bytes) + " bytes, hash " + HashText(o.upstream.hash);
        if (options.play)
            line += "\n  graph: " + Utf8(o.filters) + "\n  duration: " + std::to_string(o.durationSeconds) +
                    " s from the " + o.durationFrom;
    }
    PrintOut(line + "\n");
}

void PrintMemory(size_t after)
{
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
        PrintOut("stats: after " + std::to_string(after) + " acquisitions: memory unknown (" +
                 Win32ErrorText(GetLastError()) + ")\n");
        return;
    }
    // A live process has private and pagefile bytes: a 0 is a figure the system does not keep
    // (Wine keeps no private usage).
    std::string text = "stats: after " + std::to_string(after) + " acquisitions: ";
    if (counters.PrivateUsage)
        text += "private " + std::to_string(counters.PrivateUsage) + " bytes, ";
    if (counters.PagefileUsage)
        text += "pagefile " + std::to_string(counters.PagefileUsage) + " bytes, ";
    PrintOut(text + "working set " + std::to_string(counters.WorkingSetSize) + " bytes\n");
}

// The module's own answer once everything is released. It is asked through the loaded module:
// a module that is no longer loaded has nothing left to answer with.
void PrintCanUnload()
{
    CoFreeUnusedLibraries();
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
    TrackTimes sum;
    size_t ok = 0;
    for (const TrackOutcome& o : batch.outcomes) {
        if (!o.ok || o.upToDate)
            continue;
        ++ok;
        sum.setup += o.times.setup;
        sum.run += o.times.run;
        sum.acquire += o.times.acquire;
        sum.readBack += o.times.readBack;
    }
    const double n = ok ? static_cast<double>(ok) : 1.0;
    PrintOut("timing: " + std::to_string(ok) + " tracks in " + Seconds(wall) + " s wall, " +
             Seconds(ok / (wall > 0 ? wall : 1e-9)) + " tracks/s, jobs " + std::to_string(batch.options.jobs) + ", " +
             std::to_string(GraphsCreated()) + " graphs built\n");
    PrintOut("timing: per track, seconds: setup " + Seconds(sum.setup / n) + ", run " + Seconds(sum.run / n) +
             ", acquire " + Seconds(sum.acquire / n) + ", read-back " + Seconds(sum.readBack / n) + "\n");
    // Where the module lies, so that a CPU profile of the process can tell its share.
    MODULEINFO info{};
    const HMODULE module = GetModuleHandleW(L"MetaOrlo.ax");
    if (module && GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info)) {
        char text[96];
        std::snprintf(text, sizeof text, "timing: module MetaOrlo.ax at 0x%08lx, %lu bytes\n",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info.lpBaseOfDll)),
                      static_cast<unsigned long>(info.SizeOfImage));
        PrintOut(text);
    }
}

// The files named, the folders' audio files and the listed files, in that order.
bool ListTracks(const BatchOptions& options, const std::vector<std::wstring>& named, std::vector<std::wstring>& paths)
{
    TrackList tracks;
    for (const std::wstring& arg : named)
        AddArgument(std::filesystem::path(arg), options.acquire.recursive, tracks);
    for (const std::wstring& list : options.lists)
        AddListFile(Utf8(list), tracks);
    for (const std::string& error : tracks.errors)
        PrintFailure(error);
    if (options.verbose)
        PrintErr(SkippedNames(tracks));
    if (tracks.skipped)
        PrintFailure(SkippedText(tracks.skipped));
    for (const std::filesystem::path& file : tracks.files)
        paths.push_back(file.wstring());
    return tracks.errors.empty();
}

// The batch's tracks and their keys: 0, or the exit status when there is nothing to acquire.
int NameTracks(Batch& batch, const std::vector<std::wstring>& named, bool& listed)
{
    const BatchOptions& options = batch.options;
    listed = ListTracks(options, named, batch.paths);
    if (batch.paths.empty()) {
        PrintFailure("no audio files to acquire");
        return 1;
    }
    if (options.hasKey && batch.paths.size() != 1)
        return UsageError("--key applies to a single file only");
    for (std::wstring& path : batch.paths) {
        path = DefaultKey(path);
        batch.keys.push_back(options.hasKey ? options.key : path);
    }
    batch.outcomes.resize(batch.paths.size());
    batch.tries.resize(batch.paths.size());
    return 0;
}

bool FindBatchAcquirer(Batch& batch)
{
    std::string error;
    if (!FindAcquirer(batch.acquirer, error)) {
        PrintFailure(error);
        return false;
    }
    // Which plug-in measures: asked for, not told on every run.
    if (batch.options.verbose)
        PrintErr("acquirer: " + Utf8(batch.acquirer.name) + " - " + Utf8(batch.acquirer.description) +
                 " (stores attribute " + Utf8(batch.acquirer.attributeId) + ")\n");
    return true;
}

// The closing lines and the exit status.
int FinishBatch(Batch& batch, double wall, bool listed)
{
    const BatchOptions& options = batch.options;
    std::lock_guard<std::mutex> lock(batch.lock);
    const size_t total = batch.outcomes.size();
    size_t failed = 0, current = 0;
    for (const TrackOutcome& o : batch.outcomes) {
        failed += o.ok ? 0 : 1;
        current += o.upToDate ? 1 : 0;
    }
    if (options.stats)
        PrintMemory(total);
    if (options.timing)
        PrintTiming(batch, wall);
    const auto print = options.json ? PrintErr : PrintOut;
    print(std::to_string(total - failed) + " of " + std::to_string(total) + " files " +
          (options.acquire.withFilter ? "acquired" : "played") +
          (current ? " (" + std::to_string(current) + " up to date, not played)" : "") +
          (failed ? ", " + std::to_string(failed) + " failed" : "") + "\n");
    // The failures of a long batch, gathered where the user looks last.
    if (failed && total > 1) {
        for (size_t i = 0; i < total; ++i) {
            if (!batch.outcomes[i].ok)
                print("failed: " + Utf8(batch.paths[i]) + ": " + batch.outcomes[i].error + "\n");
        }
    }
    if (options.stats)
        PrintCanUnload();
    const int status = failed || !listed ? 1 : 0;
    if (batch.abandoned) {
        // A stuck graph's thread still holds locks of the platform's that an orderly exit would
        // wait for: end the process here.
        PrintOut(std::to_string(batch.abandoned) + " stuck " + (batch.abandoned == 1 ? "graph" : "graphs") +
                 " abandoned\n");
        std::fflush(stdout);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    }
    return status;
}

int RunBatch(const Args& args, bool play)
{
    auto pBatch = std::make_shared<Batch>();
    pBatch->report = Report;
    Batch& batch = *pBatch;
    HostOptions parsed;
    parsed.batch.play = play;
    if (play) {
        // As a listener hears it: at the clock's pace, and what reached the renderer.
        parsed.batch.acquire.realtime = true;
        parsed.batch.acquire.probeBuffers = true;
    }
    if (const int usage = ParseHostOptions(play ? CMD_PLAY : CMD_ACQUIRE, args, parsed))
        return usage;
    batch.options = parsed.batch;
    BatchOptions& options = batch.options;
    if (!TakeWorkerPart(args, options, parsed.operands))
        return UsageError("bad --worker " + Utf8(options.worker));
    bool listed = true;
    if (const int status = NameTracks(batch, parsed.operands, listed))
        return status;
    if (options.acquire.withFilter && !FindBatchAcquirer(batch))
        return 1;
    // A database that takes no profile fails the batch once, before any track is played; a
    // worker process's batch was checked by the process that started it.
    if (options.acquire.withFilter && options.worker.empty()) {
        const std::string fault = DatabaseWriteFault();
        if (!fault.empty()) {
            PrintFailure("nothing acquired: " + fault);
            return 1;
        }
    }

    // Through a long track, where the per-file lines go: "  FILE: 30%".
    options.acquire.onPlayed = [json = options.json](const std::wstring& path, int percent) {
        (json ? PrintErr : PrintOut)("  " + Utf8(path) + ": " + std::to_string(percent) + "%\n");
    };
    const double start = NowSeconds();
    const size_t total = batch.paths.size();
    // With --stats the batch pauses after the 20th track, so that both readings are taken with
    // no acquisition in flight.
    if (options.stats && total > STATS_AFTER) {
        RunUpTo(pBatch, STATS_AFTER);
        PrintMemory(STATS_AFTER);
    }
    RunUpTo(pBatch, total);
    return FinishBatch(batch, NowSeconds() - start, listed);
}

}  // namespace

int RunAcquire(const Args& args) { return RunBatch(args, false); }

int RunPlay(const Args& args) { return RunBatch(args, true); }
