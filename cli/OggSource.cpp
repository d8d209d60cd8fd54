#include "OggSource.h"

#include "FfmpegSource.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

// The most bytes a header packet takes (a comment header holding cover art, ...).
constexpr size_t MAX_HEADER_BYTES = 16 << 20;
// Beyond this many bytes between the pages that bound it, a search halves or interpolates; within
// them it reads page after page.
constexpr uint64_t PAGE_BY_PAGE = 24 << 10;
// Reads of a page or two here and there, a page's header before its body: windows no larger
// than a read asks for.
constexpr size_t MOST_WINDOW = 0;
// A search aims this many pages before where the position it looks for lies by interpolation:
// the first page beginning after that is then most often the one before the run's first, or
// that one, and the pages between are walked by their headers.
constexpr double AIM_EARLY_PAGES = 1;

uint32_t Le16(const uint8_t* b) { return b[0] | uint32_t(b[1]) << 8; }
uint32_t Le32(const uint8_t* b) { return b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

// An Opus packet's frames at 48 kHz by its table-of-contents byte; -1 where it is malformed.
int64_t OpusPacketFrames(const std::vector<uint8_t>& p)
{
    if (p.empty())
        return -1;
    const int config = p[0] >> 3;
    static const int silk[4] = {480, 960, 1920, 2880}, hybrid[2] = {480, 960}, celt[4] = {120, 240, 480, 960};
    const int frame = config < 12 ? silk[config & 3] : config < 16 ? hybrid[config & 1] : celt[config & 3];
    int count = 1;
    switch (p[0] & 3) {
    case 0:
        break;
    case 1:
    case 2:
        count = 2;
        break;
    default:
        if (p.size() < 2)
            return -1;
        count = p[1] & 0x3F;
        break;
    }
    const int64_t frames = int64_t{frame} * count;
    return count > 0 && frames <= 5760 ? frames : -1;  // at most 120 ms
}

// FFmpeg's Vorbis extradata: the three headers, Xiph-laced.
std::vector<uint8_t> XiphLaced(const std::vector<std::vector<uint8_t>>& headers)
{
    std::vector<uint8_t> out{static_cast<uint8_t>(headers.size() - 1)};
    for (size_t i = 0; i + 1 < headers.size(); ++i) {
        size_t n = headers[i].size();
        for (; n >= 255; n -= 255)
            out.push_back(255);
        out.push_back(static_cast<uint8_t>(n));
    }
    for (const std::vector<uint8_t>& h : headers)
        out.insert(out.end(), h.begin(), h.end());
    return out;
}

}  // namespace

