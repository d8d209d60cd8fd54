// ebur128-files FILE...: each file's integrated loudness and sample peak by libebur128, read
// through libsndfile in one-second buffers. Built a second time as ebur128-files-ffmpeg, which
// decodes by FFmpeg's libraries what libsndfile cannot open (M4A, WMA): only that one pays the
// 30-odd ms of loading them, as orlo-level loads them only for such files. The reference the
// orlo-level benchmarks time it against.
#include <ebur128.h>
#include <sndfile.h>

#ifdef EBUR128_FILES_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}
#endif

#include <cstdio>
#include <vector>

namespace {

// On success st holds a new libebur128 state that the caller destroys. A false return comes before
// st or channels is touched, so main can hand both on to ReadFfmpeg.
bool ReadSndfile(const char* path, ebur128_state*& st, unsigned& channels)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (f == nullptr)
        return false;
    channels = static_cast<unsigned>(info.channels);
    st = ebur128_init(channels, static_cast<unsigned long>(info.samplerate), EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    // One second of interleaved samples, e.g. 44100 * 2 = 88200 shorts for stereo at 44100 Hz.
    std::vector<short> buffer(static_cast<size_t>(info.samplerate) * info.channels);
    sf_count_t got;
    // Both calls count frames, not single samples, so got passes through unchanged. The last read
    // may be shorter than a second, and zero ends the loop.
    while ((got = sf_readf_short(f, buffer.data(), info.samplerate)) > 0)
        ebur128_add_frames_short(st, buffer.data(), static_cast<size_t>(got));
    sf_close(f);
    return true;
}

#ifdef EBUR128_FILES_FFMPEG
// Every frame FFmpeg decodes, as 16-bit PCM like the libsndfile path.
bool ReadFfmpeg(const char* path, ebur128_state*& st, unsigned& channels)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0)
        return false;
    const AVCodec* codec = nullptr;
    // A failed probe and a file without an audio stream both give a negative index, which leaves
    // ctx null, so one failure branch covers them together with a codec that will not open.
    const int index = avformat_find_stream_info(fmt, nullptr) < 0
                          ? -1
                          : av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    AVCodecContext* ctx = index < 0 ? nullptr : avcodec_alloc_context3(codec);
    if (ctx == nullptr || avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar) < 0 ||
        avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        return false;
    }
    channels = static_cast<unsigned>(ctx->ch_layout.nb_channels);
    st =
        ebur128_init(channels, static_cast<unsigned long>(ctx->sample_rate), EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    SwrContext* swr = nullptr;
    // Layout and rate are the same on both sides. Only the sample format changes, to interleaved
    // 16-bit, so nothing is resampled and the output never needs more frames than the input has.
    swr_alloc_set_opts2(&swr, &ctx->ch_layout, AV_SAMPLE_FMT_S16, ctx->sample_rate, &ctx->ch_layout, ctx->sample_fmt,
                        ctx->sample_rate, 0, nullptr);
    swr_init(swr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<short> out;
    bool more = true;
    while (more) {
        // When the input ends, the body runs once more with a null packet, which puts the decoder
        // into draining mode. Without that pass the frames it still holds would be missing from
        // the measurement.
        more = av_read_frame(fmt, pkt) >= 0;
        if (more && pkt->stream_index != index) {
            av_packet_unref(pkt);
            continue;
        }
        avcodec_send_packet(ctx, more ? pkt : nullptr);
        av_packet_unref(pkt);
        // One packet may give no frame, one or several, so frames are taken until the decoder asks
        // for more input or reports its end.
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            out.resize(static_cast<size_t>(frame->nb_samples) * channels);
            uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
            const int n = swr_convert(swr, &dst, frame->nb_samples, const_cast<const uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
            if (n > 0)
                ebur128_add_frames_short(st, out.data(), static_cast<size_t>(n));
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    swr_free(&swr);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return true;
}
#else
// Without FFmpeg the fallback always fails, so main reports whatever libsndfile could not open.
bool ReadFfmpeg(const char*, ebur128_state*&, unsigned&) { return false; }
#endif

}  // namespace

int main(int argc, char** argv)
{
    int status = 0;
#ifdef EBUR128_FILES_FFMPEG
    av_log_set_level(AV_LOG_QUIET);
#endif
    for (int i = 1; i < argc; ++i) {
        ebur128_state* st = nullptr;
        unsigned channels = 0;
        // The second reader runs only if the first returned false, so files libsndfile opens never
        // reach FFmpeg's decoder.
        if (!ReadSndfile(argv[i], st, channels) && !ReadFfmpeg(argv[i], st, channels)) {
            std::fprintf(stderr, "ebur128-files: %s: cannot be read\n", argv[i]);
            status = 1;
            continue;
        }
        double loudness = 0.0, peak = 0.0;
        ebur128_loudness_global(st, &loudness);
        // The reported peak is the largest of the channels' peaks, linear, with 1.0 as full scale.
        for (unsigned c = 0; c < channels; ++c) {
            double p = 0.0;
            ebur128_sample_peak(st, c, &p);
            peak = p > peak ? p : peak;
        }
        std::printf("%s: %.2f LUFS, peak %.4f\n", argv[i], loudness, peak);
        ebur128_destroy(&st);
    }
    return status;
}
