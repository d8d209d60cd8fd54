#include "FlacSource.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Pcm16.h"
#include "SndfileSource.h"

namespace {

using StreamInfo = FlacStreamInfo;

struct FrameHeader {
    uint64_t number = 0;  // the frame's number, or in a variable-blocksize stream its first sample
    int blockSize = 0;
    bool variable = false;
};

// CRC-8 with polynomial 0x07, starting from 0, most significant bit first. The table holds the
// effect of each byte value: for 1, seven shifts give 0x80, and the eighth drops the top bit and
// leaves 0x07.
uint8_t Crc8(const uint8_t* b, size_t n)
{
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            uint8_t c = static_cast<uint8_t>(i);
            for (int k = 0; k < 8; ++k)
                c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
            t[static_cast<size_t>(i)] = c;
        }
        return t;
    }();
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        crc = table[crc ^ b[i]];
    return crc;
}

// The STREAMINFO block after "fLaC" at `start`, and where the metadata blocks end.
bool ReadStreamInfo(FileReader& file, uint64_t start, StreamInfo& si, uint64_t& firstFrame)
{
    const uint64_t size = file.Size() - start;
    uint64_t at = 4;
    const uint8_t* p = size >= at + 4 + 34 ? file.Bytes(start + at, 4 + 34) : nullptr;
    if (p == nullptr || (p[0] & 0x7F) != 0 || BigEndian(p + 1, 3) < 34)
        return false;
    p += 4;
    si.minFrame = BigEndian(p + 4, 3);
    si.rate = static_cast<int>(BigEndian(p + 10, 3) >> 4);
    si.channels = ((p[12] >> 1) & 7) + 1;
    si.bits = (((p[12] & 1) << 4) | (p[13] >> 4)) + 1;
    si.total = static_cast<int64_t>(p[13] & 0x0F) << 32 | BigEndian(p + 14, 4);
    for (;;) {
        if (size - at < 4)
            return false;
        const uint8_t* b = file.Bytes(start + at, 4);
        const bool last = (b[0] & 0x80) != 0;
        const uint64_t length = BigEndian(b + 1, 3);
        if (size - at - 4 < length)
            return false;
        at += 4 + length;
        if (last)
            break;
    }
    firstFrame = start + at;
    return true;
}

// The coded number after the first four bytes: UTF-8's scheme stretched to 36 bits.
bool ReadCodedNumber(const uint8_t* b, size_t left, size_t& n, bool variable, uint64_t& value)
{
    const uint8_t lead = b[n++];
    int ones = 0;
    while (ones < 8 && (lead & (0x80 >> ones)) != 0)
        ++ones;
    const size_t extra = ones == 0 ? 0 : static_cast<size_t>(ones - 1);
    // A single leading 1 marks a continuation byte, and eight fit no length. A frame number has at
    // most 31 bits (5 more bytes), a sample number 36 (6 more). The >= leaves at least one byte
    // after the number, for the CRC-8.
    if (ones == 1 || ones == 8 || extra > (variable ? 6u : 5u) || n + extra >= left)
        return false;
    // The lead byte gives the bits below its run of ones: for C4 80, 0xC4 & 0x1F = 4, then 4 << 6
    // | 0 = 256.
    value = lead & (0x7F >> ones);
    for (size_t i = 0; i < extra; ++i, ++n) {
        if ((b[n] & 0xC0) != 0x80)
            return false;
        value = value << 6 | (b[n] & 0x3F);
    }
    return true;
}

