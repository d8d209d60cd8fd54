#include "WorkerProcesses.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "CpuPinning.h"
#include "HostText.h"

namespace {

// A worker's output is a stream of records, each a header line that starts with this byte,
// then as many bytes of text as the header says:
//   T INDEX STREAM LENGTH  text of track INDEX's report (STREAM 1: standard output, 2: error)
//   L INDEX STREAM LENGTH  a progress line, printed at once
//   B INDEX STREAM LENGTH  the worker's own batch lines (its acquirer line, summary): the batch's own
//   E INDEX STREAM LENGTH  the worker's own failures, passed on
//   D INDEX OK SETUP RUN ACQUIRE READBACK LENGTH  track INDEX is done; the text is its error
//   A COUNT                the worker abandoned COUNT stuck graphs
const char RECORD = '\x1e';

struct WorkerPart {
    size_t index = 0;
    size_t count = 0;  // 0: this process is no worker
    bool begun = false;
};
WorkerPart g_part;
std::mutex g_recordLock;
thread_local long t_track = -1;  // the track whose report this thread is printing
thread_local bool t_live = false;

void WriteRecord(const std::string& header, const std::string& text = std::string())
{
    std::lock_guard<std::mutex> lock(g_recordLock);
    const std::string record = RECORD + header + "\n" + text;
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
}

void FrameOutput(OutputStream stream, const std::string& text)
{
    const char kind = t_live ? 'L' : t_track >= 0 ? 'T' : stream == OutputStream::Failure ? 'E' : 'B';
    WriteRecord(std::string(1, kind) + " " + std::to_string(t_track < 0 ? 0 : t_track) + " " +
                    (stream == OutputStream::Out ? "1" : "2") + " " + std::to_string(text.size()),
                text);
}

// "INDEX,COUNT,CPU,LIST"
bool ParseWorkerPart(const std::wstring& value, WorkerPart& part, unsigned& cpu, std::wstring& list)
{
    long numbers[3] = {};
    size_t at = 0;
    for (long& n : numbers) {
        const size_t comma = value.find(L',', at);
        if (comma == std::wstring::npos || !ParseCount(value.substr(at, comma - at), 0, 64, n))
            return false;
        at = comma + 1;
    }
    list = value.substr(at);
    part.index = static_cast<size_t>(numbers[0]);
    part.count = static_cast<size_t>(numbers[1]);
    cpu = static_cast<unsigned>(numbers[2]);
    return !list.empty() && part.index < part.count && cpu < 32;
}

}  // namespace

bool TakeWorkerPart(const Args& args, BatchOptions& options, std::vector<std::wstring>& named)
{
    options.commandArgs = args;
    if (options.worker.empty())
        return true;
    unsigned cpu = 0;
    std::wstring list;
    if (!ParseWorkerPart(options.worker, g_part, cpu, list))
        return false;
    // The list holds the whole batch, full paths, so that track numbers are the batch's own.
    named.clear();
    options.lists.assign(1, list);
    options.acquire.recursive = false;
    SetPinCpu(cpu);
    if (HostPinChoice() == PinChoice::Always && !PlaceProcess(true))
        PrintFailure("worker " + std::to_string(g_part.index) + ": cannot pin to CPU " + std::to_string(cpu) + ": " +
                     Win32ErrorText(GetLastError()));
    SetOutputSink(FrameOutput);
    return true;
}

bool IsWorker(const BatchOptions& options) { return !options.worker.empty(); }

