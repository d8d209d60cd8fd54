// orlo-level run as a program on files made here: what it prints must be what the engine
// gives when fed the same bytes in the same buffers.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BlockCarry.h"
#include "CrtRandom.h"
#include "PreAnalyser.h"
#include "test_cli_json.h"
#include "test_cli_run.h"
#include "test_sound_file.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

const double kPi = 3.14159265358979323846;

// Interleaved samples in the file's own range (-128..127 or -32768..32767) by (frame, channel).
using Signal = std::function<int32_t(int64_t frame, int channel)>;

Signal Sine(double hz, int rate, double amplitude)
{
    return [=](int64_t i, int) {
        return static_cast<int32_t>(std::lround(amplitude * std::sin(2 * kPi * hz * i / rate)));
    };
}

Signal Noise(uint32_t seed, int32_t amplitude)
{
    auto state = std::make_shared<uint32_t>(seed);
    return [=](int64_t, int) {
        *state = *state * 1664525u + 1013904223u;
        return static_cast<int32_t>((*state >> 8) % (2u * amplitude + 1)) - amplitude;
    };
}

std::vector<int32_t> Samples(int64_t frames, int channels, const Signal& signal)
{
    std::vector<int32_t> s;
    s.reserve(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            s.push_back(signal(i, c));
        }
    return s;
}

// The bytes the filter sees: 8-bit unsigned, 16-bit little-endian.
std::vector<uint8_t> PcmBytes(const std::vector<int32_t>& samples, int bits)
{
    std::vector<uint8_t> b;
    for (int32_t v : samples) {
        if (bits == 8) {
            b.push_back(static_cast<uint8_t>(v + 128));
        } else {
            b.push_back(static_cast<uint8_t>(v & 0xFF));
            b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        }
    }
    return b;
}

void Put32(std::string& s, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        s += static_cast<char>((v >> (8 * k)) & 0xFF);
}
void Put16(std::string& s, uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// A canonical PCM WAV written byte by byte; claimedData, when given, is the data chunk's stated
// size, and riffExtra bytes are added to the RIFF size.
void WriteWav(const fs::path& path, int channels, int rate, int bits, const std::vector<uint8_t>& data,
              int64_t claimedData = -1, uint32_t riffExtra = 0)
{
    const uint32_t dataSize = static_cast<uint32_t>(claimedData < 0 ? static_cast<int64_t>(data.size()) : claimedData);
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    std::string h = "RIFF";
    Put32(h, 36 + dataSize + riffExtra);
    h += "WAVEfmt ";
    Put32(h, 16);
    Put16(h, 1);
    Put16(h, static_cast<uint16_t>(channels));
    Put32(h, static_cast<uint32_t>(rate));
    Put32(h, static_cast<uint32_t>(rate) * align);
    Put16(h, align);
    Put16(h, static_cast<uint16_t>(bits));
    h += "data";
    Put32(h, dataSize);
    std::ofstream f(path, std::ios::binary);
    f.write(h.data(), static_cast<std::streamsize>(h.size()));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(f.good()) << path;
}

void WriteSnd(const fs::path& path, int format, int channels, int rate, const std::vector<int32_t>& samples)
{
    WriteSound(path, format, channels, rate, samples);
}

void WriteSndFloat(const fs::path& path, int channels, int rate, const std::vector<float>& samples)
{
    WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, rate, samples);
}

std::vector<int32_t> Shifted(const std::vector<int32_t>& s, int shift)
{
    std::vector<int32_t> out;
    for (int32_t v : s)
        out.push_back(static_cast<int32_t>(static_cast<uint32_t>(v) << shift));
    return out;
}

// The engine fed directly, as the filter would be: buffers of bufferBytes, the last one short;
// with carry, through the filter's carry of buffers shorter than a block.
LevelProfile FeedEngine(const std::vector<uint8_t>& bytes, int rate, int channels, int bits, int duration,
                        size_t bufferBytes, RandomSource source, void* context, bool carry = false)
{
    auto engine = std::make_unique<PreAnalyser>(source, context);
    engine->Configure(rate, channels, bits, duration);
    BlockCarry gather;
    gather.Start(carry ? channels : 0, bits);
    for (size_t off = 0; off < bytes.size(); off += bufferBytes)
        gather.Feed(*engine, bytes.data() + off, static_cast<int32_t>(std::min(bufferBytes, bytes.size() - off)));
    engine->Finish();
    LevelProfile p{};
    engine->CopyProfile(&p, sizeof p);
    return p;
}

LevelProfile FeedEngine(const std::vector<uint8_t>& bytes, int rate, int channels, int bits, int duration,
                        size_t bufferBytes, uint32_t seed, bool carry = false)
{
    SeededRandom random(seed);
    return FeedEngine(bytes, rate, channels, bits, duration, bufferBytes, &SeededRandom::Next, &random, carry);
}

std::vector<Json> JsonLines(const std::string& out)
{
    std::vector<Json> lines;
    std::istringstream s(out);
    std::string line;
    while (std::getline(s, line)) {
        if (!line.empty())
            lines.push_back(ParseJsonLine(line));
    }
    return lines;
}

