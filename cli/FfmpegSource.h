// An audio file decoded with FFmpeg's libraries to 16-bit PCM, as the platform's decoders hand
// it to the filter; plain 8/16-bit PCM is handed on as the file holds it. With exact seeks on,
// the file's packets are read once (an MP4's AAC or ALAC found by its own sample table, without
// the demuxer) and only the packets around each asked-for frame are decoded, each time after the
// pre-roll that codec needs for its output to equal a decode from the start.
#pragma once

#include <memory>

#include "AudioSource.h"
#include "FrameConverter.h"

struct AVFormatContext;
struct AVCodecParameters;
struct AVInputFormat;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVVorbisParseContext;

// FFmpeg's libraries print nothing: what they log is kept as the cause of a refusal.
void KeepFfmpegsLogQuiet();

class FfmpegSource : public AudioSource {
public:
    FfmpegSource();
    ~FfmpegSource() override;
    FfmpegSource(const FfmpegSource&) = delete;
    FfmpegSource& operator=(const FfmpegSource&) = delete;

    // Opens the file; with sparse, also reads its packets for ReadAt where the codec allows. A
    // sparse open or read fails where the stream's timestamps turn out not to place its frames
    // exactly: such a file is to be decoded in full.
    bool Open(const std::string& path, bool sparse, std::string& error);

    bool SeeksExactly() const override { return sparse_; }
    int64_t Read(uint8_t* out, int64_t maxFrames, std::string& error) override;
    int64_t ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error) override;
    // Notes a decoded length that differs from the declared one; fails only when nothing decoded.
    bool Complete(std::string& error) override;

    // Frames decoded so far, counted over every decoded packet (pre-roll included); 0 for PCM
    // handed on as stored.
    int64_t FramesDecoded() const override { return format_.decodedTo16Bit ? framesDecoded_ : 0; }
    bool Changed() const override;

    struct Packets;  // the stream's packets, read once for exact seeks

private:
    enum class Table { Opened, Damaged, Other };  // Other: not an MP4 its own tables are read by
    Table OpenSampleTable(const std::string& path, std::string& error);
    void Restart();
    bool OpenInput(const std::string& path, std::string& error);
    bool OpenDecoder(const AVCodecParameters* par, const AVInputFormat* container, std::string& error);
    int64_t LengthFromPackets();
    void Close();
    bool IndexPackets(std::string& error);
    bool IndexMp3Frames();
    enum class Listing { Listed, Unlisted, Spoilt };  // Spoilt: a packet was read that the table does not list
    Listing IndexFromSampleTable();
    int ReadPackets(AVVorbisParseContext* vorbis);
    bool FindEnds(std::string& error);
    bool Decode(AVPacket* packet, std::string& error);
    bool Append(const AVFrame* frame, std::string& error);
    bool Convert(const AVFrame* frame, int16_t* out, std::string& error);
    static int OnFileRead(void* self);
    void Got() { unread_ = 0; }
    std::string Stopped(int rc) const;
    void Place(const AVFrame* frame);
    int PreRoll(size_t packet) const;
    bool DecodeWindow(int64_t frame, int64_t frames, std::string& error);
    void HandOn(uint8_t* out, const int16_t* samples, size_t n) const;
    int64_t PendingEnd() const;  // the frame after the last one pending_ holds

    AVFormatContext* format_ctx_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    FrameConverter converter_;
    std::vector<int16_t> converted_;  // a frame whose channels differ from the stream's, converted
    int64_t readAt_ = 0;  // the demuxer's position in the file at its last read
    int64_t unread_ = 0;  // bytes it read since it last gave a packet
    bool gaveUp_ = false;  // too many: it was stopped
    bool watching_ = false;  // the file is open: its reads are counted
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    int timeBase_[2] = {1, 1};  // the stream's timestamps' unit, num/den
    bool sparse_ = false;
    bool ended_ = false;    // the sequential read reached the end of the file
    bool drained_ = false;  // the decoder was told the stream ended: flush before more
    int64_t position_ = 0;  // frames handed out by Read
    int64_t framesDecoded_ = 0;
    int64_t base_ = 0;  // timestamp (in frames) of frame 0 of a decode from the start
    bool baseKnown_ = false;
    bool fromStart_ = false;        // the decoder runs from packet 0: frames are counted
    int64_t counted_ = 0;           // frames out since then
    bool misplaced_ = false;        // timestamps found that do not place frames exactly
    std::vector<int16_t> pending_;  // decoded samples not handed out yet
    int64_t pendingStart_ = 0;      // the frame pending_ starts at
    std::unique_ptr<Packets> packets_;
};
