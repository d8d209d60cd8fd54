// A file read in place by the indexes that find its frames (MP3's, FLAC's, an MP4's sample
// table), where its audio begins, and the big-endian numbers its headers hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A file mapped read-only: its pages come from the page cache, neither copied nor zeroed first.
// Should another program cut the file short while it is read, the pages past its new end read
// as zeros instead of ending the process with SIGBUS, and Changed() says so: what was read
// from them is not the file.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool Open(const std::string& path);
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Whether a page past the file's end was read, or the file is now shorter than mapped.
    bool Changed() const;

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
    int slot_ = -1;  // in the table of mappings the SIGBUS handler knows
};

// The reason a reader gives for a file that changed while it was read.
constexpr const char* CHANGED_WHILE_READ = "changed while it was read";

// Where the file's audio begins: past the ID3v2 tags it opens with (MP3's, and FLAC's where a
// tagger put one there).
size_t SkipId3v2(const uint8_t* file, size_t fileSize);

// The unsigned big-endian number in the `bytes` bytes (1 to 4) at b.
inline uint32_t BigEndian(const uint8_t* b, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | b[i];
    return v;
}
