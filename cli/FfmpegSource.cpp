#include "FfmpegSource.h"

#include "Mp3Frames.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libswresample/swresample.h>
}

namespace {

// Bytes the demuxer may read without finding a packet: past them the file holds no more audio
// (zeros, garbage) and is read no further.
constexpr int64_t MAX_BYTES_WITHOUT_PACKET = 16 << 20;

std::string Why(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The last error FFmpeg's libraries logged in this thread ("moov atom not found"): the cause
// that the code av_strerror words leaves out. Nothing is printed.
thread_local std::string lastLogged;

void Log(void*, int level, const char* format, va_list args)
{
    if (level > AV_LOG_ERROR)
        return;
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    lastLogged = line;
    while (!lastLogged.empty() && (lastLogged.back() == '\n' || lastLogged.back() == '.'))
        lastLogged.pop_back();
}

// Why the file cannot be opened: the code's words, and what the demuxer logged of it.
std::string WhyNotOpened(int code)
{
    return lastLogged.empty() ? Why(code) : Why(code) + ": " + lastLogged;
}

// The codecs whose decoder state, after the pre-roll PreRoll gives, is that of a decode from the
// start: there a sparse decode gives the samples of a full one.
bool DecodesExactlyAfterPreRoll(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_OPUS:  // not exactly: its filters carry on, so close, not equal
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_F32LE:
        return true;
    default:
        return false;
    }
}

// Whether a RIFF/WAVE file's fmt chunk is WAVE_FORMAT_EXTENSIBLE: the demuxer takes the
// sub-format for the codec and keeps no trace of the header's kind.
bool WaveFormatExtensible(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    uint8_t head[12];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    uint8_t chunk[10];
    while (in.read(reinterpret_cast<char*>(chunk), 8)) {
        const uint32_t size = AV_RL32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0)
            return in.read(reinterpret_cast<char*>(chunk + 8), 2) && AV_RL16(chunk + 8) == 0xFFFE;
        in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);  // chunks are padded to even sizes
    }
    return false;
}

}  // namespace