// A frame header of this stream at b, its CRC-8 checked.
bool ParseFrameHeader(const uint8_t* b, size_t left, const StreamInfo& si, FrameHeader& h)
{
    static const int kBits[8] = {0, 8, 12, -1, 16, 20, 24, 32};
    static const int kRate[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    if (left < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8 || (b[3] & 1) != 0)
        return false;
    const int sizeCode = b[2] >> 4, rateCode = b[2] & 0x0F, channelCode = b[3] >> 4;
    const int bits = ((b[3] >> 1) & 7) == 0 ? si.bits : kBits[(b[3] >> 1) & 7];
    // Codes 8 to 10 are stereo stored as a side channel with left, right or mid; higher ones are
    // reserved and become 0, which matches no stream. Likewise the reserved sample size code 3
    // gives -1.
    const int channels = channelCode < 8 ? channelCode + 1 : channelCode <= 10 ? 2 : 0;
    if (sizeCode == 0 || rateCode == 15 || bits != si.bits || channels != si.channels)
        return false;
    h.variable = (b[1] & 1) != 0;
    size_t n = 4;
    const size_t sizeBytes = sizeCode == 6 ? 1 : sizeCode == 7 ? 2 : 0;
    const size_t rateBytes = rateCode == 12 ? 1 : rateCode >= 13 ? 2 : 0;
    if (!ReadCodedNumber(b, left, n, h.variable, h.number) || n + sizeBytes + rateBytes >= left)
        return false;
    // Code 5 gives 576 << 3 = 4608 and code 12 gives 256 << 4 = 4096; codes 6 and 7 store the size
    // less one after the coded number.
    if (sizeCode == 1)
        h.blockSize = 192;
    else if (sizeCode <= 5)
        h.blockSize = 576 << (sizeCode - 2);
    else if (sizeBytes > 0)
        h.blockSize = static_cast<int>(BigEndian(b + n, static_cast<int>(sizeBytes))) + 1;
    else
        h.blockSize = 256 << (sizeCode - 8);
    n += sizeBytes;
    int rate = si.rate;
    if (rateCode >= 1 && rateCode <= 11)
        rate = kRate[rateCode];
    else if (rateCode == 12)
        rate = b[n] * 1000;
    else if (rateCode >= 13)
        rate = static_cast<int>(BigEndian(b + n, 2)) * (rateCode == 14 ? 10 : 1);
    n += rateBytes;
    return rate == si.rate && Crc8(b, n) == b[n];
}

// The most bytes a frame of blockSize samples can take: every channel stored verbatim, with a
// bit more for the side channel, and the largest header.
size_t MaxFrameBytes(const StreamInfo& si, int blockSize)
{
    const size_t subframe = 2 + (static_cast<size_t>(blockSize) * static_cast<size_t>(si.bits + 1) + 7) / 8;
    return 18 + static_cast<size_t>(si.channels) * (subframe + 4);
}

// The bytes a frame header takes at most.
constexpr size_t MAX_HEADER_BYTES = 16;

// Bytes searched past the last frame for one that follows it further on: none there, and the
// stream's audio ends with that frame (a file cut short, or zeros or garbage after it).
constexpr uint64_t MAX_GAP_BYTES = 16 << 20;

// The frame header at `at`, read from the file.
bool HeaderAt(FileReader& file, uint64_t at, const StreamInfo& si, FrameHeader& h)
{
    const size_t left = static_cast<size_t>(std::min<uint64_t>(file.Size() - at, MAX_HEADER_BYTES));
    const uint8_t* b = file.Bytes(at, left);
    return b != nullptr && ParseFrameHeader(b, left, si, h);
}

// The next header from `from` on, before `limit`, that carries the number the frame after the
// last must (or, with later, any number from there on); a sync pattern inside a frame's audio
// passes the CRC-8 at times, but seldom with that number. Searched a window at a time.
uint64_t FindFrame(FileReader& file, uint64_t from, uint64_t limit, const StreamInfo& si, bool variable,
                   uint64_t number, FrameHeader& h, bool later = false)
{
    constexpr uint64_t STEP = 4 << 10;
    const uint8_t second = variable ? 0xF9 : 0xF8;
    const uint64_t size = file.Size();
    limit = std::min(limit, size);
    for (uint64_t at = from; at + 1 < limit;) {
        const uint64_t stop = std::min(limit, at + STEP);  // a sync code begins before it
        const uint64_t spanEnd = std::min(size, stop + MAX_HEADER_BYTES);
        const uint8_t* span = file.Bytes(at, static_cast<size_t>(spanEnd - at));
        if (span == nullptr)
            return UINT64_MAX;
        for (size_t i = 0; at + i + 1 < stop; ++i) {
            const void* p = std::memchr(span + i, 0xFF, static_cast<size_t>(stop - at - i - 1));
            if (p == nullptr)
                break;
            i = static_cast<size_t>(static_cast<const uint8_t*>(p) - span);
            if (span[i + 1] == second &&
                ParseFrameHeader(span + i, static_cast<size_t>(spanEnd - at - i), si, h) &&
                (h.number == number || (later && h.number > number)))
                return at + i;
        }
        at = stop - 1;
        if (stop == limit)
            break;
    }
    return UINT64_MAX;
}

// Every frame from the first on, each numbered on from the one before and beginning where the
// one before can end, until they hold the samples STREAMINFO declares, or until no frame
// follows: then the stream ends early (STREAMINFO declares more, or none: an encoder that did
// not know the length), and `ended` says so. A frame that follows further on stands for damage
// in between. A fixed-blocksize stream numbers its frames, a variable one their first samples;
// in a fixed one every frame but the last has the first one's size.
bool IndexFrames(FileReader& file, uint64_t at, const StreamInfo& si, std::vector<FlacSource::Frame>& out,
                 bool& ended, std::string& error)
{
    FrameHeader h;
    if (!HeaderAt(file, at, si, h) || h.number != 0) {
        error = "no frame header where the metadata ends";
        return false;
    }
    const int fixedSize = h.blockSize;
    int64_t sample = 0;
    const bool known = si.total > 0;
    for (;;) {
        out.push_back({at, sample, h.blockSize});
        sample += h.blockSize;
        if (known && sample >= si.total)
            break;
        const bool fixedBefore = !h.variable && h.blockSize == fixedSize;
        const uint64_t next = h.variable ? static_cast<uint64_t>(sample) : out.size();
        const uint64_t most = MaxFrameBytes(si, h.blockSize);
        const uint64_t from = at + std::max<uint64_t>(si.minFrame, 1);
        const uint64_t found = FindFrame(file, from, at + most + 1, si, h.variable, next, h);
        FrameHeader further;
        if (found == UINT64_MAX &&
            FindFrame(file, from, from + MAX_GAP_BYTES, si, h.variable, next, further, true) == UINT64_MAX) {
            ended = true;
            return true;
        }
        if (found == UINT64_MAX) {
            error = "no frame found after sample " + std::to_string(sample) +
                    (known ? " of " + std::to_string(si.total) : "");
            return false;
        }
        if (!h.variable && !fixedBefore) {
            error = "frame " + std::to_string(out.size() - 1) + " differs in size from the stream's blocks";
            return false;
        }
        at = found;
    }
    if (sample != si.total) {
        error =
            "the frames hold " + std::to_string(sample) + " samples, STREAMINFO declares " + std::to_string(si.total);
        return false;
    }
    return true;
}

}  // namespace