OggSource::~OggSource()
{
    av_vorbis_parse_free(&vorbis_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
}

bool OggSource::Open(const std::string& path, std::string& why)
{
    why.clear();
    if (OpenPages(path, why))
        return true;
    if (!why.empty())
        why = std::string(OGG_PAGES_DO_NOT_ADD_UP) + " (" + why + ")";
    return false;
}

bool OggSource::OpenPages(const std::string& path, std::string& why)
{
    OggPage first;
    KeepFfmpegsLogQuiet();
    file_.CapWindow(MOST_WINDOW);
    if (!file_.Open(path) || !ReadOggPage(file_, 0, first) || first.flags != OggPage::FIRST || first.segments == 0)
        return false;
    serial_ = first.serial;
    std::vector<std::vector<uint8_t>> headers;
    if (!ReadHeaders(headers, why) || !OpenDecoder(headers, why))
        return false;
    if (!ReadOggPage(file_, dataStart_, firstAudio_) || firstAudio_.serial != serial_ ||
        (firstAudio_.flags & OggPage::CONTINUED) || firstAudio_.granule < 0) {
        why = "its first audio page is not one to seek from";
        return false;
    }
    if (!LastOggPage(file_, last_)) {
        why = "its last bytes are no page";
        return false;
    }
    if (last_.serial != serial_ || !(last_.flags & OggPage::LAST)) {
        why = last_.serial != serial_ ? "it holds more than one stream" : "its last page does not end the stream";
        return false;
    }
    if (last_.granule < firstAudio_.granule || last_.granule - offset_ <= 0) {
        why = "its last page's position lies before its first";
        return false;
    }
    format_.frames = last_.granule - offset_;
    format_.declaredFrames = last_.granule;  // as FFmpeg's demuxer declares it, the pre-skip counted in
    return true;
}

// The identification header, then the comment and (Vorbis) setup headers, which end on a page of
// their own: the audio begins on a fresh page.
bool OggSource::ReadHeaders(std::vector<std::vector<uint8_t>>& headers, std::string& why)
{
    std::vector<uint8_t> packet;
    size_t wanted = 1;
    uint64_t at = 0;
    for (uint32_t sequence = 0; headers.size() < wanted; ++sequence) {
        OggPage page;
        if (!ReadOggPage(file_, at, page))
            return false;
        if (page.serial != serial_ || page.sequence != sequence || page.granule != 0 ||
            ((page.flags & OggPage::CONTINUED) != 0) != !packet.empty()) {
            if (!headers.empty())
                why = page.serial != serial_ ? "it holds more than one stream" : "its header pages do not follow on";
            return false;
        }
        const size_t bodyBytes = page.bytes - static_cast<size_t>(page.Body() - page.at);
        const uint8_t* body = bodyBytes > 0 ? file_.Bytes(page.Body(), bodyBytes) : nullptr;
        if (body == nullptr && bodyBytes > 0)
            return false;
        size_t off = 0;
        for (int i = 0; i < page.segments; ++i) {
            if (headers.size() == wanted) {
                why = "its audio does not begin on a page of its own";
                return false;
            }
            packet.insert(packet.end(), body + off, body + off + page.lacing[i]);
            off += page.lacing[i];
            if (packet.size() > MAX_HEADER_BYTES)
                return false;
            if (page.lacing[i] == 255)
                continue;
            if (headers.empty()) {
                const bool vorbis = packet.size() >= 30 && std::memcmp(packet.data(), "\x01vorbis", 7) == 0;
                opus_ = packet.size() >= 19 && std::memcmp(packet.data(), "OpusHead", 8) == 0;
                if (!vorbis && !opus_)
                    return false;  // another codec's stream in Ogg
                wanted = opus_ ? 2 : 3;
            }
            headers.push_back(std::move(packet));
            packet.clear();
        }
        at = page.End();
    }
    if (!packet.empty()) {
        why = "its audio does not begin on a page of its own";
        return false;
    }
    dataStart_ = at;
    sequence_ = 0;
    return true;
}

bool OggSource::OpenDecoder(const std::vector<std::vector<uint8_t>>& headers, std::string&)
{
    const std::vector<uint8_t>& id = headers[0];
    int channels = 0, rate = 0;
    std::vector<uint8_t> extra;
    if (opus_) {
        if ((id[8] & 0xF0) != 0)
            return false;  // a version this reader does not know
        channels = id[9];
        rate = 48000;
        offset_ = Le16(id.data() + 10);
        margin_ = int64_t{rate} * OPUS_PRE_ROLL_MS / 1000;
        extra = id;
    } else {
        channels = id[11];
        rate = static_cast<int>(std::min<uint32_t>(Le32(id.data() + 12), INT32_MAX));
        longBlock_ = 1 << (id[28] >> 4);
        const int shortBlock = 1 << (id[28] & 15);
        if (shortBlock > longBlock_ || longBlock_ > 8192 || shortBlock < 64)
            return false;
        margin_ = longBlock_ / 2;  // a packet's most frames: the run's first gives none
        extra = XiphLaced(headers);
    }
    const AVCodec* decoder = avcodec_find_decoder(opus_ ? AV_CODEC_ID_OPUS : AV_CODEC_ID_VORBIS);
    if (decoder == nullptr || channels < 1 || channels > 2 || rate < 1)
        return false;
    codec_ = avcodec_alloc_context3(decoder);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (codec_ == nullptr || packet_ == nullptr || frame_ == nullptr)
        throw std::bad_alloc();
    codec_->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (codec_->extradata == nullptr)
        throw std::bad_alloc();
    std::memcpy(codec_->extradata, extra.data(), extra.size());
    codec_->extradata_size = static_cast<int>(extra.size());
    codec_->sample_rate = rate;
    av_channel_layout_default(&codec_->ch_layout, channels);
    // Opus's pre-skip is dropped here, by position, not by the decoder after its every opening.
    codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (avcodec_open2(codec_, decoder, nullptr) < 0 || codec_->ch_layout.nb_channels != channels)
        return false;
    if (!opus_ && (vorbis_ = av_vorbis_parse_init(codec_->extradata, codec_->extradata_size)) == nullptr)
        return false;
    format_.sampleRate = codec_->sample_rate;
    format_.channels = channels;
    format_.bitsPerSample = 16;
    format_.decodedTo16Bit = true;
    format_.stored = std::string("Ogg, ") + (decoder->long_name ? decoder->long_name : decoder->name);
    std::string unmeasurable;
    return MeasurableLayout(unmeasurable);
}

bool OggSource::Fail(const std::string& why)
{
    failed_ = true;
    why_ = std::string(OGG_PAGES_DO_NOT_ADD_UP) + " (" + why + ")";
    return false;
}

// The last page at or after the hint on which a packet ends before `granule`: found by
// interpolating over the bytes between two such pages, halving where that gains little, and
// page by page once they are close. Only the pages' headers are read: a header of the stream's
// serial number is not found by chance, and the walk checks the pages it takes packets from.
bool OggSource::FindPageBefore(int64_t granule, OggPage& found)
{
    OggPage lo = hinted_ && hint_.granule < granule ? hint_ : firstAudio_;
    uint64_t hiAt = last_.at;
    int64_t hiGranule = last_.granule;
    double pageBytes = lo.bytes;  // the last page found's: what to aim early by
    int missed = 0;               // interpolations in a row that kept most of the span
    for (int step = 0; step < 64 && hiAt > lo.End() && hiAt - lo.End() > PAGE_BY_PAGE; ++step) {
        const uint64_t span = hiAt - lo.End();
        uint64_t guess = lo.End() + span / 2;
        if (missed < 2 && hiGranule > lo.granule) {
            const double share = double(granule - lo.granule) / double(hiGranule - lo.granule);
            guess = lo.End() +
                    static_cast<uint64_t>(std::clamp(share * double(span) - AIM_EARLY_PAGES * pageBytes, 0.0, double(span - 1)));
        }
        OggPage page;
        bool anchored = FindOggPage(file_, guess, hiAt, page, false);
        while (anchored && page.granule == -1 && page.serial == serial_)
            anchored = page.End() < hiAt && ReadOggHeader(file_, page.End(), page);
        if (!anchored || page.at >= hiAt) {
            hiAt = guess;
            missed = missed < 2 ? missed + 1 : 0;
            continue;
        }
        pageBytes = page.bytes;
        if (page.serial != serial_)
            return Fail("another stream's page among its own");
        if (page.granule < lo.granule || page.granule > hiGranule)
            return Fail("a page's position out of order");
        const uint64_t before = span;
        if (page.granule < granule)
            lo = page;
        else {
            hiAt = page.at;
            hiGranule = page.granule;
        }
        // Two steps in a row that kept most of the span: the next one halves it.
        const bool kept = (hiAt > lo.End() ? hiAt - lo.End() : 0) > before / 2;
        missed = kept && missed < 2 ? missed + 1 : 0;
    }
    // Page by page from the last one known to lie before, by their headers alone: the walk reads
    // whole only the pages it decodes from.
    OggPage page;
    for (uint64_t at = lo.End(); at < file_.Size(); at = page.End()) {
        if (!ReadOggHeader(file_, at, page))
            break;
        if (page.serial != serial_)
            return Fail("another stream's page among its own");
        if (page.granule == -1)
            continue;  // no packet ends on it: the next
        if (page.granule < lo.granule)
            return Fail("a page's position out of order");
        if (page.granule >= granule)
            break;
        lo = page;
    }
    found = lo;
    return true;
}

bool OggSource::Seek(int64_t frame)
{
    target_ = frame + offset_;
    const int64_t want = target_ - margin_;
    avcodec_flush_buffers(codec_);
    if (vorbis_ != nullptr)
        av_vorbis_parse_reset(vorbis_);
    pending_.clear();
    ready_.clear();
    partial_ = Packet{};
    inPacket_ = ended_ = started_ = parsed_ = afterHint_ = false;
    lag_ = 0;
    firstDecoded_ = firstPage_ = true;
    keepFrom_ = pendingStart_ = frame;
    // Before the first audio page's position: from the stream's first packet, at position 0.
    fromStart_ = want <= firstAudio_.granule;
    if (fromStart_) {
        next_ = dataStart_;
        anchor_ = 0;
        return true;
    }
    OggPage before;
    if (!FindPageBefore(want, before))
        return false;
    hint_ = before;
    hinted_ = true;
    // From the page after: its packets begin where that one's position says, and most often one
    // of them is early enough to begin the run. Else the run begins on that page itself.
    return WalkFrom(true);
}

// Starts the walk on the page after the hint, from its position, or on the hint, its position
// counted back from its own packets'.
bool OggSource::WalkFrom(bool after)
{
    afterHint_ = after;
    next_ = after ? hint_.End() : hint_.at;
    anchor_ = after ? hint_.granule : -1;
    ready_.clear();
    partial_ = Packet{};
    inPacket_ = parsed_ = false;
    firstPage_ = true;
    if (vorbis_ != nullptr)
        av_vorbis_parse_reset(vorbis_);
    return true;
}

// -1 where the packet's frames cannot be known yet (Vorbis's depend on the packet before), -2
// where it is malformed.
int64_t OggSource::DurationOf(const Packet& p)
{
    if (!p.whole)
        return -1;
    if (opus_) {
        const int64_t frames = OpusPacketFrames(p.data);
        return frames > 0 ? frames : -2;
    }
    if (p.data.empty())
        return -2;
    const int frames = av_vorbis_parse_frame(vorbis_, p.data.data(), static_cast<int>(p.data.size()));
    if (frames < 0)
        return -2;
    const bool known = parsed_;
    parsed_ = true;
    // The stream's first packet decodes to nothing; after any other first, the length holds.
    return known ? frames : fromStart_ ? 0 : -1;
}

// Reads the walk's next page: its packets, each placed by the page's position, counted on from
// the page before (which must then agree) or back from this one where the lengths before are
// not known; then decodes what is placed.
bool OggSource::WalkPage()
{
    OggPage page;
    if (!ReadOggPage(file_, next_, page))
        return Fail("a page that does not read at byte " + std::to_string(next_));
    if (page.serial != serial_)
        return Fail("another stream's page among its own");
    if (!firstPage_ && page.sequence != sequence_ + 1)
        return Fail("a page missing before byte " + std::to_string(page.at));
    const bool continued = (page.flags & OggPage::CONTINUED) != 0;
    if (!firstPage_ && continued != inPacket_)
        return Fail("a packet cut across pages");
    if ((page.flags & OggPage::LAST) && page.at != last_.at)
        return Fail("a stream that ends before its last page");
    if (!continued || firstPage_) {
        partial_ = Packet{};
        partial_.whole = !continued;
    }
    const uint32_t bodyBytes = page.bytes - static_cast<uint32_t>(page.Body() - page.at);
    const uint8_t* body = bodyBytes > 0 ? file_.Bytes(page.Body(), bodyBytes) : nullptr;
    std::vector<Packet> ended;
    size_t off = 0;
    for (int i = 0; i < page.segments; ++i) {
        if (partial_.whole)
            partial_.data.insert(partial_.data.end(), body + off, body + off + page.lacing[i]);
        off += page.lacing[i];
        if (partial_.data.size() > FileReader::MAX_SPAN)
            return Fail("a packet larger than any of its kind");
        if (page.lacing[i] == 255)
            continue;
        partial_.duration = DurationOf(partial_);
        if (partial_.duration == -2)
            return Fail("a malformed packet");
        ended.push_back(std::move(partial_));
        partial_ = Packet{};
        partial_.whole = true;
    }
    if (page.segments > 0)
        inPacket_ = page.lacing[page.segments - 1] == 255;
    const bool last = (page.flags & OggPage::LAST) != 0;
    if (ended.empty() != (page.granule == -1))
        return Fail("a position where no packet ends, or none where one does");
    if (!ended.empty()) {
        const bool forward = anchor_ >= 0 && std::all_of(ended.begin(), ended.end(),
                                                         [](const Packet& p) { return p.duration >= 0; });
        if (forward) {
            int64_t e = anchor_;
            for (Packet& p : ended)
                p.end = e += p.duration;
            // The last page may end the stream short of its last packet's length, no other.
            if (last ? page.granule > e || page.granule < anchor_ : page.granule != e)
                return Fail("a page's position is not its packets' length");
        } else {
            if (last && afterHint_ && firstPage_)
                return WalkFrom(false);  // the lengths are known from the page before on
            if (last)
                return Fail("a last page whose packets' lengths are not known");
            int64_t e = page.granule;
            for (size_t j = ended.size(); j-- > 0;) {
                ended[j].end = e;
                if (ended[j].duration < 0)
                    break;
                e -= ended[j].duration;
            }
        }
        anchor_ = page.granule;
        for (Packet& p : ended)
            if (p.whole && p.end >= 0)
                ready_.push_back(std::move(p));
    }
    ended_ = last;
    sequence_ = page.sequence;
    firstPage_ = false;
    next_ = page.End();
    return true;
}

// Whether the run may begin with the packet: Vorbis's first gives nothing, the next from where
// it ends; Opus's is the pre-roll's first.
bool OggSource::MayStartAt(const Packet& p) const
{
    return opus_ ? p.end - p.duration <= target_ - margin_ : p.end <= target_;
}

bool OggSource::DecodeReady()
{
    while (!ready_.empty() && (!started_ || PendingEnd() < need_)) {
        if (!started_ && !fromStart_) {
            if (!MayStartAt(ready_[0]))
                return afterHint_ ? WalkFrom(false) : Fail("no packet before the frame asked for");
            // The last packet that may begin the run: the next one's place is needed to know.
            if (ready_.size() < 2 && !ended_)
                return true;
            if (ready_.size() >= 2 && MayStartAt(ready_[1])) {
                ready_.pop_front();
                continue;
            }
        }
        started_ = true;
        const Packet p = std::move(ready_.front());
        ready_.pop_front();
        if (!Decode(&p))
            return false;
        if (ended_ && ready_.empty() && lag_ > 0)
            return Decode(nullptr);
    }
    return true;
}

// Decodes a placed packet (null: the run's end) into pending_, where its frames lie: as many as
// its length, none for the first of a Vorbis run. Opus's decoder holds back its resampler's
// delay (SILK's) from the first packet after a flush and gives it when drained, its frames
// following on from the first packet's start, as in a decode from the start.
bool OggSource::Decode(const Packet* p)
{
    const bool first = firstDecoded_;
    const int64_t expected = p == nullptr ? lag_ : !opus_ && first ? 0 : p->duration;
    firstDecoded_ = false;
    if (p != nullptr) {
        packet_->data = const_cast<uint8_t*>(p->data.data());
        packet_->size = static_cast<int>(p->data.size());
    }
    if (avcodec_send_packet(codec_, p != nullptr ? packet_ : nullptr) < 0)
        return Fail("a packet that does not decode");
    // Drained at the stream's end, as a decode from the start is: the end's trimming took the
    // last frames before the delay held back, which then follow.
    if (p == nullptr && PendingEnd() > format_.frames - lag_)
        pending_.resize(static_cast<size_t>(std::max<int64_t>(format_.frames - lag_ - pendingStart_, 0)) * format_.channels);
    const size_t held = pending_.size();
    int64_t got = 0;
    for (;;) {
        const int rc = avcodec_receive_frame(codec_, frame_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            break;
        if (rc < 0)
            return Fail("a packet that does not decode");
        got += frame_->nb_samples;
        const bool converted = got <= expected && Convert(frame_);
        av_frame_unref(frame_);
        if (!converted)
            return failed_ ? false : Fail("a packet that decodes to more than its length");
    }
    if (opus_ && first && p != nullptr)
        lag_ = expected - got;
    else if (got != expected)
        return Fail("a packet that decodes to " + std::to_string(got) + " frames, not " + std::to_string(expected));
    const int64_t at = p == nullptr ? pendingStart_ + static_cast<int64_t>(held) / format_.channels : p->end - p->duration - (first ? 0 : lag_) - offset_;
    if (held == 0)
        pendingStart_ = at;
    else if (at != pendingStart_ + static_cast<int64_t>(held) / format_.channels)
        return Fail("packets that do not follow on");
    // Only what is still to be asked for is kept, up to the stream's end.
    if (pendingStart_ < keepFrom_) {
        const int64_t drop = std::min(keepFrom_ - pendingStart_, static_cast<int64_t>(pending_.size()) / format_.channels);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop * format_.channels));
        pendingStart_ += drop;
    }
    if (PendingEnd() > format_.frames)
        pending_.resize(static_cast<size_t>(std::max<int64_t>(format_.frames - pendingStart_, 0) * format_.channels));
    return true;
}

