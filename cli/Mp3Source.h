// An MP3 file whose frames the header scan found (or, at a constant bitrate, arithmetic placed), decoded with libmpg123 without FFmpeg's
// libraries, whose loading costs more than measuring the track. Its samples lie where FFmpeg's
// decode puts them: the encoder's delay and the decoder's 529 samples skipped, the padding
// dropped. Exact reads decode each block after the pre-roll Mp3PreRoll gives, from a fresh
// decoder at each jump; a decode from the start goes through the same decoder.
#pragma once

#include "AudioSource.h"
#include "Mp3Frames.h"

struct mpg123_handle_struct;

class Mp3Source : public AudioSource {
public:
    Mp3Source() = default;
    ~Mp3Source() override;
    Mp3Source(const Mp3Source&) = delete;
    Mp3Source& operator=(const Mp3Source&) = delete;

    // Whether a decode begun at any frame gives, after the pre-roll, the samples of a decode from
    // the start: in MPEG-1 stereo. libmpg123's mono and lower-rate decodes carry a rounding's worth
    // of state on from every earlier frame (a step in a rare sample); FFmpeg's decoder does not.
    static bool SettlesExactly(const Mp3Frames& scan) { return scan.samplesPerFrame == 1152 && scan.channels == 2; }

    // Takes the scanned file; with sparse, ReadAt may be used. False with the reason where the
    // decoder cannot be set up.
    bool Open(Mp3Frames scan, bool sparse, std::string& error);

    bool SeeksExactly() const override { return sparse_; }
    int64_t Read(uint8_t* out, int64_t maxFrames, std::string& error) override;
    int64_t ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error) override;
    bool Complete(std::string& error) override;
    int64_t FramesDecoded() const override { return framesDecoded_; }
    bool Changed() const override { return scan_.file != nullptr && scan_.file->Changed(); }
    // Whether a frame was not where the placement put it: the file is then scanned frame by frame.
    bool Misplaced() const { return misplaced_; }

private:
    bool Start(size_t k, size_t from, std::string& error);
    bool Restart(size_t from, std::string& error);
    bool Decode(const uint8_t* data, size_t size, std::string& error);
    Mp3FrameBytes Bytes(size_t j);
    bool Append(const uint8_t* audio, size_t bytes, std::string& error);
    bool Fill(int64_t sample, int64_t samples, std::string& error);
    int64_t Copy(int64_t frame, uint8_t* out, int64_t maxFrames);
    int64_t PendingEnd() const;

    Mp3Frames scan_;
    mpg123_handle_struct* decoder_ = nullptr;
    bool sparse_ = false;
    bool misplaced_ = false;
    bool running_ = false;          // the decoder has taken frames since its last restart
    size_t next_ = 0;               // the MP3 frame the decoder takes next
    int64_t skip_ = 0;              // decoded samples before output frame 0
    std::vector<int16_t> pending_;  // decoded samples not handed out yet
    int64_t pendingStart_ = 0;      // the decoded sample pending_ starts at
    int64_t position_ = 0;          // frames handed out by Read
    int64_t framesDecoded_ = 0;
    int64_t silenced_ = 0;  // damaged frames decoded as silence
    Mp3FitCheck fit_;       // of the placed frames decoded since the last jump
};