FlacSource::~FlacSource()
{
    if (decoder_ != nullptr)
        FLAC__stream_decoder_delete(decoder_);
}

bool FlacSource::Open(const std::string& path, std::string& error, uint64_t searchFrom)
{
    if (!file_.Open(path)) {
        error = "cannot be opened";
        return false;
    }
    const uint64_t start = SkipId3v2(file_);
    StreamInfo si;
    uint64_t firstFrame = 0;
    if (file_.Size() - start < 4 || std::memcmp(file_.Bytes(start, 4), "fLaC", 4) != 0) {
        error = "not a native FLAC stream";
        return false;
    }
    if (!ReadStreamInfo(file_, start, si, firstFrame)) {
        error = "no STREAMINFO";
        return false;
    }
    // What libsndfile reads of FLAC, and the two layouts the engine takes.
    if (si.channels > 2 || si.rate < 1 || (si.bits != 8 && si.bits != 16 && si.bits != 24)) {
        error = std::to_string(si.channels) + " channels of " + std::to_string(si.bits) + "-bit samples at " +
                std::to_string(si.rate) + " Hz: left to libsndfile";
        return false;
    }
    si_ = si;
    firstFrame_ = firstFrame;
    format_.sampleRate = si.rate;
    format_.channels = si.channels;
    format_.bitsPerSample = 16;
    if (!StartDecoder(start, error))
        return false;
    bool ended = false;
    if (!(file_.Size() >= searchFrom && Placed(firstFrame)) && !IndexFrames(file_, firstFrame, si, frames_, ended, error))
        return false;
    // A stream that ends early may end inside its last frame. The last frame's bytes reach no
    // further than such a frame can: after a damaged one libFLAC would search what follows
    // (zeros, garbage) for the next.
    std::string cut;
    if (!searched_) {
        const Frame& last = frames_.back();
        lastEnd_ = std::min(file_.Size(), last.offset + MaxFrameBytes(si, last.blockSize));
    }
    if (ended && !Decode(frames_.back(), lastEnd_, cut)) {
        lastEnd_ = frames_.back().offset;
        frames_.pop_back();
    }
    holding_ = false;
    if (!searched_ && frames_.empty()) {
        error = "no frame decodes";
        return false;
    }
    const Frame& last = searched_ ? last_ : frames_.back();
    const int64_t held = last.first + last.blockSize;
    const int sub = si.bits == 8 ? SF_FORMAT_PCM_S8 : si.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24;
    format_.frames = held;
    format_.declaredFrames = si.total > 0 ? si.total : held;
    format_.decodedTo16Bit = true;
    format_.stored = SndfileSource::StoredName(SF_FORMAT_FLAC | sub);
    if (si.total == 0)
        notes_.push_back("STREAMINFO declares no length: measured the " + std::to_string(held) +
                         " samples its frames hold");
    else
        NoteLength(si.total, held);
    return true;
}