// A profile line: exactly the shared keys, each of its kind.
void ExpectProfileKeys(const Json& j)
{
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> keys;
    for (const auto& member : j.items())
        keys.push_back(member.key());
    std::sort(keys.begin(), keys.end());
    const std::vector<std::string> expected = {
        "channels", "decodedTo16Bit", "duration", "file",    "histogram", "histogramSum",  "lufs",
        "lufsNature", "peak",       "reserved", "sampleRate", "spread", "valid", "version", "weightedLevel"};
    ASSERT_EQ(keys, expected);
    EXPECT_TRUE(j.at("lufs").is_number() || j.at("lufs").is_null());
    EXPECT_TRUE(j.at("lufsNature").is_string());
    EXPECT_TRUE(j.at("file").is_string());
    EXPECT_TRUE(j.at("decodedTo16Bit").is_boolean());
    ASSERT_TRUE(j.at("histogram").is_array());
    ASSERT_EQ(j.at("histogram").size(), 100u);
    for (const char* k : {"duration", "version", "valid", "sampleRate", "channels", "spread", "peak", "weightedLevel",
                          "histogramSum", "reserved"})
        EXPECT_TRUE(j.at(k).is_number()) << k;
}

void ExpectSameProfile(const Json& j, const LevelProfile& p)
{
    ExpectProfileKeys(j);
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_EQ(j.at("version"), p.version);
    EXPECT_EQ(j.at("valid"), p.valid);
    EXPECT_EQ(j.at("sampleRate"), p.sampleRate);
    EXPECT_EQ(j.at("channels"), p.channels);
    EXPECT_EQ(j.at("spread"), p.spread);
    EXPECT_EQ(j.at("peak"), p.peak);
    EXPECT_EQ(j.at("weightedLevel"), p.weightedLevel);
    EXPECT_EQ(j.at("histogramSum"), p.histogramSum);
    EXPECT_EQ(j.at("reserved"), p.reserved);
    for (int i = 0; i < HIST_BINS; ++i)
        EXPECT_EQ(j.at("histogram").at(i), p.histogram[i]) << "bin " << i;
}

int LoudestBin(const LevelProfile& p)
{
    return static_cast<int>(std::max_element(p.histogram, p.histogram + HIST_BINS) - p.histogram);
}

class CliTest : public TempDirTest {
protected:
    fs::path File(const std::string& name) const { return dir_ / name; }

    CliRun Cli(const std::vector<std::string>& args, const std::string& stdinFile = "/dev/null",
               const char* program = ORLO_LEVEL) const
    {
        return RunProgram(program, args, dir_, stdinFile);
    }
};

// Integer PCM of 8 or 16 bits reaches the engine byte for byte, whatever its container.
TEST_F(CliTest, StoredPcmGivesTheProfileOfTheEngineFedTheSameBytes)
{
    enum Container { Wav, Aiff };
    struct Case {
        const char* file;
        Container container;
        int rate, channels, bits;
        double seconds;
        Signal signal;
        int loudestBin;  // -1: not pinned
    };
    const std::vector<Case> cases = {
        // 30 s is more than 500 blocks, so the seeded sampler picks them.
        {"sine16_stereo.wav", Wav, 44100, 2, 16, 30.0, Sine(1000, 44100, 32767), 3},
        {"sine8_mono.wav", Wav, 8000, 1, 8, 20.0, Sine(1000, 8000, 127), -1},
        // Big-endian 16-bit and signed 8-bit must come out as the filter's bytes.
        {"noise16_mono.aiff", Aiff, 22050, 1, 16, 12.9, Noise(5, 8000), -1},
        {"noise8_stereo.aiff", Aiff, 11025, 2, 8, 6.0, Noise(9, 60), -1},
        // Under a second: the engine refuses the run and the record stays all zero.
        {"we\"ird n\xc3\xa4me.wav", Wav, 44100, 2, 16, 0.5, Sine(440, 44100, 10000), -1},
    };
    std::vector<std::string> args = {"--json", "--seed", "7"};
    std::vector<LevelProfile> expected;
    for (const Case& c : cases) {
        const int64_t frames = static_cast<int64_t>(c.seconds * c.rate);
        const std::vector<int32_t> s = Samples(frames, c.channels, c.signal);
        const std::vector<uint8_t> bytes = PcmBytes(s, c.bits);
        if (c.container == Wav) {
            WriteWav(File(c.file), c.channels, c.rate, c.bits, bytes);
        } else {
            WriteSnd(File(c.file), SF_FORMAT_AIFF | (c.bits == 8 ? SF_FORMAT_PCM_S8 : SF_FORMAT_PCM_16), c.channels,
                     c.rate, Shifted(s, 32 - c.bits));
        }
        const int duration = static_cast<int>(frames / c.rate);
        const size_t second = static_cast<size_t>(c.rate * c.channels * c.bits / 8);
        expected.push_back(FeedEngine(bytes, c.rate, c.channels, c.bits, duration, second, 7));
        args.push_back(File(c.file).string());
    }

    // The track shorter than a second gets no profile: a failure, as in orlo-host.
    const CliRun r = Cli(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), cases.size()) << r.out;
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].file);
        const Case& c = cases[k];
        ExpectSameProfile(lines[k], expected[k]);
        EXPECT_EQ(lines[k].at("file"), File(c.file).string());
        EXPECT_EQ(lines[k].at("duration"), std::floor(c.seconds));
        EXPECT_EQ(lines[k].at("decodedTo16Bit"), false);
        if (c.loudestBin >= 0) {
            EXPECT_EQ(LoudestBin(expected[k]), c.loudestBin);
        }
    }
    EXPECT_EQ(expected[0].version, 1);
    EXPECT_EQ(expected[0].valid, 1);
    EXPECT_EQ(expected[4].version, 0);
    EXPECT_NE(r.err.find("shorter than one second, not measured"), std::string::npos) << r.err;

    // The readable report names every field with the same numbers.
    const CliRun text = Cli({"--seed", "7", File(cases[0].file).string()});
    EXPECT_EQ(text.status, 0);
    for (const std::string& field : std::vector<std::string>{
             "version        1", "valid          1", "sampleRate     44100", "channels       2",
             "peak           " + std::to_string(expected[0].peak),
             "weightedLevel  " + std::to_string(expected[0].weightedLevel),
             "spread         " + std::to_string(expected[0].spread),
             "histogramSum   " + std::to_string(expected[0].histogramSum), "reserved       0", "  3   -3 dB    255 #"})
        EXPECT_NE(text.out.find(field), std::string::npos) << field << "\n" << text.out;
}

