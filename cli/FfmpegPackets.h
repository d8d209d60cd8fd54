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
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
}

#include "FfmpegSource.h"
#include "FileReader.h"
#include "Mp4SampleTable.h"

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
// with side data (the encoder's delay and padding) kept whole. An MP4's are its sample table's
// entries, taken from the demuxer's index as they are asked for (a copy would double it), or
// from the file's own tables where those are read without the demuxer; the first, as read, aside.
struct FfmpegSource::Packets {
    struct Entry {
        size_t offset;
        int size;
        int64_t pts, duration;
        int flags;
        AVPacket* whole;  // null unless it has side data
    };
    std::vector<uint8_t> bytes;          // the packets read, one after another
    std::unique_ptr<FileReader> file;    // or the file itself, where its frames were found in it
    std::vector<Entry> list;
    std::vector<int64_t> start;  // each packet's timestamp in frames
    size_t next = 0;             // the packet the decoder takes next
    AVPacket* scratch = av_packet_alloc();
    AVStream* table = nullptr;  // the stream whose index lists the packets after list's
    int tableCount = 0;
    AVRational rate{};  // frames, from the index's time base
    std::unique_ptr<Mp4SampleTable> mp4;  // or the file's own tables, in a timescale of frames

    size_t Count() const
    {
        return mp4 != nullptr ? mp4->Count() : table != nullptr ? static_cast<size_t>(tableCount) : list.size();
    }
    Entry At(size_t j) const
    {
        if (j < list.size())
            return list[j];
        if (mp4 != nullptr)
            return Mp4Entry(mp4->At(j));
        if (table == nullptr)
            return list[j];
        const AVIndexEntry* e = avformat_index_get_entry(table, static_cast<int>(j));
        return Entry{static_cast<size_t>(e->pos), e->size, e->timestamp, TableEnd(j) - e->timestamp,
                     (e->flags & AVINDEX_KEYFRAME) ? AV_PKT_FLAG_KEY : 0, nullptr};
    }
    // A sample of an MP4's own table as the demuxer gives it: one wholly before the edit decodes
    // for the ones after, its output dropped.
    static Entry Mp4Entry(const Mp4SampleTable::Sample& s)
    {
        const int flags = AV_PKT_FLAG_KEY | (s.time + s.duration <= 0 ? AV_PKT_FLAG_DISCARD : 0);
        return Entry{static_cast<size_t>(s.offset), static_cast<int>(s.size), s.time, s.duration, flags, nullptr};
    }
    // Where packet j of the table ends: the next one's timestamp, or the stream's end.
    int64_t TableEnd(size_t j) const
    {
        return j + 1 < static_cast<size_t>(tableCount)
                   ? avformat_index_get_entry(table, static_cast<int>(j + 1))->timestamp
                   : table->start_time + table->duration;
    }
    // Packet j's timestamp in frames.
    int64_t Start(size_t j) const
    {
        if (j < start.size())
            return start[j];
        if (mp4 != nullptr)
            return mp4->At(j).time;
        if (table == nullptr)
            return start[j];
        return av_rescale_q(avformat_index_get_entry(table, static_cast<int>(j))->timestamp, table->time_base, rate);
    }
    // The last packet that starts at or before frame `target` (the first where none does).
    size_t Holding(int64_t target) const
    {
        if (mp4 != nullptr)
            return mp4->Holding(target);
        size_t lo = 0, hi = Count();  // the first packet after target lies in (lo, hi]
        while (hi - lo > 1) {
            const size_t mid = lo + (hi - lo) / 2;
            (Start(mid) <= target ? lo : hi) = mid;
        }
        return lo;
    }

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
            std::memcpy(whole->data, file->Bytes(offset, static_cast<size_t>(size)), static_cast<size_t>(size));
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
    // Packet j's bytes: valid until the next packet's are read.
    const uint8_t* Data(size_t j)
    {
        const Entry e = At(j);
        FileReader* in = mp4 != nullptr ? &mp4->Data() : file.get();
        return in != nullptr ? in->Bytes(e.offset, static_cast<size_t>(e.size)) : bytes.data() + e.offset;
    }
    // Packet j for the decoder, which copies what it keeps.
    AVPacket* Get(size_t j)
    {
        const Entry e = At(j);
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
