#include "FfmpegSource.h"

#include "FfmpegPackets.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/intreadwrite.h>
}

namespace {

// FFmpeg's largest single allocation for one file: far above what a sound one needs (a day's
// MP4 sample table), far below what would take the process past its bound.
constexpr size_t MAX_ALLOCATION = 128 << 20;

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

void KeepFfmpegsLogQuiet() { av_log_set_callback(&Log); }

FfmpegSource::FfmpegSource() = default;

FfmpegSource::~FfmpegSource()
{
    packets_.reset();
    Close();
}

bool FfmpegSource::Open(const std::string& path, bool sparse, std::string& error)
{
    if (sparse) {
        const Table table = OpenSampleTable(path, error);
        if (table == Table::Opened)
            return true;
        Restart();
        sparse = table == Table::Other;
    }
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
    converter_.Reset();
    avcodec_free_context(&codec_);
    avformat_close_input(&format_ctx_);
    readAt_ = unread_ = 0;
    gaveUp_ = watching_ = false;
}

// Opens the file's best audio stream and its decoder, with the length the container declares (-1: none).
bool FfmpegSource::OpenInput(const std::string& path, std::string& error)
{
    KeepFfmpegsLogQuiet();
    // No single allocation beyond this, however large a size the file claims (a WAV's INFO entry
    // of 2 GB, which the demuxer would zero first): such a file fails by name.
    av_max_alloc(MAX_ALLOCATION);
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
    if (!OpenDecoder(format_ctx_->streams[stream_]->codecpar, format_ctx_->iformat, error))
        return false;
    const AVStream* st = format_ctx_->streams[stream_];
    timeBase_[0] = st->time_base.num;
    timeBase_[1] = st->time_base.den;
    format_.declaredFrames = -1;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        format_.declaredFrames = av_rescale_q(st->duration, st->time_base, AVRational{1, format_.sampleRate});
    else if (format_ctx_->duration > 0)
        format_.declaredFrames = av_rescale(format_ctx_->duration, format_.sampleRate, AV_TIME_BASE);
    format_.frames = format_.declaredFrames;
    watching_ = true;
    return true;
}

bool FfmpegSource::OpenDecoder(const AVCodecParameters* par, const AVInputFormat* container, std::string& error)
{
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
    format_.wavContainer = std::strcmp(container->name, "wav") == 0;
    format_.extensible = format_.wavContainer && WaveFormatExtensible(format_ctx_->url);
    format_.stored = std::string(container->long_name ? container->long_name : container->name) + ", " +
                     (decoder->long_name ? decoder->long_name : decoder->name);
    return true;
}

bool FfmpegSource::Convert(const AVFrame* frame, int16_t* out, std::string& error)
{
    if (converter_.ToPcm16(frame, format_.sampleRate, out))
        return true;
    error = "cannot convert its samples to 16-bit PCM";
    return false;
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
    const AVRational unit{timeBase_[0], timeBase_[1]};
    const int64_t tsFrames =
        ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, unit, AVRational{1, format_.sampleRate});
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
// Not while the file is opened: its probe is bounded, and a tag (cover art) may be large.
int FfmpegSource::OnFileRead(void* self)
{
    FfmpegSource& s = *static_cast<FfmpegSource*>(self);
    if (s.format_ctx_ == nullptr || s.format_ctx_->pb == nullptr)
        return 0;
    const int64_t pos = s.format_ctx_->pb->pos;
    // A seek counts as a read of a buffer at most: the bytes it passes over are not read.
    if (s.watching_)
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

bool FfmpegSource::Changed() const
{
    if (packets_ == nullptr)
        return false;
    return (packets_->file != nullptr && packets_->file->Changed()) ||
           (packets_->mp4 != nullptr && packets_->mp4->Changed());
}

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
