#include "FileReader.h"

#include "Mp3Header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A window's bytes: a read away from the last window takes a few pages, which hold a block's
// frames and their pre-roll; each read that goes on from the window's end doubles it, up to
// WINDOW, so that a scan moving on reads the file in large pieces.
constexpr size_t FIRST_WINDOW = 8 << 10;
constexpr size_t WINDOW = 256 << 10;
constexpr uint64_t PAGE = 4096;

}  // namespace

FileReader::~FileReader()
{
    if (fd_ >= 0)
        close(fd_);
}

bool FileReader::Open(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

// Reads [from, from + n) into the window (after what it holds, which ends at `from`, where it
// appends); what the file no longer holds reads as zeros.
void FileReader::Fill(uint64_t from, size_t n, bool append)
{
    const size_t kept = append ? window_.size() : 0;
    if (!append && window_.capacity() > 4 * WINDOW && n <= WINDOW)
        std::vector<uint8_t>().swap(window_);  // a large packet's room given back
    window_.resize(kept + n);
    if (!append)
        windowAt_ = from;
    uint8_t* to = window_.data() + kept;
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd_, to + got, n - got, static_cast<off_t>(from + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    read_ += got;
    if (got < n) {
        cut_ = true;
        std::fill(window_.begin() + static_cast<std::ptrdiff_t>(kept + got), window_.end(), 0);
    }
}

const uint8_t* FileReader::Bytes(uint64_t at, size_t n)
{
    if (n > MAX_SPAN || at > size_ || n > size_ - at)
        return nullptr;
    if (at >= windowAt_ && at + n <= windowAt_ + window_.size())
        return window_.data() + (at - windowAt_);
    const uint64_t windowEnd = windowAt_ + window_.size();
    if (cap_ != SIZE_MAX) {
        // A capped window starts where the read does, unaligned; what it held from there on is
        // kept and only the rest read.
        const uint64_t end = std::min<uint64_t>(size_, at + std::max(n, cap_));
        const bool keeps = !window_.empty() && at >= windowAt_ && at < windowEnd;
        if (keeps) {
            window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(at - windowAt_));
            windowAt_ = at;
        }
        Fill(keeps ? windowEnd : at, static_cast<size_t>(end - (keeps ? windowEnd : at)), keeps);
        return window_.data();
    }
    const bool goesOn = !window_.empty() && at >= windowAt_ && at <= windowEnd + PAGE;
    next_ = std::min(goesOn ? std::min(next_ * 2, WINDOW) : FIRST_WINDOW, cap_);
    // Just before the window (a walk back through earlier frames): the window ends there;
    // else it begins at the page holding `at`.
    uint64_t from = at & ~(PAGE - 1);
    if (at < windowAt_ && at + n + next_ > windowAt_)
        from = at + n > next_ ? std::min<uint64_t>((at + n - next_) & ~(PAGE - 1), from) : 0;
    const uint64_t end = std::min<uint64_t>(size_, std::max<uint64_t>(from + next_, at + n));
    Fill(from, static_cast<size_t>(end - from));
    return window_.data() + (at - windowAt_);
}

bool FileReader::Changed() const
{
    if (fd_ < 0)
        return false;
    struct stat st {};
    return cut_ || fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < size_;
}

uint64_t SkipId3v2(FileReader& file)
{
    uint64_t at = 0;
    for (;;) {
        const uint8_t* b = file.Size() - at >= 10 ? file.Bytes(at, 10) : nullptr;
        const uint64_t tag = b != nullptr ? Id3v2TagBytes(b) : 0;
        if (tag == 0)
            return at;
        at += tag;
        if (at > file.Size())
            return file.Size();
    }
}