// The stream's packets, read once: their bytes in one block, each with its timestamp; the few
// with side data (the encoder's delay and padding) kept whole. An MP4's are its sample table's
// entries, taken from the demuxer's index as they are asked for (a copy would double it), the
// first, as read, aside.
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

    size_t Count() const { return table != nullptr ? static_cast<size_t>(tableCount) : list.size(); }
    Entry At(size_t j) const
    {
        if (table == nullptr || j < list.size())
            return list[j];
        const AVIndexEntry* e = avformat_index_get_entry(table, static_cast<int>(j));
        return Entry{static_cast<size_t>(e->pos), e->size, e->timestamp, TableEnd(j) - e->timestamp,
                     (e->flags & AVINDEX_KEYFRAME) ? AV_PKT_FLAG_KEY : 0, nullptr};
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
        if (table == nullptr || j < start.size())
            return start[j];
        return av_rescale_q(avformat_index_get_entry(table, static_cast<int>(j))->timestamp, table->time_base, rate);
    }
    // The last packet that starts at or before frame `target` (the first where none does).
    size_t Holding(int64_t target) const
    {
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
        return file != nullptr ? file->Bytes(e.offset, static_cast<size_t>(e.size)) : bytes.data() + e.offset;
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

FfmpegSource::FfmpegSource() = default;

FfmpegSource::~FfmpegSource()
{
    packets_.reset();
    Close();
}

bool FfmpegSource::Open(const std::string& path, bool sparse, std::string& error)
{
    if (!OpenInput(path, error))
        return false;
    sparse_ = sparse && DecodesExactlyAfterPreRoll(codec_->codec_id);
    if (sparse_)
        return IndexPackets(error);
    if (format_.declaredFrames >= 0)
        return true;
    // The host is told the duration before the first buffer: where the container declares no
    // length, its packets' timestamps give it (read once, no decoding), and the file is then
    // read afresh from its start.
    const int64_t length = LengthFromPackets();
    Close();
    if (!OpenInput(path, error))
        return false;
    if (length > 0) {
        format_.declaredFrames = format_.frames = length;
        notes_.push_back("no length declared: " + std::to_string(length) + " frames by its packets' timestamps");
    }
    return true;
}

void FfmpegSource::Close()
{
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    swr_free(&convert_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_ctx_);
    readAt_ = unread_ = 0;
    gaveUp_ = false;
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

// Opens the file's best audio stream and its decoder, with the length the container declares (-1: none).
bool FfmpegSource::OpenInput(const std::string& path, std::string& error)
{
    av_log_set_callback(&Log);
    lastLogged.clear();
    format_ctx_ = avformat_alloc_context();
    if (format_ctx_ == nullptr)
        throw std::bad_alloc();
    format_ctx_->interrupt_callback = AVIOInterruptCB{&FfmpegSource::OnFileRead, this};
    int rc = avformat_open_input(&format_ctx_, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        error = WhyNotOpened(rc);
        return false;
    }
    if ((rc = avformat_find_stream_info(format_ctx_, nullptr)) < 0) {
        error = WhyNotOpened(rc);
        return false;
    }
    stream_ = av_find_best_stream(format_ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_ < 0) {
        error = "no audio stream that FFmpeg decodes";
        return false;
    }
    if (!OpenDecoder(error))
        return false;
    const AVStream* st = format_ctx_->streams[stream_];
    format_.declaredFrames = -1;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        format_.declaredFrames = av_rescale_q(st->duration, st->time_base, AVRational{1, format_.sampleRate});
    else if (format_ctx_->duration > 0)
        format_.declaredFrames = av_rescale(format_ctx_->duration, format_.sampleRate, AV_TIME_BASE);
    format_.frames = format_.declaredFrames;
    return true;
}

bool FfmpegSource::OpenDecoder(std::string& error)
{
    const AVCodecParameters* par = format_ctx_->streams[stream_]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) {
        error = std::string("no decoder for ") + avcodec_get_name(par->codec_id);
        return false;
    }
    codec_ = avcodec_alloc_context3(decoder);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (codec_ == nullptr || packet_ == nullptr || frame_ == nullptr)
        throw std::bad_alloc();
    int rc = avcodec_parameters_to_context(codec_, par);
    if (rc >= 0)
        rc = avcodec_open2(codec_, decoder, nullptr);
    if (rc < 0) {
        error = "cannot decode " + std::string(decoder->name) + " (" + Why(rc) + ")";
        return false;
    }
    format_.sampleRate = codec_->sample_rate;
    format_.channels = codec_->ch_layout.nb_channels;
    if (!MeasurableLayout(error))
        return false;
    // Plain 8/16-bit PCM reaches the filter as the file holds it: its bytes are handed on as they are.
    const bool asStored = par->codec_id == AV_CODEC_ID_PCM_S16LE || par->codec_id == AV_CODEC_ID_PCM_U8;
    format_.bitsPerSample = par->codec_id == AV_CODEC_ID_PCM_U8 ? 8 : 16;
    format_.decodedTo16Bit = !asStored;
    format_.extensible = std::strcmp(format_ctx_->iformat->name, "wav") == 0 && WaveFormatExtensible(format_ctx_->url);
    format_.stored =
        std::string(format_ctx_->iformat->long_name ? format_ctx_->iformat->long_name : format_ctx_->iformat->name) +
        ", " + (decoder->long_name ? decoder->long_name : decoder->name);
    return true;
}

// One decoded frame of any sample format as interleaved 16-bit PCM in its own channels: no
// resampling and no dither, so that a frame converts the same however it was reached.
bool FfmpegSource::Convert(const AVFrame* frame, int16_t* out, std::string& error)
{
    const int channels = frame->ch_layout.nb_channels;
    if (convert_ == nullptr || frame->format != convertFrom_ || channels != convertChannels_) {
        swr_free(&convert_);
        AVChannelLayout layout;
        av_channel_layout_default(&layout, channels);
        const int rc = swr_alloc_set_opts2(&convert_, &layout, AV_SAMPLE_FMT_S16, format_.sampleRate, &layout,
                                           static_cast<AVSampleFormat>(frame->format), format_.sampleRate, 0, nullptr);
        if (rc < 0 || swr_init(convert_) < 0) {
            error = "cannot convert its samples to 16-bit PCM";
            return false;
        }
        convertFrom_ = frame->format;
        convertChannels_ = channels;
    }
    uint8_t* to = reinterpret_cast<uint8_t*>(out);
    const int got = swr_convert(convert_, &to, frame->nb_samples, const_cast<const uint8_t**>(frame->extended_data),
                                frame->nb_samples);
    if (got != frame->nb_samples) {
        error = "cannot convert its samples to 16-bit PCM";
        return false;
    }
    return true;
}

// Appends a decoded frame in the stream's channels. A stream may change between mono and stereo
// from frame to frame (MP3s joined end to end): a mono frame is played on both channels, a
// stereo one as their mean. Another rate would need resampling, which no reading of the file
// could make equal to the plug-in's: it fails by name.
bool FfmpegSource::Append(const AVFrame* frame, std::string& error)
{
    const int channels = frame->ch_layout.nb_channels;
    const auto at = [this] { return " after frame " + std::to_string(framesDecoded_) + " decoded"; };
    if (frame->sample_rate != format_.sampleRate) {
        error = "its sample rate changes from " + std::to_string(format_.sampleRate) + " to " +
                std::to_string(frame->sample_rate) + " Hz" + at();
        return false;
    }
    if (channels < 1 || channels > 2) {
        error = "its channels change from " + std::to_string(format_.channels) + " to " + std::to_string(channels) + at();
        return false;
    }
    const size_t n = static_cast<size_t>(frame->nb_samples);
    const size_t start = pending_.size();
    pending_.resize(start + n * static_cast<size_t>(format_.channels));
    int16_t* out = pending_.data() + start;
    if (channels == format_.channels) {
        if (!Convert(frame, out, error))
            return false;
    } else {
        converted_.resize(n * static_cast<size_t>(channels));
        if (!Convert(frame, converted_.data(), error))
            return false;
        for (size_t i = 0; i < n; ++i) {
            if (channels == 1)
                out[2 * i] = out[2 * i + 1] = converted_[i];
            else
                out[i] = static_cast<int16_t>((converted_[2 * i] + converted_[2 * i + 1]) >> 1);
        }
    }
    framesDecoded_ += frame->nb_samples;
    return true;
}

// Sends one packet (null: the end) and appends every frame it gives. A packet the decoder finds
// damaged is skipped, as players skip it.
bool FfmpegSource::Decode(AVPacket* packet, std::string& error)
{
    int rc = avcodec_send_packet(codec_, packet);
    if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR_EOF) {
        error = "damaged after frame " + std::to_string(position_) + " (" + Why(rc) + ")";
        return false;
    }
    for (;;) {
        rc = avcodec_receive_frame(codec_, frame_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc == AVERROR_INVALIDDATA)
            continue;
        if (rc < 0) {
            error = "damaged after frame " + std::to_string(position_) + " (" + Why(rc) + ")";
            return false;
        }
        if (sparse_)
            Place(frame_);
        const bool ok = Append(frame_, error);
        av_frame_unref(frame_);
        if (!ok)
            return false;
    }
}

