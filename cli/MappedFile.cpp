#include "MappedFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

size_t SkipId3v2(const uint8_t* f, size_t fileSize)
{
    size_t at = 0;
    while (fileSize - at >= 10 && std::memcmp(f + at, "ID3", 3) == 0) {
        const uint8_t* b = f + at;
        if ((b[6] | b[7] | b[8] | b[9]) & 0x80)
            break;
        // Seven bits a byte: 00 00 02 01 give 2 * 128 + 1 = 257, which leaves out the 10-byte
        // header.
        const size_t size = size_t(b[6]) << 21 | size_t(b[7]) << 14 | size_t(b[8]) << 7 | b[9];
        at += 10 + size + ((b[5] & 0x10) ? 10 : 0);
        if (at > fileSize)
            return fileSize;
    }
    return at;
}

namespace {

// The mappings open at once (a few per file measured), for the SIGBUS handler to tell a read
// past a cut file's end from any other fault. Lock-free: the handler may run in any thread.
struct Mapping {
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<bool> faulted{false};
};
constexpr int MAX_MAPPINGS = 1024;
Mapping mappings[MAX_MAPPINGS];
struct sigaction previous;
uintptr_t pageMask = 0;  // found before the handler runs: sysconf is not safe in it

void OnBusError(int sig, siginfo_t* info, void* context)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Mapping& m : mappings) {
        const uintptr_t begin = m.begin.load(), end = m.end.load();
        if (at < begin || at >= end)
            continue;
        // Zero pages from the faulting one to the mapping's end; the read is then retried.
        const uintptr_t page = at & pageMask;
        if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                 0) == MAP_FAILED)
            break;
        m.faulted.store(true);
        return;
    }
    // Not ours: as the handler before would have it.
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
        previous.sa_handler(sig);
    } else {
        signal(sig, SIG_DFL);  // the fault recurs on return, and ends the process as it would have
    }
}

void InstallHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        pageMask = ~static_cast<uintptr_t>(sysconf(_SC_PAGESIZE) - 1);
        struct sigaction sa {};
        sa.sa_sigaction = &OnBusError;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &previous);
    });
}

int Claim(const void* data, size_t size)
{
    for (int i = 0; i < MAX_MAPPINGS; ++i) {
        uintptr_t free = 0;
        if (mappings[i].begin.compare_exchange_strong(free, reinterpret_cast<uintptr_t>(data))) {
            mappings[i].faulted.store(false);
            mappings[i].end.store(reinterpret_cast<uintptr_t>(data) + size);
            return i;
        }
    }
    return -1;
}

}  // namespace

MappedFile::~MappedFile()
{
    if (data_ == nullptr)
        return;
    munmap(const_cast<uint8_t*>(data_), size_);
    mappings[slot_].end.store(0);
    mappings[slot_].begin.store(0);
    close(fd_);
}

bool MappedFile::Open(const std::string& path)
{
    InstallHandler();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    const int slot = p == MAP_FAILED ? -1 : Claim(p, static_cast<size_t>(st.st_size));
    if (slot < 0) {
        if (p != MAP_FAILED)
            munmap(p, static_cast<size_t>(st.st_size));
        close(fd);
        return false;
    }
    data_ = static_cast<const uint8_t*>(p);
    size_ = static_cast<size_t>(st.st_size);
    fd_ = fd;
    slot_ = slot;
    return true;
}

bool MappedFile::Changed() const
{
    if (data_ == nullptr)
        return false;
    struct stat st {};
    return mappings[slot_].faulted.load() || fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < size_;
}
