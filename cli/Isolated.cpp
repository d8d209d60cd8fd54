#include "Isolated.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>

#include "FfmpegModule.h"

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

std::string Encode(const FileReport& r, bool ffmpegLoaded)
{
    std::string out;
    PutNumber(out, r.ok);
    PutNumber(out, ffmpegLoaded);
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
    }
    return out;
}

bool Decode(const std::string& in, FileReport& r, bool& ffmpegLoaded)
{
    Reader read{in};
    uint64_t ok = 0, loaded = 0, parts = 0, levels = 0;
    if (!read.Number(ok) || !read.Number(loaded) || !read.Number(parts))
        return false;
    r.ok = ok != 0;
    ffmpegLoaded = loaded != 0;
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
        if (!read.Text(name) || !read.Bytes(&profile, sizeof profile) || !read.Text(date))
            return false;
        r.levels.emplace_back(std::move(name), profile, std::move(date));
    }
    return read.at == in.size();
}

bool WriteAll(int fd, const std::string& data)
{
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

struct Child {
    pid_t pid;
    int fd;
    std::string data;
};

// Starts file k's process; false where none can be started.
bool Start(const IsolatedBatch& batch, size_t k, Child& child)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        const FileReport r = batch.measure(k);
        const bool sent = WriteAll(fds[1], Encode(r, FfmpegLoadTried()));
        // Nothing of the parent's (its buffered output, its destructors) is run twice.
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    child = {pid, fds[0], {}};
    return true;
}

// Reads what the child sent and waits for its end: its report, or why there is none.
FileReport Finish(const IsolatedBatch& batch, size_t k, Child& child, bool& ffmpegLoaded)
{
    close(child.fd);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    FileReport r;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && Decode(child.data, r, ffmpegLoaded))
        return r;
    return batch.lost(k, LostText(status));
}

}  // namespace

std::string LostText(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = strsignal(sig);
        return "the decoder crashed (signal " + std::to_string(sig) + ", " + (name ? name : "unknown") + ")";
    }
    return "its measurement ended without a result (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

void RunIsolated(const IsolatedBatch& batch)
{
    std::map<size_t, Child> running;
    std::map<size_t, FileReport> done;
    size_t next = 0, shown = 0;
    bool preloaded = false;
    while (shown < batch.count) {
        while (running.size() < batch.jobs && next < batch.count) {
            const size_t k = next++;
            batch.starting(k);
            Child child{};
            if (Start(batch, k, child))
                running.emplace(k, std::move(child));
            else
                done.emplace(k, batch.measure(k));
        }
        std::vector<pollfd> waits;
        for (const auto& [k, child] : running)
            waits.push_back({child.fd, POLLIN, 0});
        if (!waits.empty() && poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR)
            continue;
        auto it = running.begin();
        for (const pollfd& w : waits) {
            const size_t k = it->first;
            Child& child = (it++)->second;
            if (w.revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(child.fd, buffer, sizeof buffer);
            if (n > 0) {
                child.data.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                bool ffmpegLoaded = false;
                done.emplace(k, Finish(batch, k, child, ffmpegLoaded));
                running.erase(k);
                // Loaded here once, FFmpeg's libraries come mapped with every later process.
                if (ffmpegLoaded && !preloaded) {
                    std::string why;
                    FfmpegLoadable(why);
                    preloaded = true;
                }
            }
        }
        for (auto found = done.find(shown); found != done.end(); found = done.find(shown)) {
            batch.report(found->second);
            done.erase(found);
            ++shown;
        }
    }
}
