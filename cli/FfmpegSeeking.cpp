#include "FfmpegPackets.h"

#include "Mp3Frames.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
}

// The frames from the stream's first timestamp to the end of its last packet; 0 where none has one.
int64_t FfmpegSource::LengthFromPackets()
{
    int64_t first = AV_NOPTS_VALUE, end = AV_NOPTS_VALUE;
    while (av_read_frame(format_ctx_, packet_) >= 0) {
        Got();
        int64_t packetEnd = 0;
        if (packet_->stream_index == stream_ && packet_->pts != AV_NOPTS_VALUE && packet_->duration >= 0 &&
            !__builtin_add_overflow(packet_->pts, packet_->duration, &packetEnd)) {
            first = first == AV_NOPTS_VALUE ? packet_->pts : std::min(first, packet_->pts);
            end = end == AV_NOPTS_VALUE ? packetEnd : std::max(end, packetEnd);
        }
        av_packet_unref(packet_);
    }
    int64_t span = 0;
    if (first == AV_NOPTS_VALUE || __builtin_sub_overflow(end, first, &span))
        return 0;
    return std::max<int64_t>(av_rescale_q(span, format_ctx_->streams[stream_]->time_base, AVRational{1, format_.sampleRate}), 0);
}

// Reads every packet of the stream once (no decoding), then finds where frame 0 of a decode
// from the start lies and the exact length such a decode gives, from its first and last packets.
bool FfmpegSource::IndexPackets(std::string& error)
{
    packets_ = std::make_unique<Packets>();
    if (codec_->codec_id == AV_CODEC_ID_MP3 && IndexMp3Frames())
        return FindEnds(error);
    switch (IndexFromSampleTable()) {
    case Listing::Listed:
        return FindEnds(error);
    case Listing::Spoilt:
        error = "its sample table does not list the packets it holds";
        return false;
    case Listing::Unlisted:
        break;
    }
    // The packets' bytes, about the file's size, held up to a bound: a longer stream is decoded in
    // full, which holds only what it decodes.
    const int64_t size = avio_size(format_ctx_->pb);
    if (size > 0)
        packets_->bytes.reserve(static_cast<size_t>(std::min<int64_t>(size, MAX_PACKET_BYTES)));
    const AVStream* st = format_ctx_->streams[stream_];
    // Ogg's timestamps of Vorbis packets between blocks of two sizes can be off by the difference;
    // each packet's length from its block sizes is not.
    AVVorbisParseContext* vorbis = nullptr;
    if (codec_->codec_id == AV_CODEC_ID_VORBIS && st->codecpar->extradata != nullptr)
        vorbis = av_vorbis_parse_init(st->codecpar->extradata, st->codecpar->extradata_size);
    const int rc = ReadPackets(vorbis);
    av_vorbis_parse_free(&vorbis);
    if (misplaced_) {
        error = "its timestamps do not place its frames";
        return false;
    }
    if (rc == HELD_ENOUGH) {
        error = "its packets take more than " + std::to_string(MAX_PACKET_BYTES >> 20) + " MB";
        return false;
    }
    if (rc != AVERROR_EOF)
        notes_.push_back("reading stopped at packet " + std::to_string(packets_->Count()) + " (" + Stopped(rc) + ")");
    return FindEnds(error);
}

// The packets of an MP3 file whose frames its headers find, as the demuxer gives them: the
// encoder's delay (and the decoder's 529 samples) skipped from the first, the padding dropped
// from the last, as counted from the frame count of the encoder's tag.
bool FfmpegSource::IndexMp3Frames()
{
    Mp3Frames scan;
    if (!ScanMp3Frames(format_ctx_->url, scan) || scan.sampleRate != format_.sampleRate ||
        scan.channels != format_.channels)
        return false;
    Packets& p = *packets_;
    p.file = std::move(scan.file);
    const AVRational tb = format_ctx_->streams[stream_]->time_base, rate{1, format_.sampleRate};
    const int64_t spf = scan.samplesPerFrame, total = spf * static_cast<int64_t>(scan.frames.size());
    const int64_t firstDiscard = total - scan.padding + MP3_DECODER_DELAY;
    int64_t skip = scan.encoderDelay + MP3_DECODER_DELAY;
    p.list.reserve(scan.frames.size());
    p.start.reserve(scan.frames.size());
    for (size_t k = 0; k < scan.frames.size(); ++k) {
        const int64_t sample = spf * static_cast<int64_t>(k), end = sample + spf;
        const int64_t discard = end >= firstDiscard ? std::min(end - firstDiscard, spf) : 0;
        p.AddHeld(scan.frames[k].offset, scan.frames[k].size, av_rescale_q(sample, rate, tb),
                  av_rescale_q(spf, rate, tb), static_cast<uint32_t>(skip), static_cast<uint32_t>(discard));
        p.start.push_back(sample);
        skip = std::max<int64_t>(skip - spf, 0);
    }
    return true;
}

