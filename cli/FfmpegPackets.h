// FfmpegSource's packets for exact seeks, shared by its two files: reading and decoding
// (FfmpegSource.cpp) and the packets read once and decoded around each block (FfmpegSeeking.cpp).
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
}

#include "FfmpegSource.h"
#include "MappedFile.h"

// FFmpeg's words for an error code.
inline std::string Why(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Bytes the demuxer may read without finding a packet: past them the file holds no more audio
// (zeros, garbage) and is read no further.
constexpr int64_t MAX_BYTES_WITHOUT_PACKET = 16 << 20;

// The most bytes of packets held for exact seeks, where they are not read in place.
constexpr size_t MAX_PACKET_BYTES = size_t{192} << 20;
constexpr int HELD_ENOUGH = FFERRTAG('O', 'r', 'l', 'o');  // the packets read reached it

// The stream's packets, read once: their bytes in one block, each with its timestamp; the few
// with side data (the encoder's delay and padding) kept whole.
struct FfmpegSource::Packets {
    struct Entry {
        size_t offset;
        int size;
        int64_t pts, duration;
        int flags;
        AVPacket* whole;  // null unless it has side data
    };
    std::vector<uint8_t> bytes;          // the packets read, one after another
    std::unique_ptr<MappedFile> mapped;  // or the file itself, where its frames were found in it
    std::vector<Entry> list;
    std::vector<int64_t> start;  // each packet's timestamp in frames
    size_t next = 0;             // the packet the decoder takes next
    AVPacket* scratch = av_packet_alloc();

    ~Packets()
    {
        for (Entry& e : list)
            av_packet_free(&e.whole);
        av_packet_free(&scratch);
    }
    void Add(const AVPacket* p)
    {
        list.push_back({bytes.size(), p->size, p->pts, p->duration, p->flags,
                        p->side_data_elems > 0 ? av_packet_clone(p) : nullptr});
        bytes.insert(bytes.end(), p->data, p->data + p->size);
    }
    // A frame of bytes already held, with the encoder's delay to skip and padding to drop.
    void AddHeld(size_t offset, int size, int64_t pts, int64_t duration, uint32_t skip, uint32_t discard)
    {
        AVPacket* whole = nullptr;
        if (skip > 0 || discard > 0) {
            whole = av_packet_alloc();
            if (whole == nullptr || av_new_packet(whole, size) < 0)
                throw std::bad_alloc();
            std::memcpy(whole->data, Base() + offset, static_cast<size_t>(size));
            uint8_t* side = av_packet_new_side_data(whole, AV_PKT_DATA_SKIP_SAMPLES, 10);
            if (side == nullptr)
                throw std::bad_alloc();
            AV_WL32(side, skip);
            AV_WL32(side + 4, discard);
            whole->pts = whole->dts = pts;
            whole->duration = duration;
            whole->flags = AV_PKT_FLAG_KEY;
        }
        list.push_back({offset, size, pts, duration, AV_PKT_FLAG_KEY, whole});
    }
    const uint8_t* Base() const { return mapped != nullptr ? mapped->Data() : bytes.data(); }
    const uint8_t* Data(size_t j) const { return Base() + list[j].offset; }
    // Packet j for the decoder, which copies what it keeps.
    AVPacket* Get(size_t j)
    {
        const Entry& e = list[j];
        if (e.whole != nullptr)
            return e.whole;
        scratch->data = const_cast<uint8_t*>(Data(j));
        scratch->size = e.size;
        scratch->pts = scratch->dts = e.pts;
        scratch->duration = e.duration;
        scratch->flags = e.flags;
        return scratch;
    }
};