void BeginWorker(Batch& batch)
{
    if (g_part.begun)
        return;
    g_part.begun = true;
    batch.next += g_part.index;
    batch.stride = g_part.count;
    const auto report = batch.report;
    batch.report = [report](Batch& b, size_t index) {
        t_track = static_cast<long>(index);
        b.done = index;  // so that it prints the batch's own track number
        report(b, index);
        t_track = -1;
        const TrackOutcome& o = b.outcomes[index];
        char header[160];
        std::snprintf(header, sizeof header, "D %lu %d %.6f %.6f %.6f %.6f %lu", static_cast<unsigned long>(index),
                      o.ok ? 1 : 0, o.times.setup, o.times.run, o.times.acquire, o.times.readBack,
                      static_cast<unsigned long>(o.error.size()));
        WriteRecord(header, o.error);
    };
    auto& played = batch.options.acquire.onPlayed;
    if (played) {
        played = [inner = played](const std::wstring& path, int percent) {
            t_live = true;
            inner(path, percent);
            t_live = false;
        };
    }
}

void EndWorker(Batch& batch) { WriteRecord("A " + std::to_string(batch.abandoned)); }

bool WantWorkerProcesses(const Batch& batch, size_t end)
{
    const BatchOptions& options = batch.options;
    return !IsWorker(options) && !options.stats && options.jobs > 1 && end > batch.next + 1 &&
           HostPinChoice() == PinChoice::Always;
}

namespace {

// The batch's side of its workers; everything under the batch's lock.
struct WorkerRun {
    size_t first = 0, end = 0, workers = 0;
    size_t printed = 0;                                           // tracks printed, in order, from first
    std::vector<std::vector<std::pair<bool, std::string>>> text;  // per track: (to stderr, text)
    std::vector<bool> ready;
};

// With the lock held: every track ready in order after the last printed one.
void PrintReady(Batch& batch, WorkerRun& run)
{
    while (run.printed < run.end && run.ready[run.printed]) {
        const size_t index = run.printed++;
        if (run.text[index].empty()) {
            batch.done = index;  // a track its worker never reported: the batch says why
            batch.report(batch, index);
            continue;
        }
        for (const auto& [toStderr, text] : run.text[index])
            (toStderr ? PrintErr : PrintOut)(text);
        run.text[index].clear();
    }
}

// With the lock held: worker's tracks that it has not reported fail with error, in their turn.
void FailUnreported(Batch& batch, WorkerRun& run, size_t worker, const std::string& error)
{
    for (size_t index = run.first + worker; index < run.end; index += run.workers) {
        if (run.ready[index])
            continue;
        run.text[index].clear();
        batch.outcomes[index] = TrackOutcome{};
        batch.outcomes[index].error = error;
        run.ready[index] = true;
    }
    PrintReady(batch, run);
}

bool OwnTrack(const WorkerRun& run, size_t worker, size_t index)
{
    return index >= run.first && index < run.end && (index - run.first) % run.workers == worker;
}

// One record's header; false for a malformed one.
bool ParseHeader(const std::string& line, char& kind, std::vector<double>& fields)
{
    if (line.size() < 2)
        return false;
    kind = line[0];
    fields.clear();
    const char* p = line.c_str() + 1;
    while (*p == ' ') {
        char* end = nullptr;
        fields.push_back(std::strtod(p + 1, &end));
        if (end == p + 1 || !(fields.back() >= 0 && fields.back() < 1e12))
            return false;
        p = end;
    }
    return *p == '\0' && !fields.empty();
}

// With the lock held: one record of worker's. Records of tracks not its own are ignored.
void TakeRecord(Batch& batch, WorkerRun& run, size_t worker, char kind, const std::vector<double>& f,
                const std::string& text)
{
    const size_t index = f[0] >= 0 ? static_cast<size_t>(f[0]) : SIZE_MAX;
    if (kind == 'A') {
        batch.abandoned += index;
    } else if (kind == 'L' && f.size() == 3) {
        (f[1] == 2 ? PrintErr : PrintOut)(text);
    } else if (kind == 'E' && f.size() == 3) {
        PrintErr(text);
    } else if (kind == 'T' && f.size() == 3 && OwnTrack(run, worker, index)) {
        run.text[index].emplace_back(f[1] == 2, text);
    } else if (kind == 'D' && f.size() == 7 && OwnTrack(run, worker, index)) {
        TrackOutcome& o = batch.outcomes[index];
        o.ok = f[1] != 0;
        o.error = text;  // for the batch's closing list of failures
        o.times = TrackTimes{f[2], f[3], f[4], f[5]};
        run.ready[index] = true;
        PrintReady(batch, run);
    }
}

// Reads worker's records until its output ends; its tracks it never reported then fail.
void ReadWorker(std::shared_ptr<Batch> pBatch, std::shared_ptr<WorkerRun> pRun, size_t worker, HANDLE process,
                HANDLE output)
{
    Batch& batch = *pBatch;
    std::string pending;
    char buffer[65536];
    DWORD got = 0;
    bool open = true;
    while (open) {
        open = ReadFile(output, buffer, sizeof buffer, &got, nullptr) && got > 0;
        pending.append(buffer, open ? got : 0);
        size_t at = 0;
        std::lock_guard<std::mutex> lock(batch.lock);
        while (at < pending.size()) {
            const size_t eol = pending.find('\n', at);
            if (eol == std::string::npos)
                break;
            char kind = 0;
            std::vector<double> fields;
            const std::string line = pending.substr(at + 1, eol - at - 1);
            if (pending[at] != RECORD || !ParseHeader(line, kind, fields)) {
                PrintErr(pending.substr(at, eol + 1 - at));  // not a record: passed on as it is
                at = eol + 1;
                continue;
            }
            const bool framed = kind == 'T' || kind == 'L' || kind == 'B' || kind == 'E' || kind == 'D';
            const size_t length = framed ? static_cast<size_t>(fields.back()) : 0;
            if (pending.size() - (eol + 1) < length)
                break;
            TakeRecord(batch, *pRun, worker, kind, fields, pending.substr(eol + 1, length));
            at = eol + 1 + length;
        }
        pending.erase(0, at);
    }
    if (!pending.empty())
        PrintErr(pending);  // a last line cut short: not a record either
    CloseHandle(output);
    DWORD code = 0;
    if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code))
        code = STILL_ACTIVE;
    CloseHandle(process);
    std::lock_guard<std::mutex> lock(batch.lock);
    // Wine gives a killed process the exit code 0: only another code says something.
    FailUnreported(batch, *pRun, worker,
                   "its worker process ended before it reported this track" +
                       (code ? " (exit code " + std::to_string(code) + ")" : std::string()));
}