// The decoder reads the metadata once (frames may take their rate and sample size from it),
// and from then on one frame at a time.
bool FlacSource::StartDecoder(uint64_t start, std::string& error)
{
    decoder_ = FLAC__stream_decoder_new();
    if (decoder_ == nullptr ||
        FLAC__stream_decoder_init_stream(decoder_, &OnRead, nullptr, nullptr, nullptr, nullptr, &OnWrite, nullptr,
                                         &OnError, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        error = "libFLAC's decoder cannot be started";
        return false;
    }
    readAt_ = start;
    readEnd_ = firstFrame_;
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_) ||
        FLAC__stream_decoder_get_state(decoder_) != FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC) {
        error = "libFLAC cannot read its metadata";
        return false;
    }
    return true;
}

FLAC__StreamDecoderReadStatus FlacSource::OnRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                 void* self)
{
    FlacSource& s = *static_cast<FlacSource*>(self);
    *bytes = std::min<uint64_t>(*bytes, s.readEnd_ - s.readAt_);
    const uint8_t* b = *bytes == 0 ? nullptr : s.file_.Bytes(s.readAt_, *bytes);
    if (b == nullptr)
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    std::memcpy(buffer, b, *bytes);
    s.readAt_ += *bytes;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus FlacSource::OnWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* self)
{
    FlacSource& s = *static_cast<FlacSource*>(self);
    const FLAC__FrameHeader& h = frame->header;
    const int channels = s.format_.channels;
    if (static_cast<int>(h.channels) != channels || !s.holding_ || static_cast<int>(h.blocksize) != s.held_.blockSize) {
        s.decodeError_ = "a frame other than the one indexed";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Kept as decoded: only the frames a read asks for are converted.
    s.bits_ = static_cast<int>(h.bits_per_sample);
    s.samples_.resize(static_cast<size_t>(h.blocksize) * static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c)
        std::memcpy(s.samples_.data() + static_cast<size_t>(c) * h.blocksize, buffer[c], h.blocksize * sizeof(int32_t));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacSource::OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self)
{
    FlacSource& s = *static_cast<FlacSource*>(self);
    if (s.decodeError_.empty())
        s.decodeError_ = FLAC__StreamDecoderErrorStatusString[status];
}

// Decodes the frame from its own bytes alone: a frame that needs more is damaged, as is one the
// decoder finds fault with.
bool FlacSource::Decode(const Frame& frame, uint64_t end, std::string& error)
{
    readAt_ = frame.offset;
    readEnd_ = end;
    held_ = frame;
    holding_ = true;
    samples_.clear();
    decodeError_.clear();
    const bool decoded = FLAC__stream_decoder_flush(decoder_) && FLAC__stream_decoder_process_single(decoder_);
    if (!decoded || !decodeError_.empty() || samples_.empty()) {
        holding_ = false;
        error = "damaged: the FLAC frame at sample " + std::to_string(frame.first) + " does not decode (" +
                (decodeError_.empty() ? "its bytes end early" : decodeError_) + ")";
        return false;
    }
    framesDecoded_ += frame.blockSize;
    return true;
}

// Frames of the decoded FLAC frame as the filter's interleaved little-endian 16-bit samples.
void FlacSource::PutFrames(size_t from, size_t count, uint8_t* out) const
{
    // Locals: stores through a byte pointer might otherwise alias the members.
    const size_t channels = static_cast<size_t>(format_.channels);
    // Channels lie one after the other: with 4096 samples per channel in stereo, the right sample
    // of frame 10 is at 4096 + 10.
    const size_t plane = samples_.size() / channels;
    const int32_t* in = samples_.data();
    const int bits = bits_;
    for (size_t i = from; i < from + count; ++i)
        for (size_t c = 0; c < channels; ++c, out += 2) {
            const int16_t s = IntegerTo16Bit(in[c * plane + i], bits);
            std::memcpy(out, &s, 2);
        }
}

int64_t FlacSource::ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error)
{
    if (frame < 0) {
        error = "no frame " + std::to_string(frame);
        return -1;
    }
    const int64_t end = std::min(format_.frames, frame + std::max<int64_t>(maxFrames, 0));
    const size_t frameBytes = static_cast<size_t>(FrameBytes());
    int64_t at = frame;
    while (at < end) {
        if (!holding_ || at < held_.first || at >= held_.first + held_.blockSize) {
            Frame f{};
            uint64_t fEnd = 0;
            if (!Locate(at, f, fEnd, error) || !Decode(f, fEnd, error))
                return -1;
        }
        const Frame& held = held_;
        const int64_t n = std::min(end, held.first + held.blockSize) - at;
        PutFrames(static_cast<size_t>(at - held.first), static_cast<size_t>(n), out);
        out += static_cast<size_t>(n) * frameBytes;
        at += n;
    }
    position_ = std::max(at, frame);
    return at - frame;
}

