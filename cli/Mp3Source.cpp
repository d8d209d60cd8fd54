#include "Mp3Source.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>

namespace {

std::string Why(mpg123_handle* h, int rc)
{
    return rc == MPG123_ERR && h != nullptr ? mpg123_strerror(h) : mpg123_plain_strerror(rc);
}

}  // namespace

Mp3Source::~Mp3Source() { mpg123_delete(decoder_); }

bool Mp3Source::Open(Mp3Frames scan, bool sparse, std::string& error)
{
    scan_ = std::move(scan);
    sparse_ = sparse;
    if (scan_.firstUnfit != SIZE_MAX) {
        error =
            "damaged: the side information at MP3 frame " + std::to_string(scan_.firstUnfit) + " does not fit its data";
        return false;
    }
    int rc = MPG123_OK;
    decoder_ = mpg123_new(nullptr, &rc);
    if (decoder_ == nullptr) {
        error = std::string("cannot set up libmpg123 (") + mpg123_plain_strerror(rc) + ")";
        return false;
    }
    // Whole frames are fed, the info frame left out: no read-ahead, no gapless trimming of its
    // own (the delay and padding are dropped here), no resampling, and one fixed output format,
    // the decoder's own rounding to 16 bits without dither, the same however a frame was reached.
    const long flags = MPG123_QUIET | MPG123_IGNORE_INFOFRAME | MPG123_NO_READAHEAD | MPG123_NO_FRANKENSTEIN;
    rc = mpg123_param2(decoder_, MPG123_FLAGS, flags, 0.0);
    if (rc == MPG123_OK)
        rc = mpg123_format_none(decoder_);
    if (rc == MPG123_OK)
        rc = mpg123_format(decoder_, scan_.sampleRate, scan_.channels == 1 ? MPG123_MONO : MPG123_STEREO,
                           MPG123_ENC_SIGNED_16);
    if (rc != MPG123_OK) {
        error = "cannot set up libmpg123 (" + Why(decoder_, rc) + ")";
        return false;
    }
    const int64_t spf = scan_.samplesPerFrame;
    skip_ = scan_.encoderDelay + MP3_DECODER_DELAY;
    // The padding covers the decoder's delay at the end, as LAME writes it; less pads nothing.
    const int64_t dropped = std::max(scan_.padding - MP3_DECODER_DELAY, 0);
    format_.sampleRate = scan_.sampleRate;
    format_.channels = scan_.channels;
    format_.bitsPerSample = 16;
    format_.decodedTo16Bit = true;
    format_.frames = std::max<int64_t>(spf * static_cast<int64_t>(scan_.Count()) - skip_ - dropped, 0);
    // The length the host is told, as the demuxer states it: the tag's count of whole frames.
    format_.declaredFrames = spf * static_cast<int64_t>(scan_.Count());
    format_.stored = "MPEG audio layer III, mpg123";
    return true;
}

// A fresh decoder state at MP3 frame `from`: nothing carries over from an earlier window.
bool Mp3Source::Restart(size_t from, std::string& error)
{
    const int rc = mpg123_open_feed(decoder_);
    if (rc != MPG123_OK) {
        error = "cannot set up libmpg123 (" + Why(decoder_, rc) + ")";
        return false;
    }
    running_ = true;
    next_ = from;
    pending_.clear();
    pendingStart_ = static_cast<int64_t>(from) * scan_.samplesPerFrame;
    return true;
}

// Appends one frame's samples, exactly a frame's worth: what the decoder gives short is silence.
bool Mp3Source::Append(const uint8_t* audio, size_t bytes, std::string& error)
{
    const size_t want = static_cast<size_t>(scan_.samplesPerFrame) * scan_.channels;
    if (bytes % sizeof(int16_t) != 0 || bytes / sizeof(int16_t) > want) {
        error = "damaged: MP3 frame " + std::to_string(next_) + " decodes to " + std::to_string(bytes) + " bytes";
        return false;
    }
    const size_t at = pending_.size();
    pending_.resize(at + want);
    std::memcpy(pending_.data() + at, audio, bytes);
    std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(at + bytes / sizeof(int16_t)), pending_.end(), 0);
    return true;
}

// Feeds one frame's bytes in place of frame next_ and appends its samples. A frame that gives
// none is silence in its place, as a player skips it, so that the frames after it keep their place.
bool Mp3Source::Decode(const uint8_t* data, size_t size, std::string& error)
{
    int rc = mpg123_feed(decoder_, data, size);
    bool gave = false;
    while (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        rc = mpg123_decode_frame(decoder_, &num, &audio, &bytes);
        if (rc == MPG123_OK && bytes > 0) {
            if (gave) {
                error = "damaged: MP3 frame " + std::to_string(next_) + " decodes as two";
                return false;
            }
            if (!Append(audio, bytes, error))
                return false;
            gave = true;
        }
    }
    if (rc != MPG123_NEED_MORE && rc != MPG123_DONE) {
        error = "damaged: MP3 frame " + std::to_string(next_) + " does not decode (" + Why(decoder_, rc) + ")";
        return false;
    }
    if (!gave) {
        pending_.resize(pending_.size() + static_cast<size_t>(scan_.samplesPerFrame) * scan_.channels, 0);
        silenced_ += 1;
    }
    framesDecoded_ += scan_.samplesPerFrame;
    next_ += 1;
    return true;
}

