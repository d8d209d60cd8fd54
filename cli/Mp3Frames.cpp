#include "Mp3Frames.h"

#include "Mp3Header.h"

#include <algorithm>
#include <cstring>

namespace {

// The info frame's frame count, delay and padding; false where it has none or no LAME extension.
bool ReadInfoFrame(const uint8_t* b, const Mp3Header& h, uint32_t& frames, int& delay, int& padding, bool& cbr)
{
    Mp3InfoTag tag;
    if (!ReadMp3InfoTag(b, h, tag) || !tag.lame)
        return false;
    frames = tag.frames;
    delay = tag.delay;
    padding = tag.padding;
    cbr = tag.cbr;
    return true;
}

// A layer III frame's bytes of main data, and how far back into earlier frames its main data
// begins (the bit reservoir); false for what is no such frame.
bool MainData(Mp3FrameBytes f, int& mainBytes, int& reservoir, bool& mpeg1)
{
    const uint8_t* b = f.data;
    if (f.size < 6 || !Mp3Layer3Sync(b))
        return false;
    mpeg1 = ((b[1] >> 3) & 3) == 3;
    const int crc = (b[1] & 1) == 0 ? 2 : 0;
    const int side = Mp3SideInfoBytes(mpeg1, (b[3] >> 6) == 3);
    const uint8_t* si = b + 4 + crc;
    if (f.size < 4 + crc + side)
        return false;
    reservoir = mpeg1 ? (si[0] << 1) | (si[1] >> 7) : si[0];
    mainBytes = f.size - 4 - crc - side;
    return true;
}

// Reads the side information's bits, most significant first, from a copy padded for 32-bit loads.
struct Bits {
    uint8_t p[40] = {};
    int at = 0;
    unsigned Take(int n)
    {
        const uint32_t word = BigEndian(p + (at >> 3), 4) << (at & 7);
        at += n;
        return word >> (32 - n);
    }
};

// The bytes of main data a frame's granules take; -1 where its side information is reserved.
int64_t GranuleBytes(const uint8_t* b, bool mpeg1, int channels)
{
    Bits bits;
    std::memcpy(bits.p, b + 4 + ((b[1] & 1) == 0 ? 2 : 0), mpeg1 ? 32 : 17);
    bits.Take(mpeg1 ? 9 + (channels == 1 ? 5 : 3) + 4 * channels : 8 + (channels == 1 ? 1 : 2));
    int64_t total = 0;
    for (int gr = 0; gr < (mpeg1 ? 2 : 1); ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            total += bits.Take(12);
            const unsigned bigValues = bits.Take(9);
            bits.Take(8 + (mpeg1 ? 4 : 9));
            const bool switched = bits.Take(1) != 0;
            const unsigned blockType = switched ? bits.Take(2) : 1;
            if (bigValues > 288 || blockType == 0)
                return -1;
            bits.Take((switched ? 20 : 22) + (mpeg1 ? 3 : 2));
        }
    }
    return (total + 7) / 8;
}

}  // namespace

void Mp3FitCheck::Reset(bool midStream)
{
    *this = Mp3FitCheck{};
    if (midStream)
        stream = INT64_MAX / 2;
}

void Mp3FitCheck::Add(Mp3FrameBytes frame, int channels)
{
    int mainBytes = 0, begin = 0;
    bool mpeg1 = true;
    if (!MainData(frame, mainBytes, begin, mpeg1) || begin > stream || (room >= 0 && used > room - begin)) {
        fits = false;
        return;
    }
    room = begin + mainBytes;
    used = GranuleBytes(frame.data, mpeg1, channels);
    stream += mainBytes;
    fits = used >= 0;
}

int Mp3PreRoll(size_t k, const std::function<Mp3FrameBytes(size_t)>& frame)
{
    const int unknown = 6;  // frames back where a header cannot be read
    int mainBytes = 0, need = 0;
    bool mpeg1 = true;
    if (!MainData(frame(k), mainBytes, need, mpeg1))
        return static_cast<int>(std::min<size_t>(k, unknown));
    const size_t first = k - std::min<size_t>(k, mpeg1 ? 1 : 2);
    if (!MainData(frame(first), mainBytes, need, mpeg1))
        return static_cast<int>(std::min<size_t>(k, k - first + unknown));
    size_t from = first;
    for (int64_t gathered = 0; from > 0 && gathered < need; gathered += mainBytes) {
        int reservoir = 0;
        --from;
        if (!MainData(frame(from), mainBytes, reservoir, mpeg1))
            return static_cast<int>(std::min<size_t>(k, k - from + unknown));
    }
    return static_cast<int>(k - from);
}