// As the C runtime splits a command line back into its arguments.
std::wstring Quoted(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        out.push_back(c);
        backslashes = 0;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// The whole batch, a full path a line, UTF-8; false when a path cannot be written as one line.
bool WriteList(const std::vector<std::wstring>& paths, std::wstring& file)
{
    wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH || !GetTempFileNameW(folder, L"orl", 0, name))
        return false;
    file = name;
    FILE* out = _wfopen(name, L"wb");
    bool ok = out != nullptr;
    for (size_t i = 0; ok && i < paths.size(); ++i) {
        const std::string line = Utf8(paths[i]) + "\n";
        ok = paths[i].find_first_of(L"\r\n") == std::wstring::npos &&
             std::fwrite(line.data(), 1, line.size(), out) == line.size();
    }
    if (out && std::fclose(out) != 0)
        ok = false;
    if (!ok)
        DeleteFileW(name);
    return ok;
}

// The job every worker runs in: closed when this process ends, however it ends, and with it
// every worker, so that none goes on storing tracks that no one reports. Null when the
// system has no such job.
HANDLE WorkerJob()
{
    static HANDLE s_job = [] {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(job);
            job = nullptr;
        }
        return job;
    }();
    return s_job;
}

// Starts worker index of count on cpu; its standard output is the returned pipe's other end.
bool StartWorkerProcess(const Args& args, size_t index, size_t count, unsigned cpu, const std::wstring& list,
                        HANDLE& process, HANDLE& output, std::string& error)
{
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring line =
        Quoted(n > 0 && n < MAX_PATH ? exe : L"orlo-host.exe") + L" acquire --worker " +
        Quoted(std::to_wstring(index) + L"," + std::to_wstring(count) + L"," + std::to_wstring(cpu) + L"," + list);
    for (const std::wstring& arg : args)
        line += L" " + Quoted(arg);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr, nul = INVALID_HANDLE_VALUE, err = nullptr;
    bool ok = CreatePipe(&output, &write, &inherit, 0) && SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
    if (ok) {
        nul =
            CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        ok = DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &err, 0, TRUE,
                             DUPLICATE_SAME_ACCESS) != FALSE;
    }
    PROCESS_INFORMATION pi{};
    if (ok) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul;
        si.hStdOutput = write;
        si.hStdError = err;
        ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi) !=
             FALSE;
    }
    if (!ok)
        error = "cannot start a worker process: " + Win32ErrorText(GetLastError());
    // In the job before it runs a line of its own.
    if (ok && (!WorkerJob() || !AssignProcessToJobObject(WorkerJob(), pi.hProcess))) {
        error = "cannot make a worker process end with this one: " + Win32ErrorText(GetLastError());
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hProcess);
        pi.hProcess = nullptr;
        ok = false;
    }
    if (ok && ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
        error = "cannot start a worker process: " + Win32ErrorText(GetLastError());
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hProcess);
        pi.hProcess = nullptr;
        ok = false;
    }
    // The write end must be closed here, or the pipe would never report the worker's end.
    for (HANDLE h : {write, nul, err, pi.hThread})
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    if (!ok && output)
        CloseHandle(output);
    process = pi.hProcess;
    return ok;
}

