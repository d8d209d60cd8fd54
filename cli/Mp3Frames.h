// An MP3 file's frames found from their headers alone: reading the index of an hour-long file
// through FFmpeg's demuxer costs more than decoding the blocks the engine measures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FileReader.h"

// A frame's bytes, its header included.
struct Mp3FrameBytes {
    const uint8_t* data;
    int size;
};

struct Mp3Frames {
    std::unique_ptr<FileReader> file;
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
    // Where the side information first does not fit the data around it (main data that begins
    // before the stream or runs into the next frame's, a reserved block type); SIZE_MAX where
    // all fit. A decoder that meets such a frame carries state from before it on, which no
    // pre-roll reproduces.
    size_t firstUnfit = SIZE_MAX;

    // Frame j's bytes, read from the file: valid until the next read of it.
    Mp3FrameBytes Bytes(size_t j) const;
};

// Samples the synthesis filter bank lags the encoder's input: a decoder's output starts this
// late, and FFmpeg's demuxer skips them with the encoder's delay.
constexpr int MP3_DECODER_DELAY = 529;

// Frames to decode before frame k so that its output equals a decode from the start: the one
// before (the filter bank's overlap and the synthesis window), two before for the single-granule
// frames below 32 kHz, and the frames back to where the first of them finds its bit reservoir.
// frame(j) gives frame j's bytes.
int Mp3PreRoll(size_t k, const std::function<Mp3FrameBytes(size_t)>& frame);

// A frame in frame k's format (at the highest bitrate, without CRC) that decodes to silence and
// ends its main data with the bytes of frame k's bit reservoir, taken from the frames before k:
// fed just before frame k, it gives the decoder the reservoir those frames would. Empty where
// frame k uses no reservoir, or its reservoir cannot be read or gathered.
std::vector<uint8_t> Mp3ReservoirFrame(size_t k, const std::function<Mp3FrameBytes(size_t)>& frame);

// Reads a layer III stream that opens with an encoder's info frame (Xing or Info, with a LAME
// extension) and holds just the frames that tag counts, bar an ID3v2 tag before and an ID3v1 tag
// after. False for any other file: those are indexed by the demuxer.
bool ScanMp3Frames(const std::string& path, Mp3Frames& out);
