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

class FlacSource : public AudioSource {
public:
    FlacSource() = default;
    ~FlacSource() override;
    FlacSource(const FlacSource&) = delete;
    FlacSource& operator=(const FlacSource&) = delete;

    // Opens and indexes the file. False with the reason for anything the index cannot account for
    // to the sample (not FLAC, no known length, frames missing or damaged, ...): libsndfile's.
    bool Open(const std::string& path, std::string& error);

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
    const std::vector<Frame>& Frames() const { return frames_; }

private:
    bool StartDecoder(uint64_t start, std::string& error);
    bool Decode(size_t index, std::string& error);
    void PutFrames(size_t from, size_t count, uint8_t* out) const;

    static FLAC__StreamDecoderReadStatus OnRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                void* self);
    static FLAC__StreamDecoderWriteStatus OnWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* self);
    static void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self);

    FileReader file_;
    std::vector<Frame> frames_;
    FLAC__StreamDecoder* decoder_ = nullptr;
    uint64_t readAt_ = 0, readEnd_ = 0;  // the bytes the decoder is given
    size_t held_ = SIZE_MAX;           // the frame whose samples samples_ holds
    std::vector<int32_t> samples_;     // its samples as decoded, channel after channel
    int bits_ = 0;                     // and their size
    std::string decodeError_;          // what libFLAC reported of the frame being decoded
    int64_t position_ = 0;             // the frame the next Read starts at
    int64_t framesDecoded_ = 0;
};
