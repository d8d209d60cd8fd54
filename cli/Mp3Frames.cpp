#include "Mp3Frames.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

struct Header {
    int size = 0;  // the frame's bytes, header included
    int rate = 0;
    int channels = 0;
    int samples = 0;
    int sideInfo = 0;
    bool crc = false;
};

// A layer III frame header; false for free format, reserved values and other layers.
bool ParseHeader(const uint8_t* b, size_t left, Header& h)
{
    static const int kBitrate[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const int kRate[3] = {44100, 48000, 32000};
    if (left < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0 || ((b[1] >> 1) & 3) != 1)
        return false;
    const int version = (b[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int bitrateIndex = b[2] >> 4, rateIndex = (b[2] >> 2) & 3;
    if (version == 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return false;
    const bool mpeg1 = version == 3;
    h.rate = kRate[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    h.channels = (b[3] >> 6) == 3 ? 1 : 2;
    h.samples = mpeg1 ? 1152 : 576;
    h.size = (mpeg1 ? 144000 : 72000) * kBitrate[mpeg1][bitrateIndex] / h.rate + ((b[2] >> 1) & 1);
    h.sideInfo = mpeg1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    h.crc = (b[1] & 1) == 0;
    return true;
}

uint32_t Be32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

// The info frame's frame count, delay and padding; false where it has none or no LAME extension.
bool ReadInfoFrame(const uint8_t* b, const Header& h, uint32_t& frames, int& delay, int& padding)
{
    const uint8_t* tag = b + 4 + h.sideInfo;
    const uint8_t* end = b + h.size;
    if (h.crc || end - tag < 8 || (std::memcmp(tag, "Xing", 4) != 0 && std::memcmp(tag, "Info", 4) != 0))
        return false;
    const uint32_t flags = Be32(tag + 4);
    if ((flags & 1) == 0)
        return false;
    const uint8_t* p = tag + 8;
    frames = Be32(p);
    p += 4 + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
    if (end - p < 24 ||
        (std::memcmp(p, "LAME", 4) != 0 && std::memcmp(p, "Lavf", 4) != 0 && std::memcmp(p, "Lavc", 4) != 0))
        return false;
    delay = (p[21] << 4) | (p[22] >> 4);
    padding = ((p[22] & 0x0F) << 8) | p[23];
    return true;
}

}  // namespace

size_t SkipId3v2(const uint8_t* f, size_t fileSize)
{
    size_t at = 0;
    while (fileSize - at >= 10 && std::memcmp(f + at, "ID3", 3) == 0) {
        const uint8_t* b = f + at;
        if ((b[6] | b[7] | b[8] | b[9]) & 0x80)
            break;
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
    close(fd);
    if (p == MAP_FAILED)
        return false;
    data_ = static_cast<const uint8_t*>(p);
    size_ = static_cast<size_t>(st.st_size);
    return true;
}

bool ScanMp3Frames(const std::string& path, Mp3Frames& out)
{
    out.file = std::make_unique<MappedFile>();
    if (!out.file->Open(path))
        return false;
    const uint8_t* f = out.file->Data();
    const size_t fileSize = out.file->Size();
    size_t at = SkipId3v2(f, fileSize);
    Header first, h;
    uint32_t count = 0;
    if (!ParseHeader(f + at, fileSize - at, first) || static_cast<size_t>(first.size) > fileSize - at ||
        !ReadInfoFrame(f + at, first, count, out.encoderDelay, out.padding))
        return false;
    at += first.size;
    out.frames.reserve(count);
    // Every frame must carry the first one's format: a stream that changes is the demuxer's.
    while (ParseHeader(f + at, fileSize - at, h) && static_cast<size_t>(h.size) <= fileSize - at &&
           h.rate == first.rate && h.channels == first.channels) {
        out.frames.push_back({at, h.size});
        at += h.size;
        __builtin_prefetch(f + std::min(at + 4096, fileSize - 1));  // a few frames on: the scan waits on memory
    }
    const size_t rest = fileSize - at;
    const bool tail = rest == 0 || (rest == 128 && std::memcmp(f + at, "TAG", 3) == 0);
    out.sampleRate = first.rate;
    out.channels = first.channels;
    out.samplesPerFrame = first.samples;
    return tail && out.frames.size() == count && count > 0;
}
