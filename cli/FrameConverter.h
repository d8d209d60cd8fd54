// A decoded FFmpeg frame of any sample format as interleaved 16-bit PCM in its own channels, with
// no resampling and no dither, so that a frame converts the same however it was reached. One for
// every reader that decodes through FFmpeg's libraries.
#pragma once

#include <cstdint>

struct AVFrame;
struct SwrContext;

class FrameConverter {
public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // The frame's nb_samples frames into out (room for them in the frame's channels); false when
    // its samples do not convert.
    bool ToPcm16(const AVFrame* frame, int rate, int16_t* out);
    void Reset();

private:
    SwrContext* convert_ = nullptr;
    int from_ = -1;     // the sample format convert_ takes
    int channels_ = 0;  // and the channels
};