// Where a decoded frame lies in a decode from the start. From packet 0 the frames are counted,
// as such a decode counts them (the decoder drops the encoder's delay from the first frames
// without moving their timestamps); elsewhere a frame's timestamp places it, less the timestamp
// a decode from the start has at its frame 0. A frame that does not follow on starts a new window.
void FfmpegSource::Place(const AVFrame* frame)
{
    const int64_t ts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    const AVStream* st = format_ctx_->streams[stream_];
    const int64_t tsFrames =
        ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, st->time_base, AVRational{1, format_.sampleRate});
    int64_t at = 0;
    if (tsFrames == AV_NOPTS_VALUE || tsFrames == INT64_MIN || __builtin_sub_overflow(tsFrames, base_, &at)) {
        // A frame without a timestamp (the last a drained decoder gives, ...) follows on from the
        // one before, as a decode from the start counts it; the first of a window has no place.
        if (!fromStart_ && pending_.empty())
            misplaced_ = true;
        at = PendingEnd();
    }
    if (fromStart_) {
        at = counted_;
        if (counted_ > 0 && !baseKnown_ && tsFrames != AV_NOPTS_VALUE && tsFrames != INT64_MIN) {
            base_ = tsFrames - counted_;
            baseKnown_ = true;
        }
        counted_ += frame->nb_samples;
    }
    if (at != PendingEnd()) {
        // Within a window the frames must follow on: timestamps that do not are no place to seek by.
        if (!pending_.empty())
            misplaced_ = true;
        pending_.clear();
        pendingStart_ = at;
    }
}