Mp3FrameBytes Mp3Source::Bytes(size_t j) { return scan_.Bytes(j); }

// A fresh decoder for frame k, after the pre-roll. In MPEG-1 the frames before the one whose
// overlap reaches k give only their bytes to its bit reservoir: one frame of silence that
// carries those bytes decodes in their place, to the same samples at frame k.
// (Below 32 kHz libmpg123's output would then differ in a rare sample, as it does with where a
// decode begins: there the frames are decoded as they are.)
bool Mp3Source::Start(size_t k, size_t from, std::string& error)
{
    const auto bytes = [this](size_t j) { return Bytes(j); };
    const size_t first = k - std::min<size_t>(k, 1);
    std::vector<uint8_t> reservoir;
    if (scan_.samplesPerFrame == 1152 && from > 0 && from < first)
        reservoir = Mp3ReservoirFrame(first, bytes);
    if (reservoir.empty())
        return Restart(from, error);
    return Restart(first - 1, error) && Decode(reservoir.data(), reservoir.size(), error);
}

int64_t Mp3Source::PendingEnd() const { return pendingStart_ + static_cast<int64_t>(pending_.size()) / scan_.channels; }

// Makes pending_ start at decoded sample `sample` and hold `samples` from there, decoding on from
// where the decoder stands when that lies between the pre-roll and the frame holding it.
bool Mp3Source::Fill(int64_t sample, int64_t samples, std::string& error)
{
    const int64_t end = sample + samples;
    if (!(pendingStart_ <= sample && PendingEnd() >= end)) {
        const size_t k = static_cast<size_t>(sample / scan_.samplesPerFrame);
        const size_t from = k - static_cast<size_t>(Mp3PreRoll(k, [this](size_t j) { return Bytes(j); }));
        const bool goOn = running_ && next_ >= from && next_ <= k + 1 && pendingStart_ <= sample;
        if (!goOn && !Start(k, from, error))
            return false;
        if (!goOn)
            fit_.Reset(from > 0);
        while (PendingEnd() < end && next_ < scan_.Count()) {
            const Mp3FrameBytes f = Bytes(next_);
            if (f.data == nullptr) {
                misplaced_ = true;
                error = MP3_FRAMES_MISPLACED;
                return false;
            }
            // Placed frames were not all checked as a scan checks them: those decoded are.
            if (scan_.placed && fit_.fits && (fit_.Add(f, scan_.channels), !fit_.fits)) {
                error = "damaged: the side information at MP3 frame " + std::to_string(next_) + " does not fit its data";
                return false;
            }
            if (!Decode(f.data, static_cast<size_t>(f.size), error))
                return false;
        }
    }
    // What lies before is never asked for again: reads come in stream order.
    const int64_t drop = std::min(sample, PendingEnd()) - pendingStart_;
    if (drop > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop * scan_.channels));
        pendingStart_ += drop;
    }
    return true;
}

// Up to maxFrames frames from output frame `frame` on, from pending_ (which Fill placed there).
int64_t Mp3Source::Copy(int64_t frame, uint8_t* out, int64_t maxFrames)
{
    const int64_t sample = frame + skip_;
    const int64_t n = std::max<int64_t>(0, std::min(sample + maxFrames, PendingEnd()) - sample);
    if (n == 0 || sample < pendingStart_)
        return 0;
    std::memcpy(out, pending_.data() + (sample - pendingStart_) * scan_.channels,
                static_cast<size_t>(n * FrameBytes()));
    return n;
}

int64_t Mp3Source::ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error)
{
    if (!sparse_) {
        error = "cannot seek exactly in this file";
        return -1;
    }
    const int64_t n = std::min(maxFrames, format_.frames - frame);
    if (n <= 0)
        return 0;
    return Fill(frame + skip_, n, error) ? Copy(frame, out, n) : -1;
}

int64_t Mp3Source::Read(uint8_t* out, int64_t maxFrames, std::string& error)
{
    const int64_t n = std::min(maxFrames, format_.frames - position_);
    if (n <= 0)
        return 0;
    if (!Fill(position_ + skip_, n, error))
        return -1;
    const int64_t got = Copy(position_, out, n);
    position_ += got;
    return got;
}

bool Mp3Source::Complete(std::string& error)
{
    if (format_.frames == 0) {
        error = "no audio could be decoded";
        return false;
    }
    if (silenced_ > 0)
        notes_.push_back(std::to_string(silenced_) + " damaged MP3 frames decoded as silence");
    return true;
}
