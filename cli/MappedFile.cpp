/*
 * Maps a whole file read-only and finds where its audio starts after leading ID3v2 tags.
 */
#include "MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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

MappedFile::~MappedFile()
{
    if (data_ != nullptr)
        munmap(const_cast<uint8_t*>(data_), size_);
}

bool MappedFile::Open(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives the descriptor, so it is closed on success too. An empty file is not
    // mapped, and Open returns false.
    close(fd);
    if (p == MAP_FAILED)
        return false;
    data_ = static_cast<const uint8_t*>(p);
    size_ = static_cast<size_t>(st.st_size);
    return true;
}
