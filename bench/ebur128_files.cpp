// ebur128-files FILE...: each file's integrated loudness and sample peak by libebur128, read
// through libsndfile in one-second buffers. The reference level_bench.py times orlo-level against.
#include <ebur128.h>
#include <sndfile.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        SF_INFO info{};
        SNDFILE* f = sf_open(argv[i], SFM_READ, &info);
        if (f == nullptr) {
            std::fprintf(stderr, "ebur128-files: %s: %s\n", argv[i], sf_strerror(nullptr));
            status = 1;
            continue;
        }
        ebur128_state* st =
            ebur128_init(static_cast<unsigned>(info.channels), static_cast<unsigned long>(info.samplerate),
                         EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
        std::vector<short> buffer(static_cast<size_t>(info.samplerate) * info.channels);
        sf_count_t got;
        while ((got = sf_readf_short(f, buffer.data(), info.samplerate)) > 0)
            ebur128_add_frames_short(st, buffer.data(), static_cast<size_t>(got));
        double loudness = 0.0, peak = 0.0;
        ebur128_loudness_global(st, &loudness);
        for (int c = 0; c < info.channels; ++c) {
            double p = 0.0;
            ebur128_sample_peak(st, static_cast<unsigned>(c), &p);
            peak = p > peak ? p : peak;
        }
        std::printf("%s: %.2f LUFS, peak %.4f\n", argv[i], loudness, peak);
        ebur128_destroy(&st);
        sf_close(f);
    }
    return status;
}
