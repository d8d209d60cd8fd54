// An Ogg file of one Vorbis or Opus stream, read at any frame without reading the rest: the
// page before each asked-for frame is found by its granule position (interpolated, then halved,
// over the file's bytes), and the packets from there are handed to FFmpeg's decoder. Every
// page's position must agree with the packets' own lengths; where one does not, the reader
// stops with OGG_PAGES_DO_NOT_ADD_UP and the file is to be read from its start instead.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "AudioSource.h"
#include "FrameConverter.h"
#include "FileReader.h"
#include "OggPages.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVVorbisParseContext;

class OggSource : public AudioSource {
public:
    OggSource() = default;
    ~OggSource() override;
    OggSource(const OggSource&) = delete;
    OggSource& operator=(const OggSource&) = delete;

    // False with no reason where the file is not an Ogg stream of Vorbis or Opus in mono or
    // stereo (another reader's); with the reason where its pages cannot be trusted to seek by.
    bool Open(const std::string& path, std::string& why);

    bool SeeksExactly() const override { return true; }
    int64_t Read(uint8_t* out, int64_t maxFrames, std::string& error) override;
    int64_t ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error) override;
    bool Complete(std::string& error) override;
    int64_t FramesDecoded() const override { return framesDecoded_; }
    bool Changed() const override { return file_.Changed(); }
    bool IndexMisled() const override { return failed_; }

    // The frames decoded before each run reaches its first asked-for frame, for Opus.
    static constexpr int OPUS_PRE_ROLL_MS = 140;

private:
    struct Packet {
        std::vector<uint8_t> data;
        bool whole = false;     // begun within the walk: its bytes are all there
        int64_t duration = -1;  // frames it decodes to, where known
        int64_t end = -1;       // the granule position at its end, once its page is read
    };

    bool OpenPages(const std::string& path, std::string& why);
    bool ReadHeaders(std::vector<std::vector<uint8_t>>& headers, std::string& why);
    bool OpenDecoder(const std::vector<std::vector<uint8_t>>& headers, std::string& why);
    bool Seek(int64_t frame);
    bool WalkFrom(bool after);
    bool FindPageBefore(int64_t granule, OggPage& found);
    bool WalkPage();
    int64_t DurationOf(const Packet& p);
    bool MayStartAt(const Packet& p) const;
    bool DecodeReady();
    bool Decode(const Packet* p);
    bool Convert(const AVFrame* frame);
    bool Fail(const std::string& why);
    int64_t PendingEnd() const { return pendingStart_ + static_cast<int64_t>(pending_.size()) / format_.channels; }

    FileReader file_;
    bool opus_ = false;
    uint32_t serial_ = 0;
    int64_t offset_ = 0;       // granule position of frame 0 (Opus's pre-skip)
    int64_t margin_ = 0;       // frames a run starts before the frame asked for
    int32_t longBlock_ = 0;    // Vorbis's long block
    uint64_t dataStart_ = 0;   // the first audio page
    OggPage firstAudio_, last_;
    OggPage hint_;             // the page the last search found: the next begins there or later
    bool hinted_ = false;

    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    FrameConverter converter_;
    AVVorbisParseContext* vorbis_ = nullptr;

    // The walk through the pages of one run.
    uint64_t next_ = 0;          // the next page's offset
    uint32_t sequence_ = 0;
    bool firstPage_ = true;      // the walk's first page: a packet it continues began before
    bool fromStart_ = false;     // the walk began at the first audio page
    bool afterHint_ = false;     // or on the page after the hint
    bool parsed_ = false;        // Vorbis: a packet before was parsed, so durations hold
    bool inPacket_ = false;      // the last page ended inside a packet
    bool ended_ = false;         // the last page was read
    int64_t lag_ = 0;            // frames the decoder holds back until drained
    bool started_ = false;       // the decoder has had the run's first packet
    bool firstDecoded_ = false;  // Vorbis: the next packet decoded is the run's first
    int64_t anchor_ = -1;        // the last page's granule position, where known
    int64_t target_ = 0;         // granule position of the frame the run is for
    Packet partial_;
    std::deque<Packet> ready_;   // packets placed and not decoded

    std::vector<int16_t> pending_;  // decoded, not handed out
    int64_t pendingStart_ = 0;
    int64_t keepFrom_ = 0;        // what lies before is never asked for again
    int64_t need_ = 0;            // the frame after the last one asked for: decoded up to there
    int64_t framesDecoded_ = 0;
    int64_t position_ = 0;        // Read's
    bool failed_ = false;
    std::string why_;
};