// Anything else is decoded to 16-bit PCM (rounded, clipped) first, and the output says so.
TEST_F(CliTest, OtherFormatsAreDecodedTo16BitAndSaySo)
{
    // The peak shows single samples exactly: one 24-bit sample that rounds up, and one float
    // sample beyond full scale that must clip, not wrap.
    const int64_t frames24 = 5 * 44100;
    std::vector<int32_t> s24 = Samples(frames24, 2, Sine(997, 44100, 0.5 * 8388607));
    s24[201] = 256 * 20000 + 200;
    WriteSnd(File("deep.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, Shifted(s24, 8));
    std::vector<int32_t> from24;
    for (int32_t v : s24)
        from24.push_back(static_cast<int32_t>(std::floor(v / 256.0 + 0.5)));

    const int64_t framesF = 4 * 48000;
    std::vector<float> sf;
    std::vector<int32_t> fromFloat;
    for (int64_t i = 0; i < framesF; ++i) {
        const float x = i == 77 ? 1.5f : static_cast<float>(0.3 * std::sin(2 * kPi * 300 * i / 48000));
        sf.push_back(x);
        fromFloat.push_back(static_cast<int32_t>(std::clamp(std::floor(x * 32768.0 + 0.5), -32768.0, 32767.0)));
    }
    WriteSndFloat(File("float.wav"), 1, 48000, sf);

    const std::vector<int32_t> sFlac = Samples(3 * 44100, 2, Noise(3, 20000));
    WriteSnd(File("noise.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, Shifted(sFlac, 16));

    struct Case {
        const char* file;
        int rate, channels, duration;
        const std::vector<int32_t>& pcm16;
        int peak;
    };
    const Case cases[] = {{"deep.wav", 44100, 2, 5, from24, 20000},      // 20001 x 32767 / 32768
                          {"float.wav", 48000, 1, 4, fromFloat, 32766},  // 32767 x 32767 / 32768
                          {"noise.flac", 44100, 2, 3, sFlac, 19999}};
    std::vector<std::string> args = {"--json", "--seed", "11"};
    for (const Case& c : cases)
        args.push_back(File(c.file).string());
    const CliRun r = Cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (size_t k = 0; k < 3; ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.file);
        const LevelProfile p = FeedEngine(PcmBytes(c.pcm16, 16), c.rate, c.channels, 16, c.duration,
                                          static_cast<size_t>(c.rate * c.channels * 2), 11);
        ExpectSameProfile(lines[k], p);
        EXPECT_EQ(lines[k].at("decodedTo16Bit"), true);
        EXPECT_EQ(p.version, 1);
        EXPECT_EQ(p.peak, c.peak);
    }
    const CliRun text = Cli({File("deep.wav").string()});
    EXPECT_NE(text.out.find("16-bit PCM, 44100 Hz, 2 channels (decoded to 16-bit)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("24 bit"), std::string::npos) << text.out;
}

// Each broken file gets one clear line naming it; the good ones around it are still measured.
TEST_F(CliTest, BrokenFilesAreReportedAndTheOthersStillAnalysed)
{
    const std::vector<uint8_t> good = PcmBytes(Samples(2 * 8000, 1, Sine(1000, 8000, 16000)), 16);
    WriteWav(File("good_a.wav"), 1, 8000, 16, good);
    // An odd-sized 8-bit data chunk whose pad byte the writer counted but left out: no audio lost.
    WriteWav(File("good_b.wav"), 1, 8000, 8, std::vector<uint8_t>(16001, 200), -1, 1);
    fs::create_directory(File("folder.wav"));
    std::ofstream(File("empty.mp3")).close();
    // The file ends inside the data chunk's header.
    std::ofstream(File("cut_header.wav"), std::ios::binary) << ReadText(File("good_a.wav")).substr(0, 42);
    {
        std::ofstream g(File("garbage.wav"), std::ios::binary);
        uint32_t state = 1;
        for (int i = 0; i < 5000; ++i)
            g.put(static_cast<char>((state = state * 69069u + 1u) >> 24));
    }
    WriteSnd(File("six.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 6, 48000,
             Shifted(Samples(48000, 6, Sine(500, 48000, 3000)), 16));

    struct Broken {
        const char* file;
        const char* reason;
    };
    const Broken broken[] = {
        {"missing.wav", "No such file or directory"},
        {"folder.wav", "a folder with no audio file in it (--recursive: and in its subfolders)"},
        {"cut_header.wav", "truncated or damaged: the header declares a 32044-byte file but only 42 bytes are present"},
        {"garbage.wav", "not an audio file"},
        {"six.wav", "6 channels: the plug-in measures mono and stereo"},
        {"empty.mp3", "is empty"},
    };
    std::vector<std::string> args = {"--json", File("good_a.wav").string()};
    for (const Broken& b : broken)
        args.push_back(File(b.file).string());
    args.push_back(File("good_b.wav").string());

    const CliRun r = Cli(args);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const Broken& b : broken) {
        const std::string line = "orlo-level: " + File(b.file).string() + ": " + b.reason;
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    const std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), args.size() - 1) << r.out;
    for (size_t k : {size_t(0), lines.size() - 1}) {
        ExpectProfileKeys(lines[k]);
        EXPECT_EQ(lines[k].at("version"), 1);
        EXPECT_EQ(lines[k].at("sampleRate"), 8000);
    }
    for (size_t k = 0; k < std::size(broken); ++k) {
        const Json& j = lines[k + 1];
        EXPECT_EQ(j.at("file"), File(broken[k].file).string());
        EXPECT_NE(j.at("error").get<std::string>().find(broken[k].reason), std::string::npos) << j.at("error");
    }
}

// A WAV cut short, refused by libsndfile, is read by FFmpeg's libraries: plain 8/16-bit PCM is
// still fed as the file's own bytes, with no word of a conversion; an extensible header and other
// codings keep that note.
TEST_F(CliTest, AWavCutShortIsFedAsTheFilterTakesIt)
{
    struct Case {
        const char* file;
        int format;
        size_t frameBytes;  // stereo, as stored
        int bits;           // fed as the file's own bytes of this size, or 0: decoded
        bool converted;
    } const cases[] = {
        {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 8, false},
        {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4, 16, false},
        {"ext16.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4, 16, true},
        {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 6, 0, true},
        {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteSnd(File(c.file), c.format, 2, 8000, Shifted(Samples(4 * 8000, 2, Noise(7, 9000)), 16));
        const std::string whole = ReadText(File(c.file));
        const size_t data = whole.find("data");
        ASSERT_NE(data, std::string::npos);
        const std::string cut = whole.substr(0, data + 8 + 20000 * c.frameBytes);  // 2.5 of its 4 s
        std::ofstream(File(c.file), std::ios::binary) << cut;

        const CliRun r = Cli({"--json", "--seed", "5", File(c.file).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        // The note of the length rule, once, whichever reader noted it.
        const std::string note = File(c.file).string() + ": note: the header declares 4.0 s, 2.5 s decoded";
        const size_t at = r.err.find(note);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("platform converts") != std::string::npos, c.converted) << r.err;
        const std::vector<Json> lines = JsonLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0].at("decodedTo16Bit"), c.bits == 0);
        if (c.bits == 0)
            continue;
        const std::vector<uint8_t> present(cut.begin() + static_cast<std::ptrdiff_t>(data + 8), cut.end());
        ExpectSameProfile(
            lines[0], FeedEngine(present, 8000, 2, c.bits, lines[0].at("duration").get<int>(), 8000 * c.frameBytes, 5));
    }
}

// FFmpeg's libraries come from the module beside orlo-level, loaded only for a file that needs
// them: without the module, WAV and FLAC are measured as ever and an M4A fails by that name.
TEST_F(CliTest, FfmpegsLibrariesAreLoadedOnlyForTheFilesThatNeedThem)
{
    WriteSnd(File("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100,
             Shifted(Samples(3 * 44100, 2, Sine(440, 44100, 12000)), 16));
    WriteSnd(File("noise.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100,
             Shifted(Samples(3 * 44100, 1, Noise(5, 9000)), 16));
    const std::string m4a = File("tone.m4a").string();
    const std::string encode = "ffmpeg -nostdin -loglevel error -y -i " + Quote(File("tone.wav").string()) +
                               " -c:a aac -b:a 128k " + Quote(m4a);
    ASSERT_EQ(std::system(encode.c_str()), 0);
    const std::vector<std::string> args = {"--json", File("tone.wav").string(), File("noise.flac").string(), m4a};

    const CliRun beside = Cli(args);
    ASSERT_EQ(beside.status, 0) << beside.err;
    const std::vector<Json> measured = JsonLines(beside.out);
    ASSERT_EQ(measured.size(), 3u) << beside.out;
    EXPECT_EQ(measured[2].at("decodedTo16Bit"), true);
    EXPECT_EQ(measured[2].at("valid"), 1);

    fs::create_directory(File("alone"));
    const fs::path alone = File("alone") / "orlo-level";
    fs::copy_file(ORLO_LEVEL, alone);
    const CliRun without = Cli(args, "/dev/null", alone.c_str());
    EXPECT_EQ(without.status, 1) << without.err;
    const std::vector<Json> lines = JsonLines(without.out);
    ASSERT_EQ(lines.size(), 3u) << without.out;
    EXPECT_EQ(lines[0], measured[0]);
    EXPECT_EQ(lines[1], measured[1]);
    EXPECT_NE(lines[2].at("error").get<std::string>().find("FFmpeg's libraries cannot be loaded"), std::string::npos)
        << lines[2];
}

// A file that ends before its header says plays as far as it goes: it is measured, with a note.
TEST_F(CliTest, AFileCutShortIsMeasuredWithANote)
{
    // The header claims 3 s of audio; 1.5 s are present.
    WriteWav(File("cut.wav"), 2, 44100, 16, PcmBytes(Samples(66150, 2, Sine(1000, 44100, 9000)), 16), 3 * 176400);
    WriteSnd(File("whole.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100,
             Shifted(Samples(4 * 44100, 2, Sine(1000, 44100, 9000)), 16));
    const std::string flac = ReadText(File("whole.flac"));
    std::ofstream(File("cut.flac"), std::ios::binary) << flac.substr(0, flac.size() / 2);
    const int sineBin =
        LoudestBin(FeedEngine(PcmBytes(Samples(44100, 1, Sine(1000, 44100, 9000)), 16), 44100, 1, 16, 1, 88200, 1));
    struct Case {
        const char* file;
        const char* note;
    } const cases[] = {
        {"cut.wav", "note: the header declares 3.0 s, 1.5 s decoded: measured what decodes"},
        {"cut.flac", "note: the header declares 4.0 s, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const CliRun r = Cli({"--json", File(c.file).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(File(c.file).string() + ": " + c.note), std::string::npos) << r.err;
        const std::vector<Json> lines = JsonLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        ExpectProfileKeys(lines[0]);
        EXPECT_EQ(lines[0].at("version"), 1);
        // The sine's level, as the engine measures it from the same samples.
        const std::vector<int> histogram = lines[0].at("histogram").get<std::vector<int>>();
        const int loudest = static_cast<int>(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
        EXPECT_EQ(loudest, sineBin);
    }
}

// The buffers decide the block walk: each buffer's tail short of a whole block is dropped.
TEST_F(CliTest, BufferBytesChangesTheBlockWalk)
{
    // 10 s fading from full scale by 40 dB: blocks at other positions measure other levels.
    const int rate = 8000;
    const int64_t frames = 10 * rate;
    const std::vector<int32_t> s = Samples(frames, 1, [&](int64_t i, int) {
        const double gain = std::pow(10.0, -2.0 * i / frames);
        return static_cast<int32_t>(std::lround(32000 * gain * std::sin(2 * kPi * 1000 * i / rate)));
    });
    const std::vector<uint8_t> bytes = PcmBytes(s, 16);
    WriteWav(File("fade.wav"), 1, rate, 16, bytes);

    struct Case {
        std::vector<std::string> option;
        size_t bufferBytes;
        const char* walk;
    };
    const Case cases[] = {
        {{}, 16000, "10 of up to 16000 bytes, 70 whole blocks"},  // one second: 7 blocks + 832 frames
        {{"--buffer-bytes", "3072"}, 3072, "53 of up to 3072 bytes, 52 whole blocks"},  // 1.5 blocks
        {{"--buffer-bytes=2048"}, 2048, "79 of up to 2048 bytes, 78 whole blocks"},     // one block
        // 960 frames, as Opus decodes: the carry gathers them into whole blocks.
        {{"--buffer-bytes", "1920"}, 1920, "84 of up to 1920 bytes, 78 whole blocks"},
    };
    std::vector<LevelProfile> profiles;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bufferBytes);
        std::vector<std::string> args = c.option;
        args.insert(args.end(), {"--seed", "3", "--json", File("fade.wav").string()});
        const CliRun r = Cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Json> lines = JsonLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        profiles.push_back(FeedEngine(bytes, rate, 1, 16, 10, c.bufferBytes, 3, true));
        ExpectSameProfile(lines[0], profiles.back());

        args.erase(std::find(args.begin(), args.end(), "--json"));
        const CliRun text = Cli(args);
        EXPECT_NE(text.out.find(c.walk), std::string::npos) << text.out;
    }
    EXPECT_NE(std::vector<uint32_t>(profiles[0].histogram, profiles[0].histogram + HIST_BINS),
              std::vector<uint32_t>(profiles[1].histogram, profiles[1].histogram + HIST_BINS));
    // Short buffers, once gathered, are the stream in whole blocks: the walk of one-block buffers.
    EXPECT_EQ(std::memcmp(&profiles[3], &profiles[2], sizeof(LevelProfile)), 0);
    EXPECT_GT(profiles[3].histogramSum, 0u);

    // A buffer must hold whole frames: 4098 bytes suit the mono file, not the stereo one.
    WriteWav(File("stereo.wav"), 2, rate, 16, bytes);
    const CliRun r = Cli({"--buffer-bytes", "4098", File("stereo.wav").string(), File("fade.wav").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find(File("stereo.wav").string() + ": --buffer-bytes 4098 is not a whole number of its 4-byte frames"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("fade.wav"), std::string::npos) << r.out;
}

// The Windows C runtime's rand() from state 1, as its documentation's examples print it.
TEST(CrtRandomTest, IsTheWindowsRuntimeSequence)
{
    CrtRandom r;
    std::vector<int32_t> drawn;
    for (int i = 0; i < 6; ++i)
        drawn.push_back(CrtRandom::Next(&r));
    EXPECT_EQ(drawn, (std::vector<int32_t>{41, 18467, 6334, 26500, 19169, 15724}));
}

// Unseeded, every track gets the plug-in's sequence from its start, whatever its place in the
// batch: long tracks (stride above one block) measure the same in either order.
TEST_F(CliTest, DefaultSamplerStartsAfreshForEveryTrack)
{
    struct Track {
        const char* file;
        int seconds;
        std::vector<uint8_t> bytes;
        LevelProfile expected;
    };
    const int rate = 8000;
    Track tracks[] = {{"long.wav", 75, {}, {}}, {"longer.wav", 140, {}, {}}};
    for (Track& t : tracks) {
        // A level that jumps every 700 frames, so that other blocks give another histogram.
        const Signal noise = Noise(t.seconds, 127);
        t.bytes = PcmBytes(Samples(int64_t{t.seconds} * rate, 1,
                                   [&](int64_t i, int c) {
                                       const uint32_t step = static_cast<uint32_t>(i / 700) * 2654435761u;
                                       return noise(i, c) * static_cast<int32_t>(step >> 25) / 127;
                                   }),
                           8);
        WriteWav(File(t.file), 1, rate, 8, t.bytes);
        CrtRandom crt;
        t.expected = FeedEngine(t.bytes, rate, 1, 8, t.seconds, 4096, &CrtRandom::Next, &crt);
    }
    // Sampled differently from --seed, so the test tells the two apart.
    const LevelProfile other = FeedEngine(tracks[1].bytes, rate, 1, 8, 140, 4096, 0);
    ASSERT_NE(std::vector<uint32_t>(other.histogram, other.histogram + HIST_BINS),
              std::vector<uint32_t>(tracks[1].expected.histogram, tracks[1].expected.histogram + HIST_BINS));

    const std::string a = File(tracks[0].file).string(), b = File(tracks[1].file).string();
    for (const auto& order : {std::vector<std::string>{a, b}, std::vector<std::string>{b, a}}) {
        std::vector<std::string> args = {"--json", "--buffer-bytes", "4096"};
        args.insert(args.end(), order.begin(), order.end());
        const CliRun r = Cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Json> lines = JsonLines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        for (const Json& line : lines) {
            SCOPED_TRACE(line.at("file").get<std::string>());
            ExpectSameProfile(line, line.at("file") == a ? tracks[0].expected : tracks[1].expected);
        }
    }
}

// --jobs measures files at once and still reports them in the order given, each as alone.
TEST_F(CliTest, JobsKeepTheOrderAndTheProfiles)
{
    std::vector<std::string> files;
    for (int k = 0; k < 7; ++k) {
        const std::string name = File("t" + std::to_string(k) + ".wav").string();
        // Lengths from 1 to 13 s: the longer tracks take longer, so they would finish out of order.
        WriteWav(name, 1, 8000, 16, PcmBytes(Samples((13 - 2 * k) * 8000, 1, Noise(k + 1, 1000 * (k + 1))), 16));
        files.push_back(name);
    }
    files.push_back(File("missing.wav").string());
    std::vector<std::string> one = {"--json"}, many = {"--json", "--jobs", "4"};
    one.insert(one.end(), files.begin(), files.end());
    many.insert(many.end(), files.begin(), files.end());
    const CliRun a = Cli(one), b = Cli(many);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.out, a.out);
    const std::vector<Json> lines = JsonLines(b.out);
    ASSERT_EQ(lines.size(), files.size());
    for (size_t k = 0; k < files.size(); ++k)
        EXPECT_EQ(lines[k].at("file"), files[k]);
    EXPECT_NE(b.err.find("missing.wav: No such file or directory"), std::string::npos) << b.err;
}

// Folders give their audio files (by extension or content), lists give one path a line, and
// what is no audio file is skipped with a count or, named directly, refused by name.
TEST_F(CliTest, FoldersAndFileListsNameTheTracks)
{
    const std::vector<uint8_t> tone = PcmBytes(Samples(2 * 8000, 1, Sine(1000, 8000, 16000)), 16);
    fs::create_directories(File("lib/sub"));
    fs::create_directories(File("empty"));
    WriteWav(File("lib/a.wav"), 1, 8000, 16, tone);
    WriteWav(File("lib/b.noext"), 1, 8000, 16, tone);  // found by its RIFF/WAVE header
    WriteWav(File("lib/sub/c.wav"), 1, 8000, 16, tone);
    std::ofstream(File("lib/notes.txt")) << "not audio\n";
    ASSERT_EQ(mkfifo(File("lib/stream.fifo").c_str(), 0600), 0);

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;  // measured, in order
        int status;
        const char* err;  // a line standard error must hold
    };
    const std::string lib = File("lib").string();
    std::ofstream(File("list.txt")) << File("lib/sub/c.wav").string() << "\r\n\n" << File("lib/a.wav").string() << "\n";
    std::ofstream(File("bad-list.txt")) << lib << "\n" << File("lib/stream.fifo").string() << "\n";
    const Case cases[] = {
        {{lib}, {"lib/a.wav", "lib/b.noext"}, 0, "skipped 2 files that are no audio"},
        {{"--recursive", lib}, {"lib/a.wav", "lib/b.noext", "lib/sub/c.wav"}, 0, "skipped 2 files that are no audio"},
        {{"--files-from", File("list.txt").string()}, {"lib/sub/c.wav", "lib/a.wav"}, 0, ""},
        {{"--files-from=-"}, {"lib/sub/c.wav", "lib/a.wav"}, 0, ""},
        {{"--files-from", File("bad-list.txt").string()}, {}, 1, "lib: is a directory"},
        {{File("lib/stream.fifo").string()}, {}, 1, "stream.fifo: is a FIFO, not a file"},
        {{File("empty").string()},
         {},
         1,
         "empty: a folder with no audio file in it (--recursive: and in its subfolders)"},
        {{"--recursive", File("empty").string()}, {}, 1, "empty: a folder with no audio file in it\n"},
        {{"--files-from", File("missing.txt").string()}, {}, 1, "missing.txt: cannot read the list of files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun r = Cli(args, File("list.txt").string());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        std::vector<std::string> measured;
        for (const Json& j : JsonLines(r.out))
            if (j.contains("version"))
                measured.push_back(fs::relative(j.at("file").get<std::string>(), dir_).string());
        EXPECT_EQ(measured, c.files) << r.out;
    }
}

// The levelling view of a batch, as text and as CSV; a warning for what the plug-in would refuse;
// --version.
TEST_F(CliTest, SummaryAndCsvGiveEachTrackItsGain)
{
    WriteWav(File("loud.wav"), 1, 8000, 16, PcmBytes(Samples(3 * 8000, 1, Sine(1000, 8000, 16421)), 16));
    WriteWav(File("quiet.wav"), 1, 8000, 16, PcmBytes(Samples(3 * 8000, 1, Sine(1000, 8000, 3276)), 16));
    const CliRun text = Cli({"--summary", File("loud.wav").string(), File("quiet.wav").string()});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("+0.65          " + File("quiet.wav").string()), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("target -18.00 LUFS (the default), a level of -22.35 dB"), std::string::npos) << text.out;

    // -2 LUFS is a level of -6.35 dB, 16.65 dB up, but the peak at -20 dBFS leaves room for 15.5
    // below the clip margin.
    const CliRun csv = Cli({"--csv", "--target", "-2", File("quiet.wav").string()});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, "track,level_db,approx_lufs,peak_dbfs,spread_db,valid,reason,gain_db,capped,lufs,lufs_nature\n" +
                           File("quiet.wav").string() +
                           ",-23.00,-18.65,-20.00,0.00,1,,15.50,1,-22.99,estimate from 21 blocks\n");

    // From the estimate, to -18 LUFS by default: a -20 dBFS sine in one channel is -23 LUFS
    // (-22.99 at 8000 Hz, where the K-curve's shelf is warped), and -9 LU takes the loud one down.
    const CliRun lufs = Cli({"--csv", "--gain-from", "lufs", File("loud.wav").string(), File("quiet.wav").string()});
    EXPECT_EQ(lufs.status, 0) << lufs.err;
    EXPECT_NE(lufs.out.find(File("loud.wav").string() + ",-9.00,-4.65,-6.00,0.00,1,,-9.01,0,-8.99,"),
              std::string::npos)
        << lufs.out;
    EXPECT_NE(lufs.out.find(File("quiet.wav").string() + ",-23.00,-18.65,-20.00,0.00,1,,4.99,0,-22.99,"),
              std::string::npos)
        << lufs.out;
    const CliRun full = Cli({File("quiet.wav").string()});
    EXPECT_NE(full.out.find("\n  lufs           -22.99  (EBU R128 integrated loudness, estimate from 21 blocks; not "
                            "part of the profile)\n"),
              std::string::npos)
        << full.out;
    WriteWav(File("low_rate.wav"), 1, 7000, 16, PcmBytes(Samples(3 * 7000, 1, Sine(1000, 7000, 3276)), 16));
    const CliRun json = Cli({"--json", File("quiet.wav").string(), File("low_rate.wav").string()});
    const std::vector<Json> lines = JsonLines(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out;
    EXPECT_EQ(lines[0].at("lufs"), -22.99);
    EXPECT_EQ(lines[0].at("lufsNature"), "estimate from 21 blocks");
    EXPECT_TRUE(lines[1].at("lufs").is_null());
    EXPECT_EQ(lines[1].at("lufsNature"), "no estimate: the rate is below 8000 Hz");
    const CliRun lufsText = Cli({"--summary", "--gain-from", "lufs", "--target", "-14", File("quiet.wav").string()});
    EXPECT_NE(lufsText.out.find("target -14.00 LUFS, gains from the lufs estimate"), std::string::npos)
        << lufsText.out;
    EXPECT_NE(lufsText.out.find("+8.99"), std::string::npos) << lufsText.out;

    // Plain 16-bit PCM reaches the filter as it lies; an extensible header or 24 bits only through
    // the platform's converter, which is said.
    EXPECT_EQ(text.err.find("platform converts"), std::string::npos) << text.err;
    WriteSnd(File("ext.wav"), SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 8000,
             Shifted(Samples(16000, 2, Noise(3, 900)), 16));
    WriteSnd(File("deep.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 8000,
             Shifted(Samples(16000, 2, Noise(3, 900)), 16));
    for (const char* name : {"ext.wav", "deep.wav"}) {
        const CliRun converted = Cli({File(name).string()});
        EXPECT_EQ(converted.status, 0) << converted.err;
        EXPECT_NE(converted.err.find(std::string(name) + ": note: the plug-in measures this file (WAV"),
                  std::string::npos)
            << converted.err;
        EXPECT_NE(converted.err.find(") only after the platform converts it to plain PCM: where the converter cuts "
                                     "buffers of another size than --buffer-bytes, its figures differ from these"),
                  std::string::npos)
            << converted.err;
        EXPECT_EQ(converted.err.find("refuse"), std::string::npos) << converted.err;
    }

    const CliRun version = Cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("orlo-level ", 0), 0u) << version.out;
    EXPECT_EQ(Cli({"--target", "-3", File("quiet.wav").string()}).status, 2);
}

TEST_F(CliTest, UsageErrorsPrintUsageAndExit2)
{
    WriteWav(File("a.wav"), 1, 8000, 8, std::vector<uint8_t>(8000, 128));
    const std::string a = File("a.wav").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--json"},
        {"--bogus", a},
        {"-x", a},
        {"--seed"},
        {"--seed", "x", a},
        {"--seed", "4294967296", a},
        {"--buffer-bytes", "0", a},
        {"--buffer-bytes=-5", a},
        {"--buffer-bytes", "99999999999", a},
        {"--json=1", a},
        {"--jobs", "0", a},
        {"--target", a},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& s : args)
            shown += s + " ";
        SCOPED_TRACE(shown);
        const CliRun r = Cli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: orlo-level"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const CliRun help = Cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: orlo-level"), std::string::npos);
}

// The reference lists every option as --help prints it, so that neither drifts from the other.
TEST_F(CliTest, TheReferenceListsTheUsageText)
{
    std::ifstream doc(ORLO_LEVEL_DOC);
    ASSERT_TRUE(doc) << ORLO_LEVEL_DOC;
    std::string line, listed;
    bool inside = false;
    while (std::getline(doc, line)) {
        if (line == "<!-- orlo-level usage -->" || line == "<!-- end of orlo-level usage -->") {
            inside = !inside;
        } else if (inside && line.rfind("```", 0) != 0) {
            listed += line + "\n";
        }
    }
    EXPECT_FALSE(inside) << "the usage block is not closed";
    const CliRun help = Cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(listed, help.out);
}

// orlo-tone answers --help and refuses what it does not know, writing nothing; given a file it
// writes the tone its arguments ask for.
TEST_F(CliTest, ToneWritesOnlyWhatItIsAskedFor)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // what standard output or error must hold
    };
    const Case refused[] = {
        {{"--help"}, 0, "usage: orlo-tone"},
        {{"-h", "x.wav"}, 0, "usage: orlo-tone"},
        {{"--bogus", "x.wav"}, 2, "unknown option --bogus"},
        {{}, 2, "no output file given"},
        {{"x.wav", "0"}, 2, "bad SECONDS: 0"},
        {{"x.wav", "1", "30000"}, 2, "bad HZ: 30000"},
        {{"x.wav", "1", "440", "3"}, 2, "bad DBFS: 3"},
        {{"x.wav", "1", "440", "-6", "7"}, 2, "too many arguments"},
    };
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);  // where a stray file would land
    for (const Case& c : refused) {
        SCOPED_TRACE(c.out);
        const CliRun r = Cli(c.args, "/dev/null", ORLO_TONE);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.out + r.err).find(c.out), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "x.wav"));
        EXPECT_FALSE(fs::exists(dir_ / "--help"));
    }
    fs::current_path(cwd);
    // A -20 dBFS peak is a -23 dB level for a sine; two seconds of it.
    const std::string a = File("a.wav").string();
    for (const auto& args : {std::vector<std::string>{a, "2", "1000", "-20"},
                             std::vector<std::string>{"--dbfs=-20", "--seconds", "2", a}}) {
        ASSERT_EQ(Cli(args, "/dev/null", ORLO_TONE).status, 0);
        const CliRun level = Cli({"--json", File("a.wav").string()});
        const std::vector<Json> lines = JsonLines(level.out);
        ASSERT_EQ(lines.size(), 1u) << level.out << level.err;
        EXPECT_EQ(lines[0].at("duration"), 2);
        EXPECT_EQ(lines[0].at("weightedLevel"), -2300);
        EXPECT_NEAR(lines[0].at("peak").get<int>(), 3277, 1);  // 32767 at -20 dB, as the sine's samples reach it
        fs::remove(File("a.wav"));
    }
}

