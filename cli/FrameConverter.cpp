/*
 * Converts frames through one cached libswresample context, which ToPcm16 rebuilds when the sample
 * format or channel count differs from the last frame's.
 */
#include "FrameConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

FrameConverter::~FrameConverter() { Reset(); }

void FrameConverter::Reset()
{
    swr_free(&convert_);
    from_ = -1;
    channels_ = 0;
}

bool FrameConverter::ToPcm16(const AVFrame* frame, int rate, int16_t* out)
{
    const int channels = frame->ch_layout.nb_channels;
    if (convert_ == nullptr || frame->format != from_ || channels != channels_) {
        Reset();
        AVChannelLayout layout;
        av_channel_layout_default(&layout, channels);
        // Both sides get the same layout and rate, so only the sample format changes.
        if (swr_alloc_set_opts2(&convert_, &layout, AV_SAMPLE_FMT_S16, rate, &layout,
                                static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr) < 0 ||
            swr_init(convert_) < 0) {
            // Drops a context that failed to initialise, so the next call builds anew instead of
            // converting with it.
            Reset();
            return false;
        }
        from_ = frame->format;
        channels_ = channels;
    }
    uint8_t* to = reinterpret_cast<uint8_t*>(out);
    // A short count is a failure too, as is a negative error code.
    return swr_convert(convert_, &to, frame->nb_samples, const_cast<const uint8_t**>(frame->extended_data),
                       frame->nb_samples) == frame->nb_samples;
}
