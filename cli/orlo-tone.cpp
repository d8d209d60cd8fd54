// orlo-tone OUT.wav [SECONDS] [HZ] [DBFS]: writes a 16-bit stereo 44100 Hz sine tone,
// the sample that run.sh measures when it is given no files.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sndfile.h>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: orlo-tone OUT.wav [SECONDS=10] [HZ=1000] [DBFS=-6]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const double hz = argc > 3 ? std::atof(argv[3]) : 1000.0;
    const double dbfs = argc > 4 ? std::atof(argv[4]) : -6.0;
    const int rate = 44100;
    if (!(seconds > 0.0 && seconds <= 3600.0) || !(hz > 0.0 && hz < rate / 2.0) || !(dbfs <= 0.0)) {
        std::fprintf(stderr, "orlo-tone: need 0 < SECONDS <= 3600, 0 < HZ < %d, DBFS <= 0\n", rate / 2);
        return 2;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "orlo-tone: %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
    const long frames = static_cast<long>(seconds * rate);
    std::vector<short> frame(2);
    const double pi = 3.14159265358979323846;
    for (long i = 0; i < frames; ++i) {
        const short s = static_cast<short>(std::lround(amplitude * std::sin(2.0 * pi * hz * i / rate)));
        frame[0] = frame[1] = s;
        if (sf_writef_short(file, frame.data(), 1) != 1) {
            std::fprintf(stderr, "orlo-tone: %s: %s\n", argv[1], sf_strerror(file));
            sf_close(file);
            return 1;
        }
    }
    return sf_close(file) == 0 ? 0 : 1;
}