// A buffer that does not fit in memory fails that file with a reason, never the whole run.
TEST_F(CliTest, AFileWhoseBufferDoesNotFitFailsAlone)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under a virtual memory limit";
#else
    // One second of this header's rate is 256 MiB, more than the 200 MB the run may map. A
    // format read in full, since only a full read needs whole buffers.
    WriteSnd(File("huge_rate.wav"), SF_FORMAT_WAV | SF_FORMAT_ULAW, 2, 1 << 26, std::vector<int32_t>(2 * 4096));
    WriteWav(File("a.wav"), 1, 8000, 16, PcmBytes(Samples(2 * 8000, 1, Sine(1000, 8000, 16000)), 16));
    const std::string cmd = "ulimit -v 200000 && " + Quote(ORLO_LEVEL) + " --json " +
                            Quote(File("huge_rate.wav").string()) + " " + Quote(File("a.wav").string()) + " >" +
                            Quote((dir_ / "stdout").string()) + " 2>" + Quote((dir_ / "stderr").string());
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << "killed by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    const std::string err = ReadText(dir_ / "stderr");
    EXPECT_NE(err.find(File("huge_rate.wav").string() + ": not enough memory for its buffers"), std::string::npos)
        << err;
    const std::vector<Json> lines = JsonLines(ReadText(dir_ / "stdout"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("error"), "not enough memory for its buffers");
    EXPECT_EQ(lines[1].at("version"), 1);
#endif
}

// A report that cannot be written is a failure, not a silent success.
TEST_F(CliTest, AnUnwritableReportFails)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    WriteWav(File("a.wav"), 1, 8000, 16, PcmBytes(Samples(2 * 8000, 1, Sine(1000, 8000, 16000)), 16));
    for (const char* json : {"", "--json "}) {
        SCOPED_TRACE(json);
        const std::string cmd = Quote(ORLO_LEVEL) + " " + json + Quote(File("a.wav").string()) + " >/dev/full 2>" +
                                Quote((dir_ / "stderr").string());
        const int raw = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 1);
        EXPECT_NE(ReadText(dir_ / "stderr").find("cannot write the report"), std::string::npos);
    }
}

}  // namespace
