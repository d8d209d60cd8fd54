// A file read in bounded pieces by the indexes that find its frames (MP3's, FLAC's, an MP4's
// sample table) and by the decoders fed from them, where its audio begins, and the big-endian
// numbers its headers hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A file read with pread through one window of 8 to 256 KB: what is resident is the window,
// whatever the file's length, and only the bytes asked for (and the rest of their window) are read.
// Should another program cut the file short while it is read, the bytes past its new end read as
// zeros and Changed() says so: what was read of them is not the file.
class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool Open(const std::string& path);
    // The file's size when it was opened.
    uint64_t Size() const { return size_; }
    // The n bytes at `at`, which lie within Size(), in the reader's buffer: valid until the next
    // call. Null where n is more than MAX_SPAN, which no frame or packet of a sound file takes.
    const uint8_t* Bytes(uint64_t at, size_t n);
    // Whether a read found the file shorter than it was, or it is now.
    bool Changed() const;
    // The bytes read from the file so far.
    uint64_t BytesRead() const { return read_; }
    // Windows of `most` bytes at most (still as many as a read asks for), each from where its read
    // begins and keeping what the last one held from there: for a reader that reads a few pages
    // here and there, and a page's header before its body.
    void CapWindow(size_t most) { cap_ = most; }

    static constexpr size_t MAX_SPAN = 16 << 20;

private:
    void Fill(uint64_t from, size_t n, bool append = false);

    int fd_ = -1;
    uint64_t size_ = 0;
    std::vector<uint8_t> window_;
    uint64_t windowAt_ = 0;  // the file's offset of window_[0]
    size_t next_ = 0;  // the next window's bytes
    size_t cap_ = SIZE_MAX;
    bool cut_ = false;
    uint64_t read_ = 0;
};

// Where the file's audio begins: past the ID3v2 tags it opens with (MP3's, and FLAC's where a
// tagger put one there).
uint64_t SkipId3v2(FileReader& file);

// The unsigned big-endian number in the `bytes` bytes (1 to 4) at b.
inline uint32_t BigEndian(const uint8_t* b, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | b[i];
    return v;
}
