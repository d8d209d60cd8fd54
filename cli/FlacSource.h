// A native FLAC file read through libFLAC's stream decoder and an index of its frames found from
// their headers, read from the file: a block is read by decoding just the frames that hold it,
// where libsndfile's seek would search the stream by decoding frame after frame to find them.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstddef>
#include <string>
#include <vector>

#include "AudioSource.h"
#include "FileReader.h"

// What STREAMINFO says of the stream.
struct FlacStreamInfo {
    int rate = 0;
    int channels = 0;
    int bits = 0;
    int64_t total = 0;    // samples per channel; 0 where the encoder did not know
    size_t minFrame = 0;  // bytes of the smallest frame; 0 where not known
};

class FlacSource : public AudioSource {
public:
    FlacSource() = default;
    ~FlacSource() override;
    FlacSource(const FlacSource&) = delete;
    FlacSource& operator=(const FlacSource&) = delete;

    // Opens and indexes the file. False with the reason for anything the index cannot account for
    // to the sample (not FLAC, no known length, frames missing or damaged, ...): libsndfile's.
    // A file of searchFrom bytes or more, of fixed-size blocks, whose first and last frames agree
    // with STREAMINFO, is not indexed: each block's frame is searched for by the numbers in the
    // frame headers, and only the bytes near it read. Below it, the index reads less than the
    // searches for 500 blocks would.
    bool Open(const std::string& path, std::string& error, uint64_t searchFrom = SEARCH_FROM);
    static constexpr uint64_t SEARCH_FROM = 32 << 20;

    bool SeeksExactly() const override { return true; }
    int64_t Read(uint8_t* out, int64_t maxFrames, std::string& error) override;
    int64_t ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error) override;
    bool Complete(std::string& error) override;
    // The frames of every FLAC frame decoded, whole.
    int64_t FramesDecoded() const override { return framesDecoded_; }
    bool Changed() const override { return file_.Changed(); }

    struct Frame {
        size_t offset;  // of its header in the file
        int64_t first;  // its first sample
        int blockSize;  // its samples per channel
    };
    // Every frame, where the file was indexed; empty where its frames are searched for.
    const std::vector<Frame>& Frames() const { return frames_; }
    bool Searched() const { return searched_; }

private:
    bool StartDecoder(uint64_t start, std::string& error);
    bool Decode(const Frame& frame, uint64_t end, std::string& error);
    bool Locate(int64_t sample, Frame& frame, uint64_t& end, std::string& error);
    bool Search(int64_t sample, Frame& frame, uint64_t& end);
    bool Placed(uint64_t firstFrame);
    void PutFrames(size_t from, size_t count, uint8_t* out) const;

    static FLAC__StreamDecoderReadStatus OnRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                void* self);
    static FLAC__StreamDecoderWriteStatus OnWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* self);
    static void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self);

    FileReader file_;
    FlacStreamInfo si_;
    uint64_t firstFrame_ = 0;   // where the frames begin
    std::vector<Frame> frames_;
    bool searched_ = false;     // frames searched for, not indexed:
    int blockSize_ = 0;         // the stream's block size
    Frame last_{};              // and its last frame
    std::string searchFailed_;  // why a search fell back to the index
    FLAC__StreamDecoder* decoder_ = nullptr;
    uint64_t readAt_ = 0, readEnd_ = 0;  // the bytes the decoder is given
    uint64_t lastEnd_ = 0;               // where the last frame's bytes can end
    bool holding_ = false;             // samples_ holds a frame's samples:
    Frame held_{};                     // this one's
    std::vector<int32_t> samples_;     // its samples as decoded, channel after channel
    int bits_ = 0;                     // and their size
    std::string decodeError_;          // what libFLAC reported of the frame being decoded
    int64_t position_ = 0;             // the frame the next Read starts at
    int64_t framesDecoded_ = 0;
};