// The packets of an MP4 track as its sample table lists them (the demuxer's index, read at open):
// the demuxer reads them in that order, with those places, sizes and timestamps, so only the
// first, which carries the encoder's delay to skip, is read. Unlisted where the table does not
// account for the whole track (a fragmented file, ...): there every packet is read.
FfmpegSource::Listing FfmpegSource::IndexFromSampleTable()
{
    AVStream* st = format_ctx_->streams[stream_];
    const int n = avformat_index_get_entries_count(st);
    auto file = std::make_unique<FileReader>();
    if (std::strstr(format_ctx_->iformat->name, "mp4") == nullptr || n < 2 || st->duration <= 0 ||
        st->start_time == AV_NOPTS_VALUE || !file->Open(format_ctx_->url))
        return Listing::Unlisted;
    const auto entry = [st](size_t i) { return avformat_index_get_entry(st, static_cast<int>(i)); };
    const auto end = [&](size_t i) {
        return i + 1 < static_cast<size_t>(n) ? entry(i + 1)->timestamp : st->start_time + st->duration;
    };
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        const AVIndexEntry* e = entry(i);
        if (e == nullptr || e->pos < 0 || e->size <= 0 || static_cast<size_t>(e->size) > FileReader::MAX_SPAN ||
            static_cast<uint64_t>(e->pos) + e->size > file->Size() ||
            end(i) <= e->timestamp || (i > 0 && (e->flags & AVINDEX_DISCARD_FRAME)))
            return Listing::Unlisted;
    }
    // The first packet as read, with its side data; it must be the table's first.
    if (av_read_frame(format_ctx_, packet_) < 0)
        return Listing::Spoilt;
    const AVIndexEntry* e0 = entry(0);
    const bool first = packet_->stream_index == stream_ && packet_->pos == e0->pos && packet_->size == e0->size &&
                       packet_->pts == e0->timestamp && packet_->dts == packet_->pts &&
                       packet_->duration == end(0) - packet_->pts;
    Packets& p = *packets_;
    p.rate = AVRational{1, format_.sampleRate};
    if (first) {
        p.list.push_back({static_cast<size_t>(packet_->pos), packet_->size, packet_->pts, packet_->duration,
                          packet_->flags, packet_->side_data_elems > 0 ? av_packet_clone(packet_) : nullptr});
        p.start.push_back(av_rescale_q(packet_->pts, st->time_base, p.rate));
    }
    av_packet_unref(packet_);
    if (!first)
        return Listing::Spoilt;
    p.file = std::move(file);
    p.table = st;
    p.tableCount = n;
    return Listing::Listed;
}

// The stream's packets into packets_, each with a timestamp; the last av_read_frame result.
int FfmpegSource::ReadPackets(AVVorbisParseContext* vorbis)
{
    const AVStream* st = format_ctx_->streams[stream_];
    int64_t nextTs = AV_NOPTS_VALUE;
    int rc;
    while ((rc = av_read_frame(format_ctx_, packet_)) >= 0) {
        Got();
        if (packet_->stream_index == stream_ && vorbis != nullptr) {
            const int64_t duration = av_vorbis_parse_frame(vorbis, packet_->data, packet_->size);
            if (nextTs != AV_NOPTS_VALUE)
                packet_->pts = nextTs;
            packet_->duration =
                av_rescale_q(std::max<int64_t>(duration, 0), AVRational{1, format_.sampleRate}, st->time_base);
        }
        if (packet_->stream_index == stream_) {
            if (packet_->pts == AV_NOPTS_VALUE)
                packet_->pts = nextTs != AV_NOPTS_VALUE ? nextTs : packet_->dts;
            // Timestamps that are missing, or do not follow on from the durations, place no frame.
            if (packet_->pts == AV_NOPTS_VALUE || (nextTs != AV_NOPTS_VALUE && packet_->pts != nextTs) ||
                packet_->duration < 0 || __builtin_add_overflow(packet_->pts, packet_->duration, &nextTs)) {
                misplaced_ = true;
                av_packet_unref(packet_);
                return rc;
            }
            if (packets_->bytes.size() + static_cast<size_t>(packet_->size) > MAX_PACKET_BYTES) {
                av_packet_unref(packet_);
                return HELD_ENOUGH;
            }
            packets_->start.push_back(av_rescale_q(packet_->pts, st->time_base, AVRational{1, format_.sampleRate}));
            packets_->Add(packet_);
        }
        av_packet_unref(packet_);
    }
    return rc;
}

