// A file read in place by the indexes that find its frames (MP3's, FLAC's, an MP4's sample
// table), where its audio begins, and the big-endian numbers its headers hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A file mapped read-only: its pages come from the page cache, neither copied nor zeroed first.
class MappedFile {
public:
    ~MappedFile();
    bool Open(const std::string& path);
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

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
