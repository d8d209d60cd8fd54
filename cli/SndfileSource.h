// An audio file read through libsndfile: PCM containers and FLAC, read exactly at any frame.
#pragma once

#include <sndfile.h>

#include "AudioSource.h"

class SndfileSource : public AudioSource {
public:
    SndfileSource() = default;
    ~SndfileSource() override;
    SndfileSource(const SndfileSource&) = delete;
    SndfileSource& operator=(const SndfileSource&) = delete;

    // How the report names a libsndfile format, e.g. "FLAC (Free Lossless Audio Codec), 16 bit PCM".
    static std::string StoredName(int format);

    // Opens the file and checks that it can be measured. On failure: false and the reason.
    bool Open(const std::string& path, std::string& error);

    // Uncompressed PCM in a container of fixed-size frames, or FLAC, whose decoder seeks to the sample.
    bool SeeksExactly() const override { return seeksExactly_; }
    int64_t Read(uint8_t* out, int64_t maxFrames, std::string& error) override;
    int64_t ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error) override;
    // Whether the reads ended short of the frames the header declared.
    bool Complete(std::string& error) override;
    // The frames handed out of a decoded file (FLAC's decoder also runs from the start of the
    // frame holding each exact seek).
    int64_t FramesDecoded() const override { return format_.decodedTo16Bit ? framesRead_ : 0; }

private:
    bool CheckDeclaredData(std::string& error);

    SNDFILE* file_ = nullptr;
    bool seeksExactly_ = false;
    int64_t position_ = 0;  // the frame the next Read starts at
    int64_t framesRead_ = 0;
    std::vector<short> shorts_;    // samples of integer PCM fed as stored
    std::vector<double> doubles_;  // samples of anything decoded
};
