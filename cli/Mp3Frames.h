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
    std::vector<Frame> frames;  // the audio frames, the info frame left out; empty where placed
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

    // A constant-bitrate stream's frames placed by arithmetic from the first, in place of the
    // scan: frame j lies at first + j * base + P(j), P(j) = floor((j * step + c) / rate) being
    // the padded frames before it, as an encoder spreads them evenly. The phase c is narrowed
    // to what every frame read so far allows, the last frame's end (the file's) among them.
    struct Placement {
        uint64_t first = 0;
        size_t count = 0;
        int base = 0;
        int64_t step = 0, rate = 0;
        int64_t lo = 0, hi = 0;  // the phases left: [lo, hi)
        uint8_t head[4] = {};    // the first header's bytes, the padding bit left out; whether mono
    };
    bool placed = false;
    Placement placement;

    size_t Count() const { return placed ? placement.count : frames.size(); }
    // Frame j's bytes, read from the file: valid until the next read of it. Null (size 0) where
    // the frames are placed and frame j is not where the arithmetic puts it.
    Mp3FrameBytes Bytes(size_t j);

    bool Place(size_t j, Frame& frame);
};

// Follows the side information from frame to frame: each frame's main data must begin within
// the stream before it and end where the next one's begins (or within its own bytes at the
// end), and its side information must not be reserved. Reset for a run begun mid-stream, whose
// first frame's main data may begin anywhere before it.
struct Mp3FitCheck {
    int64_t stream = 0;  // main data bytes of the frames before
    int64_t room = -1;   // the previous frame's main data bytes from where its data begins
    int64_t used = 0;    // and the bytes its granules take
    bool fits = true;

    void Reset(bool midStream);
    void Add(Mp3FrameBytes frame, int channels);
    bool Last() const { return used <= room; }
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

// The same file's frames placed by arithmetic where its info frame is LAME's "Info" (constant
// bitrate) and its first frame, its last and its length agree with it. Unplaced, its frames are
// for ScanMp3Frames to find: Misplaced where the tag says constant and the frames disagree.
enum class Mp3Placement { Placed, NotConstant, Misplaced };
Mp3Placement PlaceMp3Frames(const std::string& path, Mp3Frames& out);

// The reason a read gives where a placed frame is not where the arithmetic puts it.
constexpr const char* MP3_FRAMES_MISPLACED = "its frames do not lie where its first frame and its length place them";