int64_t FfmpegSource::PendingEnd() const
{
    return pendingStart_ + static_cast<int64_t>(pending_.size()) / format_.channels;
}

// n samples of pending_ as the filter sees them. 8-bit PCM came through the converter as
// (byte - 128) * 256, which gives the file's byte back exactly.
void FfmpegSource::HandOn(uint8_t* out, const int16_t* samples, size_t n) const
{
    if (n == 0)
        return;
    if (format_.bitsPerSample == 16) {
        std::memcpy(out, samples, n * sizeof(int16_t));
        return;
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((samples[i] >> 8) + 128);
}

int64_t FfmpegSource::Read(uint8_t* out, int64_t maxFrames, std::string& error)
{
    const size_t want = static_cast<size_t>(maxFrames) * format_.channels;
    while (pending_.size() < want && !ended_) {
        const int rc = av_read_frame(format_ctx_, packet_);
        if (rc == AVERROR_EOF) {
            ended_ = true;
            if (!Decode(nullptr, error))
                return -1;
            break;
        }
        if (rc < 0) {
            // A container damaged at its end still gives what came before, as players play it.
            notes_.push_back("reading stopped at frame " +
                             std::to_string(position_ + pending_.size() / format_.channels) + " (" + Stopped(rc) + ")");
            ended_ = true;
            Decode(nullptr, error);
            break;
        }
        Got();
        const bool ours = packet_->stream_index == stream_;
        const bool ok = !ours || Decode(packet_, error);
        av_packet_unref(packet_);
        if (!ok)
            return -1;
    }
    const size_t n = std::min(want, pending_.size());
    HandOn(out, pending_.data(), n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    position_ += static_cast<int64_t>(n) / format_.channels;
    return static_cast<int64_t>(n) / format_.channels;
}

// Before every read of the file: a demuxer that has read this far without giving a packet is
// stopped (AVERROR_EXIT), so that a file of zeros or garbage after its audio costs no more.
int FfmpegSource::OnFileRead(void* self)
{
    FfmpegSource& s = *static_cast<FfmpegSource*>(self);
    if (s.format_ctx_ == nullptr || s.format_ctx_->pb == nullptr)
        return 0;
    const int64_t pos = s.format_ctx_->pb->pos;
    // A seek counts as a read of a buffer at most: the bytes it passes over are not read.
    s.unread_ += std::clamp<int64_t>(pos - s.readAt_, 0, 1 << 20);
    s.readAt_ = pos;
    s.gaveUp_ = s.gaveUp_ || s.unread_ > MAX_BYTES_WITHOUT_PACKET;
    return s.gaveUp_ ? 1 : 0;
}

// Why the demuxer stopped short of the file's end.
std::string FfmpegSource::Stopped(int rc) const
{
    if (rc == AVERROR_EXIT && gaveUp_)
        return "no audio in the next " + std::to_string(MAX_BYTES_WITHOUT_PACKET >> 20) + " MB";
    return Why(rc);
}

bool FfmpegSource::Changed() const { return packets_ != nullptr && packets_->file != nullptr && packets_->file->Changed(); }

bool FfmpegSource::Complete(std::string& error)
{
    const int64_t decoded = sparse_ ? format_.frames : position_;
    if (decoded == 0) {
        error = "no audio could be decoded";
        return false;
    }
    const int64_t declared = format_.declaredFrames;
    if (declared < 0) {
        format_.declaredFrames = decoded;
    } else {
        NoteLength(declared, decoded);
    }
    return true;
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
    // The packets' bytes, about the file's size: up to a bound, since the file may be mostly no packets.
    const int64_t size = avio_size(format_ctx_->pb);
    if (size > 0)
        packets_->bytes.reserve(static_cast<size_t>(std::min(size, MAX_BYTES_WITHOUT_PACKET)));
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
