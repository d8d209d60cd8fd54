// orlo-tone OUT.wav [SECONDS] [HZ] [DBFS]: writes a 16-bit stereo 44100 Hz sine tone,
// the sample that run.sh measures when it is given no files.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "CommandLine.h"

namespace {

// Builds a command line whose option setters write straight into one Tone, adds the positional
// operands, then renders that Tone and saves it. Parsing has to come before TakeOperands, which
// works on the operands it collects, and Write runs last, on numbers that the setters have
// range-checked. Failures end up as the process's exit status.
const int RATE = 44100;

struct Tone {
    std::string out;
    double seconds = 10.0, hz = 1000.0, dbfs = -6.0;
};

// The setters hold a reference to t, so t must outlive the returned CommandLine.
CommandLine ToneCommandLine(Tone& t)
{
    CommandLine c;
    c.program = "orlo-tone";
    c.synopsis = "[OPTION...] OUT.wav [SECONDS [HZ [DBFS]]]";
    c.about = "  Writes a 16-bit stereo 44100 Hz sine tone: SECONDS long (default 10, at most 3600), at HZ\n"
              "  (default 1000, below 22050), its peak at DBFS (default -6, at most 0).\n";
    c.epilogue = "Exit status: 0 written, 1 the file could not be written, 2 a usage error.\n";
    // TakeOperands indexes this list by position, so SECONDS, HZ and DBFS must stay in this order.
    c.options = {
        {"--seconds", "", "SECONDS", "the tone's length", SetDouble(0.001, 3600.0, [&t](double v) { t.seconds = v; })},
        {"--hz", "", "HZ", "its frequency", SetDouble(0.001, RATE / 2.0 - 0.001, [&t](double v) { t.hz = v; })},
        {"--dbfs", "", "DBFS", "its peak level", SetDouble(-200.0, 0.0, [&t](double v) { t.dbfs = v; })},
    };
    return c;
}

// The positional SECONDS, HZ and DBFS go through the same setters as their options.
bool TakeOperands(const CommandLine& c, const std::vector<std::string>& operands, Tone& t, std::string& error)
{
    // At most four operands keeps the index k - 1 below within the three options.
    if (operands.empty() || operands.size() > 4) {
        error = operands.empty() ? "no output file given" : "too many arguments";
        return false;
    }
    t.out = operands[0];
    for (size_t k = 1; k < operands.size(); ++k) {
        const Option& o = c.options[k - 1];
        std::string why;
        if (!o.set(operands[k], why)) {
            error = "bad " + o.argument + ": " + operands[k] + " (" + why + ")";
            return false;
        }
    }
    return true;
}

int Write(const Tone& t)
{
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(t.out.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "orlo-tone: %s: %s\n", t.out.c_str(), sf_strerror(nullptr));
        return 1;
    }
    // At -6 dBFS this is 32767 * 0.501, about 16422; at the upper limit of 0 it is 32767, so a
    // rounded sample still fits a short.
    const double amplitude = 32767.0 * std::pow(10.0, t.dbfs / 20.0);
    // A fraction of a frame is cut off: 0.001 s gives 44.1, so 44 frames.
    const long frames = static_cast<long>(t.seconds * RATE);
    const double pi = 3.14159265358979323846;
    std::vector<short> samples;
    samples.reserve(static_cast<size_t>(frames) * 2);
    for (long i = 0; i < frames; ++i) {
        // The phase is worked out from i each time, so rounding errors do not add up over a long
        // tone.
        const short s = static_cast<short>(std::lround(amplitude * std::sin(2.0 * pi * t.hz * i / RATE)));
        samples.push_back(s);
        samples.push_back(s);
    }
    const bool written = sf_writef_short(file, samples.data(), frames) == frames;
    if (!written)
        std::fprintf(stderr, "orlo-tone: %s: %s\n", t.out.c_str(), sf_strerror(file));
    // sf_close stands first in the condition so that the file is closed even after a failed write.
    return sf_close(file) == 0 && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Tone tone;
    const CommandLine c = ToneCommandLine(tone);
    std::vector<std::string> operands;
    std::string error;
    const ParseOutcome outcome = ParseCommandLine(c, argc, argv, operands, error);
    if (outcome == ParseOutcome::Help) {
        std::cout << c.Usage();
        return 0;
    }
    if (outcome == ParseOutcome::UsageError || !TakeOperands(c, operands, tone, error)) {
        std::cerr << "orlo-tone: " << error << "\n" << c.Usage();
        return 2;
    }
    return Write(tone);
}
