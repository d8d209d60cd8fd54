// An audio file opened with libsndfile and read back as the PCM bytes a media pipeline hands
// the filter: 8-bit unsigned or 16-bit little-endian, frames interleaved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

struct AudioFormat {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitsPerSample = 0;    // what the engine is fed: 8 or 16
    int64_t frames = 0;           // frames the header declares
    bool decodedTo16Bit = false;  // not 8/16-bit integer PCM as stored: decoded first
    std::string stored;           // the file's own encoding, e.g. "WAV 24-bit PCM"
};

class AudioSource {
public:
    AudioSource() = default;
    ~AudioSource();
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    // Opens the file and checks that it can be measured. On failure: false and the reason.
    bool Open(const std::string& path, std::string& error);

    const AudioFormat& Format() const { return format_; }
    int32_t FrameBytes() const { return format_.channels * (format_.bitsPerSample / 8); }

    // Whether ReadAt lands on the very frame asked for: uncompressed PCM in a container of
    // fixed-size frames, or FLAC, whose decoder seeks to the sample.
    bool SeeksExactly() const { return seeksExactly_; }

    // Reads up to maxFrames frames into out as the filter would see them; returns the frames
    // read (0 at the end), or -1 with the reason when the file cannot be read on.
    int64_t Read(uint8_t* out, int64_t maxFrames, std::string& error);

    // Read from the given frame on; the same bytes as a Read that had reached it.
    int64_t ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error);

    // After the last Read: whether it ended short of the frames the header declared.
    bool Complete(std::string& error) const;

private:
    bool CheckDeclaredData(std::string& error);

    SNDFILE* file_ = nullptr;
    AudioFormat format_;
    bool seeksExactly_ = false;
    int64_t position_ = 0;         // the frame the next Read starts at
    std::vector<short> shorts_;    // samples of integer PCM fed as stored
    std::vector<double> doubles_;  // samples of anything decoded
};