// The frame as 16-bit PCM at pending_'s end, converted as FfmpegSource converts it: no
// resampling and no dither, so that a frame gives the same samples however it was reached.
bool OggSource::Convert(const AVFrame* frame)
{
    if (frame->ch_layout.nb_channels != format_.channels)
        return Fail("samples that do not convert to 16-bit PCM");
    const size_t start = pending_.size();
    pending_.resize(start + static_cast<size_t>(frame->nb_samples) * format_.channels);
    if (!converter_.ToPcm16(frame, format_.sampleRate, pending_.data() + start))
        return Fail("samples that do not convert to 16-bit PCM");
    framesDecoded_ += frame->nb_samples;
    return true;
}

int64_t OggSource::ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error)
{
    if (failed_) {
        error = why_;
        return -1;
    }
    if (frame < 0 || maxFrames <= 0 || frame >= format_.frames)
        return 0;
    const int64_t end = std::min(frame + maxFrames, format_.frames);
    if (!(started_ && pendingStart_ <= frame && PendingEnd() >= end)) {
        // A frame a little ahead is decoded on to, at less cost than a search and a pre-roll.
        const int64_t ahead = frame - PendingEnd();
        const bool goOn = started_ && frame >= pendingStart_ && ahead <= margin_ + format_.sampleRate / 10;
        if (!goOn && !Seek(frame)) {
            error = why_;
            return -1;
        }
        keepFrom_ = frame;
        need_ = end;
        // Packets placed and not decoded yet first, then the pages after them.
        while (DecodeReady() && !(started_ && PendingEnd() >= end)) {
            if (ended_) {
                Fail("its pages end before frame " + std::to_string(end) + " of " + std::to_string(format_.frames));
                break;
            }
            if (!WalkPage())
                break;
        }
        if (failed_) {
            error = why_;
            return -1;
        }
    }
    keepFrom_ = frame;
    const size_t skip = static_cast<size_t>(frame - pendingStart_) * format_.channels;
    std::memcpy(out, pending_.data() + skip, static_cast<size_t>(end - frame) * format_.channels * sizeof(int16_t));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(skip));
    pendingStart_ = frame;
    return end - frame;
}

int64_t OggSource::Read(uint8_t* out, int64_t maxFrames, std::string& error)
{
    const int64_t got = ReadAt(position_, out, maxFrames, error);
    if (got > 0)
        position_ += got;
    return got;
}

bool OggSource::Complete(std::string& error)
{
    if (failed_) {
        error = why_;
        return false;
    }
    NoteLength(format_.declaredFrames, format_.frames);
    return true;
}