std::vector<uint8_t> Mp3ReservoirFrame(size_t k, const std::function<Mp3FrameBytes(size_t)>& frame)
{
    const Mp3FrameBytes at = frame(k);
    int mainBytes = 0, need = 0;
    bool mpeg1 = true;
    if (!MainData(at, mainBytes, need, mpeg1) || need == 0)
        return {};
    // Bitrate index 14 (320 kbit/s, 160 below 32 kHz), no padding, no CRC, no private bit.
    const uint8_t head[4] = {at.data[0], static_cast<uint8_t>(at.data[1] | 1),
                             static_cast<uint8_t>(0xE0 | (at.data[2] & 0x0C)), at.data[3]};
    Mp3Header h;
    if (!ParseMp3Header(head, sizeof head, h) || need > h.size - 4 - h.sideInfo)
        return {};
    std::vector<uint8_t> out(static_cast<size_t>(h.size), 0);  // zero side information: silence
    std::memcpy(out.data(), head, sizeof head);
    // The reservoir's bytes, gathered back to front from the ends of the frames before.
    int left = need;
    for (size_t j = k; j-- > 0 && left > 0;) {
        const Mp3FrameBytes f = frame(j);
        int bytes = 0, reservoir = 0;
        if (!MainData(f, bytes, reservoir, mpeg1))
            return {};
        const int take = std::min(left, bytes);
        const size_t to = out.size() - static_cast<size_t>(need - left + take);
        std::memcpy(out.data() + to, f.data + f.size - take, static_cast<size_t>(take));
        left -= take;
    }
    if (left > 0)
        return {};
    return out;
}

Mp3FrameBytes Mp3Frames::Bytes(size_t j)
{
    Frame f = placed ? Frame{0, 0} : frames[j];
    if (placed && !Place(j, f))
        return Mp3FrameBytes{nullptr, 0};
    const uint8_t* data = file->Bytes(f.offset, static_cast<size_t>(f.size));
    return data != nullptr ? Mp3FrameBytes{data, f.size} : Mp3FrameBytes{nullptr, 0};
}