// Two frames decoded from the start give the timestamp of frame 0; the last packet that decodes
// (a file cut short ends in a partial one) gives the length.
bool FfmpegSource::FindEnds(std::string& error)
{
    Packets& p = *packets_;
    fromStart_ = true;
    while (!baseKnown_ && p.next < p.Count())
        if (!Decode(p.Get(p.next++), error))
            return false;
    if (!baseKnown_ && !Decode(nullptr, error))
        return false;
    drained_ = p.next == p.Count();
    if (pending_.empty()) {
        error = "no audio could be decoded";
        return false;
    }
    pending_.clear();
    for (size_t j = p.Count(), tries = 0; j-- > 0 && tries < 16 && pending_.empty(); ++tries) {
        if (!DecodeWindow(std::max<int64_t>(p.Start(j) - base_, 0), INT64_MAX / 4, error))
            return false;
    }
    // No length from the last packets: the stream is read from its start instead.
    if (pending_.empty() || PendingEnd() <= 0) {
        error = "its last packets do not decode";
        return false;
    }
    format_.frames = PendingEnd();
    if (format_.declaredFrames < 0)
        format_.declaredFrames = format_.frames;
    return true;
}

// Packets to decode before packet k so that its output equals a decode from the start.
int FfmpegSource::PreRoll(size_t k) const
{
    int back = 0;
    switch (codec_->codec_id) {
    case AV_CODEC_ID_MP3:
        back = Mp3PreRoll(k, [this](size_t j) { return Mp3FrameBytes{packets_->Data(j), packets_->At(j).size}; });
        break;
    case AV_CODEC_ID_MP2:
        back = 1;  // the synthesis window reaches into the previous frame only
        break;
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_VORBIS:
        back = 1;  // the previous packet's half of the overlap
        break;
    case AV_CODEC_ID_OPUS: {
        // Its decoder is meant to settle within 80 ms, but a profile's level is then up to 0.1 dB
        // off a full decode's; 0.04 dB at 120 ms, 0.02 at 140, 0.01 at 160.
        const int64_t need = format_.sampleRate * 140 / 1000;
        while (static_cast<size_t>(back) < k && packets_->Start(k) - packets_->Start(k - back) < need)
            ++back;
        ++back;
        break;
    }
    default:
        break;  // FLAC, ALAC and PCM: each packet decodes on its own
    }
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(back), k));
}

// Makes pending_ hold frames [frame, frame + frames), or as far towards it as the stream goes.
bool FfmpegSource::DecodeWindow(int64_t frame, int64_t frames, std::string& error)
{
    Packets& p = *packets_;
    const int64_t end = frame + frames;
    if (pendingStart_ <= frame && PendingEnd() >= end)
        return true;
    const int64_t target = frame + base_;
    const size_t k = p.Holding(target);
    const size_t from = k - static_cast<size_t>(PreRoll(k));
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Go on from where the decoder stands when that is between the pre-roll and the block.
        const bool goOn = attempt == 0 && !drained_ && p.next >= from && p.next <= k + 1;
        if (!goOn) {
            avcodec_flush_buffers(codec_);
            drained_ = false;
            pending_.clear();
            pendingStart_ = 0;
            p.next = from;
            fromStart_ = from == 0;
            counted_ = 0;
        }
        while (PendingEnd() < end || pending_.empty()) {
            if (p.next < p.Count()) {
                if (!Decode(p.Get(p.next++), error))
                    return false;
            } else {
                if (!drained_ && !Decode(nullptr, error))
                    return false;
                drained_ = true;
                break;
            }
        }
        if (misplaced_) {
            error = "its timestamps do not place its frames";
            return false;
        }
        if (pendingStart_ <= frame || (pending_.empty() && drained_))
            return true;
    }
    error = "damaged: frame " + std::to_string(frame) + " does not decode";
    return false;
}

int64_t FfmpegSource::ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error)
{
    if (!sparse_) {
        error = "cannot seek exactly in this file";
        return -1;
    }
    if (!DecodeWindow(frame, maxFrames, error))
        return -1;
    const int64_t n = std::max<int64_t>(0, std::min(frame + maxFrames, PendingEnd()) - frame);
    if (frame < pendingStart_)
        return 0;
    // A frame past the stream's end has nothing pending before it to keep.
    const size_t skip = std::min(static_cast<size_t>(frame - pendingStart_) * format_.channels, pending_.size());
    HandOn(out, pending_.data() + skip, static_cast<size_t>(n) * format_.channels);
    // What lies before this read is never asked for again: reads come in stream order.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(skip));
    pendingStart_ = frame;
    return n;
}