int64_t FlacSource::Read(uint8_t* out, int64_t maxFrames, std::string& error)
{
    return ReadAt(position_, out, maxFrames, error);
}

bool FlacSource::Complete(std::string& error) { return ReachedTheEnd(position_, error); }

// Whether the stream's first and last frames are where STREAMINFO puts them, in fixed-size
// blocks: its frames are then searched for, not indexed.
bool FlacSource::Placed(uint64_t firstFrame)
{
    FrameHeader h;
    if (si_.total <= 0 || !HeaderAt(file_, firstFrame, si_, h) || h.variable || h.number != 0 ||
        h.blockSize < 16)
        return false;
    const int block = h.blockSize;
    const uint64_t lastNumber = static_cast<uint64_t>((si_.total - 1) / block);
    const int lastSize = static_cast<int>(si_.total - static_cast<int64_t>(lastNumber) * block);
    const uint64_t size = file_.Size(), most = MaxFrameBytes(si_, block);
    const uint64_t from = std::max(firstFrame, size - std::min(size, most + 1));
    uint64_t at = FindFrame(file_, from, size, si_, false, lastNumber, h);
    if (at == UINT64_MAX || h.blockSize != lastSize)
        return false;
    blockSize_ = block;
    last_ = Frame{static_cast<size_t>(at), static_cast<int64_t>(lastNumber) * block, lastSize};
    lastEnd_ = std::min(size, at + MaxFrameBytes(si_, lastSize));
    // The last frame decodes whole: the file was not cut.
    std::string error;
    if (!Decode(last_, lastEnd_, error))
        return false;
    framesDecoded_ = 0;  // a check, not a read
    searched_ = true;
    return true;
}