namespace {

// Floor division for a numerator of either sign.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// Frame j where the phases left put it, read to be sure: its header must be the first one's, its
// padding bit what the arithmetic says, and the phases narrowed to those that agree.
bool Mp3Frames::Place(size_t j, Frame& frame)
{
    Placement& p = placement;
    const int64_t js = static_cast<int64_t>(j) * p.step;
    const int64_t fromP = FloorDiv(js + p.lo, p.rate), toP = FloorDiv(js + p.hi - 1, p.rate);
    for (int64_t padded = fromP; padded <= toP; ++padded) {
        const uint64_t at = p.first + static_cast<uint64_t>(j) * static_cast<uint64_t>(p.base) +
                            static_cast<uint64_t>(padded);
        if (at + 4 > file->Size())
            continue;
        const uint8_t* b = file->Bytes(at, 4);
        const int pad = (b[2] >> 1) & 1;
        // Phases that give frame j `padded` frames before it, and frame j + 1 `padded + pad`.
        const int64_t lo = std::max({p.lo, padded * p.rate - js, (padded + pad) * p.rate - js - p.step});
        const int64_t hi = std::min({p.hi, (padded + 1) * p.rate - js, (padded + pad + 1) * p.rate - js - p.step});
        if (b[0] != p.head[0] || b[1] != p.head[1] || (b[2] & ~2) != p.head[2] || ((b[3] >> 6) == 3) != p.head[3] ||
            lo >= hi)
            continue;
        p.lo = lo;
        p.hi = hi;
        frame = Frame{static_cast<size_t>(at), p.base + pad};
        return true;
    }
    return false;
}

bool ScanMp3Frames(const std::string& path, Mp3Frames& out)
{
    out.file = std::make_unique<FileReader>();
    FileReader& file = *out.file;
    if (!file.Open(path))
        return false;
    const uint64_t fileSize = file.Size();
    uint64_t at = SkipId3v2(file);
    // The header at `at` of a frame the file holds whole, and the frame's bytes.
    const auto frameAt = [&](Mp3Header& h) -> const uint8_t* {
        const uint8_t* b = fileSize - at >= 4 ? file.Bytes(at, 4) : nullptr;
        if (b == nullptr || !ParseMp3Header(b, 4, h) || static_cast<uint64_t>(h.size) > fileSize - at)
            return nullptr;
        return file.Bytes(at, static_cast<size_t>(h.size));
    };
    Mp3Header first, h;
    uint32_t count = 0;
    bool cbr = false;
    const uint8_t* b = frameAt(first);
    if (b == nullptr || !ReadInfoFrame(b, first, count, out.encoderDelay, out.padding, cbr))
        return false;
    at += first.size;
    // The tag's count may lie: room for what the file could hold at the first frame's size.
    out.frames.reserve(std::min<size_t>(count, (fileSize - at) / static_cast<size_t>(first.size) + 1));
    Mp3FitCheck fit;
    // Every frame must carry the first one's format: a stream that changes is the demuxer's.
    while ((b = frameAt(h)) != nullptr && h.rate == first.rate && h.channels == first.channels) {
        out.frames.push_back({static_cast<size_t>(at), h.size});
        if (out.firstUnfit == SIZE_MAX) {
            fit.Add({b, h.size}, h.channels);
            if (!fit.fits)
                out.firstUnfit = out.frames.size() - 1;
        }
        at += h.size;
    }
    const uint64_t rest = fileSize - at;
    const bool tail = rest == 0 || (rest == 128 && std::memcmp(file.Bytes(at, 3), "TAG", 3) == 0);
    if (out.firstUnfit == SIZE_MAX && !fit.Last())
        out.firstUnfit = out.frames.size() - 1;
    out.sampleRate = first.rate;
    out.channels = first.channels;
    out.samplesPerFrame = first.samples;
    return tail && out.frames.size() == count && count > 0;
}

Mp3Placement PlaceMp3Frames(const std::string& path, Mp3Frames& out)
{
    out = Mp3Frames{};
    out.file = std::make_unique<FileReader>();
    FileReader& file = *out.file;
    if (!file.Open(path))
        return Mp3Placement::NotConstant;
    const uint64_t fileSize = file.Size();
    const uint64_t at = SkipId3v2(file);
    Mp3Header info, h;
    uint32_t count = 0;
    bool cbr = false;
    const uint8_t* b = fileSize - at >= 4 ? file.Bytes(at, 4) : nullptr;
    if (b == nullptr || !ParseMp3Header(b, 4, info) || static_cast<uint64_t>(info.size) > fileSize - at ||
        !ReadInfoFrame(file.Bytes(at, static_cast<size_t>(info.size)), info, count, out.encoderDelay, out.padding,
                       cbr) ||
        !cbr || count == 0)
        return Mp3Placement::NotConstant;
    Mp3Frames::Placement& p = out.placement;
    p.first = at + static_cast<uint64_t>(info.size);
    b = fileSize - p.first >= 4 ? file.Bytes(p.first, 4) : nullptr;
    if (b == nullptr || !ParseMp3Header(b, 4, h) || h.rate != info.rate || h.channels != info.channels)
        return Mp3Placement::Misplaced;
    const int64_t bytesAtRate = static_cast<int64_t>(h.samples) * 125 * h.bitrate;  // a frame's bytes times the rate
    p.count = count;
    p.rate = h.rate;
    p.base = static_cast<int>(bytesAtRate / h.rate);
    p.step = bytesAtRate % h.rate;
    p.head[0] = b[0];
    p.head[1] = b[1];
    p.head[2] = static_cast<uint8_t>(b[2] & ~2);
    p.head[3] = (b[3] >> 6) == 3;
    out.sampleRate = h.rate;
    out.channels = h.channels;
    out.samplesPerFrame = h.samples;
    out.placed = true;
    // The stream ends with the file, or before an ID3v1 tag: that fixes the padded frames in all.
    const uint64_t frames = static_cast<uint64_t>(count) * static_cast<uint64_t>(p.base);
    for (const uint64_t end : {fileSize, fileSize - std::min<uint64_t>(fileSize, 128)}) {
        if (end != fileSize && (end < p.first || std::memcmp(file.Bytes(end, 3), "TAG", 3) != 0))
            continue;
        if (end < p.first + frames || end - p.first - frames > count)
            continue;
        const int64_t padded = static_cast<int64_t>(end - p.first - frames), js = static_cast<int64_t>(count) * p.step;
        p.lo = std::max<int64_t>(0, padded * p.rate - js);
        p.hi = std::min<int64_t>(p.rate, (padded + 1) * p.rate - js);
        Mp3Frames::Frame first{}, last{};
        if (p.lo < p.hi && out.Place(0, first) && out.Place(count - 1, last) && last.offset + last.size == end)
            return Mp3Placement::Placed;
    }
    out.placed = false;
    return Mp3Placement::Misplaced;
}
