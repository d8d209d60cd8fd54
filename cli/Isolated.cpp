/*
 * Spreads the files of a batch over forked worker processes and hands their reports on in file
 * order. RunIsolated is the parent's loop: it sends a file number to an idle worker, polls the
 * busy ones, and keeps finished reports until their turn. Start forks a worker, which stays in
 * Work, answering orders with encoded reports, until Reap closes its order socket. Encode and
 * Decode are the two ends of one unlabelled format and must change together.
 */
#include "Isolated.h"

#include "Causes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>

namespace {

// The report as it travels through the pipe: lengths before contents, in host byte order.
void PutNumber(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void PutText(std::string& out, const std::string& s)
{
    PutNumber(out, s.size());
    out += s;
}

struct Reader {
    const std::string& in;
    size_t at = 0;
    bool Bytes(void* to, size_t n)
    {
        // at never passes in.size(), so this subtraction cannot wrap, while at + n could overflow
        // on a huge length.
        if (in.size() - at < n)
            return false;
        std::memcpy(to, in.data() + at, n);
        at += n;
        return true;
    }
    bool Number(uint64_t& v) { return Bytes(&v, sizeof v); }
    bool Text(std::string& s)
    {
        uint64_t n = 0;
        if (!Number(n) || in.size() - at < n)
            return false;
        s.assign(in, at, n);
        at += n;
        return true;
    }
};

template <typename T>
void PutBytes(std::string& out, const T& v)
{
    // Raw bytes will do because the reader is the process that forked the writer, so both have the
    // same type layouts. A type owning memory would send a pointer that means nothing in the
    // parent.
    static_assert(std::is_trivially_copyable<T>::value, "sent as its bytes");
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void PutLoudness(std::string& out, const std::optional<TrackLoudness>& l)
{
    PutNumber(out, l.has_value());
    if (!l)
        return;
    PutBytes(out, l->blockWeight);
    PutNumber(out, l->blockPowers.size());
    out.append(reinterpret_cast<const char*>(l->blockPowers.data()), l->blockPowers.size() * sizeof(double));
}

// Leaves l as it was both when no loudness was sent, which is a success, and when the data runs
// short.
bool ReadLoudness(Reader& read, std::optional<TrackLoudness>& l)
{
    uint64_t has = 0, n = 0;
    if (!read.Number(has))
        return false;
    if (!has)
        return true;
    TrackLoudness t;
    // The count is checked before resize, so a bad one cannot ask for a huge allocation. Dividing
    // avoids the overflow of n * 8: with 20 bytes left, 20 / 8 allows 2 values and a count of 3 is
    // refused.
    if (!read.Bytes(&t.blockWeight, sizeof t.blockWeight) || !read.Number(n) ||
        n > (read.in.size() - read.at) / sizeof(double))
        return false;
    t.blockPowers.resize(n);
    if (!read.Bytes(t.blockPowers.data(), n * sizeof(double)))
        return false;
    l = std::move(t);
    return true;
}

std::string Encode(const FileReport& r)
{
    std::string out;
    PutNumber(out, r.ok);
    PutNumber(out, r.parts.size());
    for (const auto& [fd, text] : r.parts) {
        PutNumber(out, static_cast<uint64_t>(fd));
        PutText(out, text);
    }
    PutNumber(out, r.levels.size());
    for (const TrackLevel& level : r.levels) {
        PutText(out, level.name);
        out.append(reinterpret_cast<const char*>(&level.profile), sizeof level.profile);
        PutText(out, level.date);
        PutLoudness(out, level.loudness);
    }
    PutNumber(out, r.unmeasured.size());
    for (const Unmeasured& u : r.unmeasured) {
        PutText(out, u.name);
        PutText(out, u.cause);
    }
    PutNumber(out, r.tags.size());
    for (const TagTarget& tag : r.tags) {
        PutText(out, tag.file);
        PutBytes(out, tag.stamp);
        PutBytes(out, tag.profile);
        PutLoudness(out, tag.loudness);
        PutBytes(out, tag.samplePeak);
    }
    return out;
}

// Fills r as it goes, so after a false r may hold part of a report.
bool Decode(const std::string& in, FileReport& r)
{
    Reader read{in};
    uint64_t ok = 0, parts = 0, levels = 0;
    if (!read.Number(ok) || !read.Number(parts))
        return false;
    r.ok = ok != 0;
    for (uint64_t i = 0; i < parts; ++i) {
        uint64_t fd = 0;
        std::string text;
        if (!read.Number(fd) || !read.Text(text))
            return false;
        r.parts.emplace_back(static_cast<int>(fd), std::move(text));
    }
    if (!read.Number(levels))
        return false;
    for (uint64_t i = 0; i < levels; ++i) {
        std::string name, date;
        LevelProfile profile{};
        std::optional<TrackLoudness> loudness;
        if (!read.Text(name) || !read.Bytes(&profile, sizeof profile) || !read.Text(date) ||
            !ReadLoudness(read, loudness))
            return false;
        r.levels.emplace_back(std::move(name), profile, std::move(date), std::move(loudness));
    }
    uint64_t unmeasured = 0;
    if (!read.Number(unmeasured))
        return false;
    for (uint64_t i = 0; i < unmeasured; ++i) {
        Unmeasured u;
        if (!read.Text(u.name) || !read.Text(u.cause))
            return false;
        r.unmeasured.push_back(std::move(u));
    }
    uint64_t tags = 0;
    if (!read.Number(tags))
        return false;
    for (uint64_t i = 0; i < tags; ++i) {
        TagTarget tag;
        if (!read.Text(tag.file) || !read.Bytes(&tag.stamp, sizeof tag.stamp) ||
            !read.Bytes(&tag.profile, sizeof tag.profile) || !ReadLoudness(read, tag.loudness) ||
            !read.Bytes(&tag.samplePeak, sizeof tag.samplePeak))
            return false;
        r.tags.push_back(std::move(tag));
    }
    // Bytes left over mean that the two ends disagree about the format, so they count as a failure
    // too.
    return read.at == in.size();
}

bool WriteAll(int fd, const std::string& data)
{
    // A pipe may take less than it is offered, so the rest is sent from where the last write
    // stopped.
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* to, size_t n)
{
    for (size_t at = 0; at < n;) {
        const ssize_t got = read(fd, static_cast<char*>(to) + at, n - at);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file counts as failure, even between two orders: that is how Work learns that the
        // parent has closed its end.
        if (got <= 0)
            return false;
        at += static_cast<size_t>(got);
    }
    return true;
}

// A worker process: it takes file numbers from one pipe and sends their reports, each after its
// length, through the other, until the parent closes its end.
[[noreturn]] void Work(const IsolatedBatch& batch, int orders, int reports)
{
    uint64_t k = 0;
    while (ReadAll(orders, &k, sizeof k)) {
        // Nothing is sent until the measurement returns, so a crash inside it leaves the parent
        // with an end of file and no report.
        const std::string report = Encode(batch.measure(static_cast<size_t>(k)));
        std::string frame;
        PutNumber(frame, report.size());
        if (!WriteAll(reports, frame + report))
            break;
    }
    // Nothing of the parent's (its buffered output, its destructors) is run twice.
    _exit(0);
}

// A slot for one process at a time. With pid -1 it has none and both descriptors are -1; otherwise
// it is idle or, while busy, owes exactly one report, the one for file.
struct Worker {
    pid_t pid = -1;
    int orders = -1, reports = -1;  // the parent's ends
    bool busy = false;
    size_t file = 0;   // the file it measures while busy
    std::string data;  // what it sent of its report so far
};

// Starts a worker; false where none can be started. It closes the other workers' pipes, whose
// ends must close when the parent closes them.
bool Start(const IsolatedBatch& batch, const std::vector<Worker>& workers, Worker& w)
{
    int orders[2], reports[2];
    // The orders go through a socket, sent without SIGPIPE: a worker killed from outside while
    // idle must not take the parent with it.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, orders) != 0)
        return false;
    if (pipe2(reports, O_CLOEXEC) != 0) {
        close(orders[0]);
        close(orders[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Were the worker to keep its own copy of the parent's order end, it would never see end
        // of file and would wait for orders forever.
        close(orders[1]);
        close(reports[0]);
        // An inherited copy of another worker's order end would keep that worker alive after the
        // parent closed its own, and Reap would then block in waitpid.
        for (const Worker& other : workers) {
            if (other.pid >= 0) {
                close(other.orders);
                close(other.reports);
            }
        }
        Work(batch, orders[0], reports[1]);
    }
    // The parent must drop the write end of the reports, or a dead worker's pipe would never read
    // as ended. Doing it before the next fork also keeps later workers from inheriting it.
    close(orders[0]);
    close(reports[1]);
    if (pid < 0) {
        close(orders[1]);
        close(reports[0]);
        return false;
    }
    // Starting afresh also drops the part of a report that an earlier worker in this slot may have
    // left in data.
    w = Worker{};
    w.pid = pid;
    w.orders = orders[1];
    w.reports = reports[0];
    return true;
}

// Ends the worker's pipes and waits for its end: its wait status.
int Reap(Worker& w)
{
    // Closing comes before waiting: end of file on the orders is what ends an idle worker's loop,
    // so waitpid first would never return.
    if (w.orders >= 0)
        close(w.orders);
    close(w.reports);
    w.orders = w.reports = -1;
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the slot as empty, so that RunIsolated starts a new worker in it when there is another
    // file.
    w.pid = -1;
    return status;
}

// The report at the front of what a worker sent, once it is all there.
bool TakeReport(Worker& w, FileReport& r)
{
    uint64_t size = 0;
    if (w.data.size() < sizeof size)
        return false;
    std::memcpy(&size, w.data.data(), sizeof size);
    // The length itself takes 8 bytes. For a report of 100, holding 60 bytes gives false and the
    // data stays for the next read; at 108 the report is decoded and those 108 bytes are removed.
    if (w.data.size() - sizeof size < size)
        return false;
    const bool decoded = Decode(w.data.substr(sizeof size, size), r);
    w.data.erase(0, sizeof size + size);
    return decoded;
}

}  // namespace

std::string LostText(int status)
{
    // The exit status has a meaning only for a process that exited by itself, so death by a signal
    // is told apart first.
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = strsignal(sig);
        return Words(Cause{CauseKind::DecoderCrashed, sig, 0, 0, name ? name : ""});
    }
    return "its measurement ended without a result (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

void RunIsolated(const IsolatedBatch& batch)
{
    std::vector<Worker> workers(std::min<size_t>(batch.jobs, batch.count));
    // Reports that came before their turn, by file number. If file 1 finishes before file 0, it
    // waits here until 0 is in, then both are reported in one pass.
    std::map<size_t, FileReport> done;
    // Files below next have been handed out, and those below shown reported; shown never passes
    // next.
    size_t next = 0, shown = 0;
    while (shown < batch.count) {
        // Every idle worker gets the next file; one that ended is started again.
        for (Worker& w : workers) {
            if (w.busy || next == batch.count)
                continue;
            if (w.pid < 0 && !Start(batch, workers, w)) {
                // With no worker to be had, the file is measured here, without isolation, and the
                // loop waits for it. The slot stays empty, so a later file tries Start again.
                batch.starting(next);
                done.emplace(next, batch.measure(next));
                ++next;
                continue;
            }
            const uint64_t k = next++;
            batch.starting(k);
            w.busy = send(w.orders, &k, sizeof k, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof k);
            w.file = k;
            // Idle workers are not polled, so the death of one shows first when an order cannot be
            // sent. The file is reported as lost, not tried again, and the emptied slot can be
            // refilled on the next pass.
            if (!w.busy)
                done.emplace(k, batch.lost(k, LostText(Reap(w))));
        }
        std::vector<pollfd> waits;
        for (const Worker& w : workers)
            if (w.busy)
                waits.push_back({w.reports, POLLIN, 0});
        // With nobody busy, poll without a timeout would never return, so it is skipped. After
        // EINTR the revents are still 0 and the loop below reads nothing.
        if (!waits.empty() && poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR)
            continue;
        for (Worker& w : workers) {
            if (!w.busy)
                continue;
            // Matched by descriptor, since waits leaves out the idle workers and its positions
            // differ from those in workers.
            const auto found = std::find_if(waits.begin(), waits.end(), [&](const pollfd& p) { return p.fd == w.reports; });
            if (found == waits.end() || found->revents == 0)
                continue;
            char buffer[65536];
            // One read per pass, made only after poll reported something, so it does not block the
            // other workers. A report above 64 KiB gathers in data over several passes.
            const ssize_t n = read(w.reports, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0) {
                w.data.append(buffer, static_cast<size_t>(n));
                FileReport r;
                if (TakeReport(w, r)) {
                    done.emplace(w.file, std::move(r));
                    w.busy = false;
                }
                continue;
            }
            // It ended (or its pipe failed) before its report was all there.
            done.emplace(w.file, batch.lost(w.file, LostText(Reap(w))));
            w.busy = false;
        }
        // Stops at the first gap, so a slow file holds back the later ones but not their
        // measuring.
        for (auto found = done.find(shown); found != done.end(); found = done.find(shown)) {
            batch.report(found->second);
            done.erase(found);
            ++shown;
        }
    }
    // By now the remaining workers are idle, and closing their orders lets them exit; their status
    // no longer matters.
    for (Worker& w : workers)
        if (w.pid >= 0)
            Reap(w);
}