// The frame that holds `sample`, and where its bytes end.
bool FlacSource::Locate(int64_t sample, Frame& frame, uint64_t& end, std::string& error)
{
    if (searched_ && Search(sample, frame, end))
        return true;
    if (searched_) {
        // The headers' numbers do not lead to it: every frame indexed from here on, as a file
        // below the size for searches is.
        searched_ = false;
        bool ended = false;
        if (!IndexFrames(file_, firstFrame_, si_, frames_, ended, error))
            return false;
        lastEnd_ = std::min(file_.Size(), frames_.back().offset + MaxFrameBytes(si_, frames_.back().blockSize));
        if (ended || frames_.back().first + frames_.back().blockSize != format_.frames) {
            error = "damaged: its frames do not hold the samples its first and last frame say";
            return false;
        }
        notes_.push_back("the FLAC frame at sample " + std::to_string(sample) +
                         " is not where the frame headers' numbers lead: indexed frame by frame");
    }
    const auto next =
        std::upper_bound(frames_.begin(), frames_.end(), sample, [](int64_t s, const Frame& f) { return s < f.first; });
    if (next == frames_.begin()) {
        error = "no frame holds sample " + std::to_string(sample);
        return false;
    }
    frame = *(next - 1);
    end = next != frames_.end() ? next->offset : lastEnd_;
    return true;
}

// Frame n = sample / block size found between two known frames by the numbers in the headers
// met: a guess in proportion to the bytes between them, then the first header from there on
// narrows the range. Found, it must have the stream's block size and the next frame's header
// must follow where a frame can end.
bool FlacSource::Search(int64_t sample, Frame& frame, uint64_t& end)
{
    const uint64_t n = static_cast<uint64_t>(sample / blockSize_), lastNumber = static_cast<uint64_t>(last_.first / blockSize_);
    if (n >= lastNumber) {
        frame = last_;
        end = lastEnd_;
        return n == lastNumber;
    }
    struct Known {
        uint64_t offset, number;
    };
    Known lo{firstFrame_, 0}, hi{last_.offset, lastNumber};
    if (holding_ && held_.first <= sample && held_.first % blockSize_ == 0)
        lo = Known{held_.offset, static_cast<uint64_t>(held_.first / blockSize_)};
    FrameHeader h;
    for (int probe = 0; probe < 64 && lo.number < n; ++probe) {
        const uint64_t span = hi.offset - lo.offset, frames = hi.number - lo.number;
        uint64_t guess = lo.offset + 1;
        if (n - lo.number > 2) {
            const uint64_t part = static_cast<uint64_t>(static_cast<unsigned __int128>(span) * (n - lo.number) / frames);
            guess = lo.offset + std::max<uint64_t>(part - std::min(part, span / frames / 2), 1);
        }
        uint64_t at = FindFrame(file_, guess, hi.offset, si_, false, lo.number + 1, h, true);
        if (at == UINT64_MAX && guess > lo.offset + 1)
            at = FindFrame(file_, lo.offset + 1, hi.offset, si_, false, lo.number + 1, h, true);
        if (at == UINT64_MAX || h.number >= hi.number)
            return false;
        if (h.number <= n)
            lo = Known{at, h.number};
        else
            hi = Known{at, h.number};
    }
    if (lo.number != n || !HeaderAt(file_, lo.offset, si_, h) || h.blockSize != blockSize_)
        return false;
    const uint64_t next = FindFrame(file_, lo.offset + std::max<uint64_t>(si_.minFrame, 1),
                                    lo.offset + MaxFrameBytes(si_, blockSize_) + 1, si_, false, n + 1, h);
    if (next == UINT64_MAX)
        return false;
    frame = Frame{static_cast<size_t>(lo.offset), static_cast<int64_t>(n) * blockSize_, blockSize_};
    end = next;
    return true;
}