// The CPUs this process may run on, starting with the one it runs on now.
std::vector<unsigned> CpusFromHere()
{
    DWORD_PTR mask = 0, system = 0;
    std::vector<unsigned> cpus;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mask, &system))
        for (unsigned cpu = 0; cpu < 32; ++cpu)
            if (mask & (static_cast<DWORD_PTR>(1) << cpu))
                cpus.push_back(cpu);
    if (cpus.empty())
        cpus.push_back(0);
    const unsigned here = GetCurrentProcessorNumber();
    size_t at = 0;
    while (at < cpus.size() && cpus[at] != here)
        ++at;
    if (at < cpus.size())
        std::rotate(cpus.begin(), cpus.begin() + static_cast<long>(at), cpus.end());
    return cpus;
}

}  // namespace

bool RunInWorkerProcesses(const std::shared_ptr<Batch>& pBatch, size_t end)
{
    Batch& batch = *pBatch;
    std::wstring list;
    if (!WriteList(batch.paths, list))
        return false;
    auto pRun = std::make_shared<WorkerRun>();
    WorkerRun& run = *pRun;
    run.first = run.printed = batch.next;
    run.end = end;
    run.workers = std::min(static_cast<size_t>(batch.options.jobs), end - batch.next);
    run.text.resize(batch.paths.size());
    run.ready.assign(batch.paths.size(), false);
    const std::vector<unsigned> cpus = CpusFromHere();
    std::vector<std::thread> readers;
    for (size_t worker = 0; worker < run.workers; ++worker) {
        HANDLE process = nullptr, output = nullptr;
        std::string error;
        if (StartWorkerProcess(batch.options.commandArgs, worker, run.workers, cpus[worker % cpus.size()], list,
                               process, output, error)) {
            readers.emplace_back(ReadWorker, pBatch, pRun, worker, process, output);
            continue;
        }
        std::lock_guard<std::mutex> lock(batch.lock);
        FailUnreported(batch, run, worker, error);
    }
    for (std::thread& reader : readers)
        reader.join();
    DeleteFileW(list.c_str());
    batch.next = end;
    return true;
}
