// An MP3 file's frames found from their headers alone: reading the index of an hour-long file
// through FFmpeg's demuxer costs more than decoding the blocks the engine measures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A file mapped read-only: its pages come from the page cache, neither copied nor zeroed first.
class MappedFile {
public:
    ~MappedFile();
    bool Open(const std::string& path);
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Where the file's audio begins: past the ID3v2 tags it opens with (MP3's, and FLAC's where a
// tagger put one there).
size_t SkipId3v2(const uint8_t* file, size_t fileSize);

struct Mp3Frames {
    std::unique_ptr<MappedFile> file;
    struct Frame {
        size_t offset;
        int size;
    };
    std::vector<Frame> frames;  // the audio frames, the info frame left out
    int sampleRate = 0;
    int channels = 0;
    int samplesPerFrame = 0;
    int encoderDelay = 0;  // from the encoder's tag: samples before the audio starts
    int padding = 0;       // and after it ends
};

// Reads a layer III stream that opens with an encoder's info frame (Xing or Info, with a LAME
// extension) and holds just the frames that tag counts, bar an ID3v2 tag before and an ID3v1 tag
// after. False for any other file: those are indexed by the demuxer.
bool ScanMp3Frames(const std::string& path, Mp3Frames& out);
