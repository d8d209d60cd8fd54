// orlo-level on the compressed formats a library holds, made by ffmpeg from generated signals:
// decoding only around the measured blocks gives the profile of a decode of every sample, MP3
// through libmpg123 measures as through FFmpeg's libraries, damage is measured alike both ways,
// FLAC read by its own frame index gives libsndfile's samples, and what the platform plays (M4A,
// WMA, Opus, files whose header lies about their length) measures as the source does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "Analysis.h"
#include "FfmpegSource.h"
#include "FlacSource.h"
#include "Mp3Frames.h"
#include "Mp3Source.h"
#include "Pcm16.h"
#include "SndfileSource.h"
#include "test_coded_file.h"
#include "test_sound_file.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Pink noise under a slow tremolo: block levels that vary over some 20 dB, as music's do.
void MakeSource(const fs::path& wav, int seconds, int rate, int channels, const std::string& pcm = "pcm_s16le")
{
    Ffmpeg("-f lavfi -i anoisesrc=d=" + std::to_string(seconds) + ":c=pink:seed=7:a=0.4,tremolo=f=0.37:d=0.9 -ar " +
           std::to_string(rate) + " -ac " + std::to_string(channels) + " -c:a " + pcm + " " + wav.string());
}

Analysis Measure(const fs::path& file, int32_t bufferBytes, bool decodeAll)
{
    AnalysisOptions options;  // the plug-in's own sampler
    options.bufferBytes = bufferBytes;
    options.fullRead = decodeAll;
    Analysis a;
    std::string error;
    EXPECT_TRUE(AnalyseFile(file.string(), options, a, error)) << file << ": " << error;
    return a;
}

enum class Exactness { Identical, Close };  // Close: level and spread within 0.05 dB

struct Codec {
    const char* name;
    const char* file;     // its name, and so its container
    const char* encoder;  // ffmpeg's arguments
    int rate, channels;
    Exactness exactness;
    const char* decoder;  // what the report's "stored as" names
};

class SparseDecode : public TempDirTest, public ::testing::WithParamInterface<Codec> {};

// The sparse read of one file against --decode-all's, in buffers of the given size.
void ExpectSparseAsFull(const fs::path& coded, int32_t bufferBytes, const Codec& c)
{
    SCOPED_TRACE("buffers of " + std::to_string(bufferBytes) + " bytes");
    const Analysis sparse = Measure(coded, bufferBytes, false);
    const Analysis full = Measure(coded, bufferBytes, true);
    EXPECT_TRUE(sparse.sparse);
    EXPECT_FALSE(full.sparse);
    EXPECT_NE(sparse.format.stored.find(c.decoder), std::string::npos) << sparse.format.stored;
    EXPECT_EQ(sparse.format.stored, full.format.stored);
    EXPECT_EQ(full.profile.version, 1);
    EXPECT_GT(full.profile.histogramSum, 0u);
    EXPECT_EQ(sparse.buffers, full.buffers);
    EXPECT_EQ(sparse.wholeBlocks, full.wholeBlocks);
    if (c.exactness == Exactness::Identical) {
        EXPECT_EQ(std::memcmp(&sparse.profile, &full.profile, sizeof(LevelProfile)), 0)
            << "level " << sparse.profile.weightedLevel << " against " << full.profile.weightedLevel << ", peak "
            << sparse.profile.peak << " against " << full.profile.peak;
    } else {
        EXPECT_NEAR(sparse.profile.weightedLevel, full.profile.weightedLevel, 5);
        EXPECT_NEAR(sparse.profile.spread, full.profile.spread, 5);
    }
    // From three minutes on, 500 blocks of the thousands there are measured: most is never decoded.
    if (full.wholeBlocks > 7000) {
        EXPECT_LT(sparse.framesDecoded, full.framesDecoded * 7 / 10) << sparse.framesDecoded;
    }
}

TEST_P(SparseDecode, GivesTheProfileOfADecodeOfEverySample)
{
    const Codec& c = GetParam();
    // Short: fewer blocks than the engine takes, so it reads one after another. Three minutes:
    // 500 blocks spread out. Buffers of one second, of 1764 frames (blocks split across
    // buffers) and of 960 frames (shorter than a block: gathered by the carry).
    for (int seconds : {8, 180}) {
        SCOPED_TRACE(std::to_string(seconds) + " s");
        const fs::path wav = dir_ / "source.wav", coded = dir_ / c.file;
        MakeSource(wav, seconds, c.rate, c.channels);
        Ffmpeg("-i " + wav.string() + " " + c.encoder + " " + coded.string());
        const int32_t frameBytes = 2 * c.channels;
        for (int32_t bufferBytes : {0, 1764 * frameBytes, 960 * frameBytes})
            ExpectSparseAsFull(coded, bufferBytes, c);
    }
}

// An hour: the 500 blocks lie among 100,000 frames and more, each found by the index. Rates and
// encoders that keep the encoding short; a minute of the source looped.
TEST_F(SparseDecode, AnHourLongTrackGivesTheProfileOfADecodeOfEverySample)
{
    const Codec cases[] = {
        {"Mp3Vbr32k", "a.mp3", "-c:a libmp3lame -q:a 6 -compression_level 9", 32000, 2, Exactness::Identical, "mpg123"},
        {"Mp3Cbr44kPlaced", "a.mp3", "-c:a libmp3lame -b:a 64k -compression_level 9", 44100, 2, Exactness::Identical,
         "mpg123"},
        {"Mp3Cbr16kMono", "a.mp3", "-c:a libmp3lame -b:a 24k -compression_level 9", 16000, 1, Exactness::Identical,
         "MPEG audio layer 3"},
        {"Flac8kMono", "a.flac", "-c:a flac", 8000, 1, Exactness::Identical, "FLAC"},
        // An M4A's packets found by its own sample table, read in pieces.
        {"AacLc8kMono", "a.m4a", "-c:a aac -aac_pns 0 -b:a 24k", 8000, 1, Exactness::Identical, "AAC"},
        {"Alac8kMono", "a.m4a", "-c:a alac", 8000, 1, Exactness::Identical, "ALAC"},
        {"Vorbis8kMono", "a.ogg", "-c:a libvorbis -q:a 0", 8000, 1, Exactness::Identical, "Vorbis"},
        {"OpusMono", "a.opus", "-c:a libopus -b:a 24k -application lowdelay -compression_level 0", 48000, 1,
         Exactness::Close, "Opus"},
    };
    for (const Codec& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wav = dir_ / "minute.wav", coded = dir_ / c.file;
        MakeSource(wav, 60, c.rate, c.channels);
        Ffmpeg("-stream_loop 59 -i " + wav.string() + " " + c.encoder + " " + coded.string());
        ExpectSparseAsFull(coded, 1764 * 2 * c.channels, c);
        const Analysis sparse = Measure(coded, 0, false);
        EXPECT_EQ(sparse.duration, 3600);
        EXPECT_TRUE(sparse.notes.empty()) << sparse.notes.front();  // read by its index, not by a fallback
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SparseDecode,
    ::testing::Values(
        Codec{"Mp3Cbr44k", "a.mp3", "-c:a libmp3lame -b:a 128k", 44100, 2, Exactness::Identical, "mpg123"},
        Codec{"Mp3Vbr44k", "a.mp3", "-c:a libmp3lame -q:a 2", 44100, 2, Exactness::Identical, "mpg123"},
        // Mono, and the lower rates' one-granule frames: FFmpeg's decoder, which settles exactly.
        Codec{"Mp3Vbr44kMono", "a.mp3", "-c:a libmp3lame -q:a 2", 44100, 1, Exactness::Identical, "MPEG audio layer 3"},
        Codec{"Mp3Cbr22k", "a.mp3", "-c:a libmp3lame -b:a 32k", 22050, 1, Exactness::Identical, "MPEG audio layer 3"},
        Codec{"Mp3Vbr22k", "a.mp3", "-c:a libmp3lame -q:a 6", 22050, 2, Exactness::Identical, "MPEG audio layer 3"},
        Codec{"Mp3Id3v1", "a.mp3", "-c:a libmp3lame -b:a 96k -write_id3v1 1 -metadata title=t", 44100, 2,
              Exactness::Identical, "mpg123"},
        // No encoder's tag: the demuxer finds the frames, FFmpeg's decoder decodes them.
        Codec{"Mp3Untagged", "a.mp3", "-c:a libmp3lame -b:a 128k -write_xing 0", 44100, 2, Exactness::Identical,
              "MPEG audio layer 3"},
        Codec{"AacLc", "a.m4a", "-c:a aac -aac_pns 0 -b:a 128k", 44100, 2, Exactness::Identical, "AAC"},
        Codec{"Alac", "a.m4a", "-c:a alac", 44100, 2, Exactness::Identical, "ALAC"},
        // Noise substitution draws from the decoder's running random state.
        Codec{"AacLcNoiseBands", "a.m4a", "-c:a aac -b:a 96k", 44100, 2, Exactness::Close, "AAC"},
        Codec{"Vorbis", "a.ogg", "-c:a libvorbis -q:a 4", 44100, 2, Exactness::Identical, "Vorbis"},
        Codec{"Opus", "a.opus", "-c:a libopus -b:a 96k", 48000, 2, Exactness::Close, "Opus"},
        Codec{"OpusMono", "a.opus", "-c:a libopus -b:a 48k", 48000, 1, Exactness::Close, "Opus"},
        Codec{"Flac", "a.flac", "-c:a flac", 44100, 2, Exactness::Identical, "FLAC"}),
    [](const ::testing::TestParamInfo<Codec>& info) { return std::string(info.param.name); });

// Every frame a source gives, read in pieces of `piece` frames; a failure is the test's unless
// the caller takes its reason.
std::string ReadAll(AudioSource& source, int64_t piece, std::string* failure = nullptr)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(piece * source.FrameBytes()));
    std::string out, error;
    for (;;) {
        const int64_t got = source.Read(buffer.data(), piece, error);
        if (failure != nullptr)
            *failure = error;
        else
            EXPECT_GE(got, 0) << error;
        if (got <= 0)
            return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got * source.FrameBytes()));
    }
}

// 16-bit little-endian PCM bytes as libsndfile's 32-bit integers.
std::vector<int32_t> Pcm16AsInt32(const std::string& bytes)
{
    std::vector<int32_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t s;
        std::memcpy(&s, &bytes[2 * i], 2);
        samples[i] = static_cast<int32_t>(s) * 65536;
    }
    return samples;
}

struct FlacCase {
    const char* name;
    int bits, channels, rate;
    int frameSize;  // ffmpeg's -frame_size; 0: its own; -1: written by libsndfile (8-bit)
    int seconds;
};

// A FLAC file of pink noise, encoded by ffmpeg (16 and 24-bit) or libsndfile (8-bit, which
// ffmpeg does not write).
void MakeFlac(const fs::path& dir, const FlacCase& c, const fs::path& flac)
{
    const fs::path wav = dir / "source.wav";
    MakeSource(wav, c.seconds, c.rate, c.channels, c.bits == 24 ? "pcm_s24le" : "pcm_s16le");
    if (c.frameSize < 0) {
        SF_INFO info{};
        SNDFILE* in = sf_open(wav.c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr);
        std::vector<int32_t> samples(static_cast<size_t>(info.frames * info.channels));
        sf_readf_int(in, samples.data(), info.frames);
        sf_close(in);
        WriteSound(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, c.channels, c.rate, samples);
        return;
    }
    Ffmpeg("-i " + wav.string() + " -c:a flac" + (c.bits == 24 ? " -sample_fmt s32" : " -sample_fmt s16") +
           (c.frameSize > 0 ? " -frame_size " + std::to_string(c.frameSize) : "") + " " + flac.string());
}

void PrintTo(const FlacCase& c, std::ostream* os) { *os << c.name; }

class FlacIndex : public TempDirTest, public ::testing::WithParamInterface<FlacCase> {};

// The frames found from their headers give libsndfile's samples byte for byte, read in order or
// a block at a time anywhere, and so its profile, sparse or in full.
TEST_P(FlacIndex, ReadsLibsndfilesSamples)
{
    const FlacCase& c = GetParam();
    const fs::path flac = dir_ / "a.flac";
    MakeFlac(dir_, c, flac);
    FlacSource indexed;
    SndfileSource snd;
    std::string error;
    ASSERT_TRUE(indexed.Open(flac.string(), error)) << error;
    ASSERT_TRUE(snd.Open(flac.string(), error)) << error;
    const AudioFormat &format = indexed.Format(), &expectedFormat = snd.Format();
    EXPECT_EQ(format.frames, expectedFormat.frames);
    EXPECT_EQ(format.declaredFrames, expectedFormat.declaredFrames);
    EXPECT_EQ(format.sampleRate, c.rate);
    EXPECT_EQ(format.channels, c.channels);
    EXPECT_EQ(format.bitsPerSample, expectedFormat.bitsPerSample);
    EXPECT_EQ(format.stored, expectedFormat.stored);
    EXPECT_TRUE(format.decodedTo16Bit);

    // Pieces that split frames and blocks.
    const std::string expected = ReadAll(snd, 3001);
    ASSERT_EQ(expected.size(), static_cast<size_t>(format.frames * indexed.FrameBytes()));
    EXPECT_TRUE(ReadAll(indexed, 3001) == expected);
    EXPECT_EQ(indexed.FramesDecoded(), format.frames);
    EXPECT_TRUE(indexed.Complete(error)) << error;

    // A block across each of a few frame boundaries, last first: each read decodes only its frames.
    FlacSource seeking;
    ASSERT_TRUE(seeking.Open(flac.string(), error, UINT64_MAX)) << error;  // indexed, however large
    const std::vector<FlacSource::Frame>& frames = seeking.Frames();
    ASSERT_GE(frames.size(), 2u);
    const int32_t frameBytes = seeking.FrameBytes();
    std::vector<uint8_t> block(static_cast<size_t>(BLOCK_FRAMES * frameBytes));
    for (size_t k = frames.size() - 1; k > 0; k = k > 7 ? k - 7 : k - 1) {
        const int64_t at = std::max<int64_t>(frames[k].first - 100, 0);
        const int64_t want = std::min<int64_t>(BLOCK_FRAMES, format.frames - at);
        const int64_t decodedBefore = seeking.FramesDecoded();
        ASSERT_EQ(seeking.ReadAt(at, block.data(), BLOCK_FRAMES, error), want) << error;
        EXPECT_EQ(std::memcmp(block.data(), expected.data() + at * frameBytes, static_cast<size_t>(want * frameBytes)),
                  0)
            << "at frame " << at;
        int64_t spanned = 0;
        for (size_t j = 0; j < frames.size(); ++j)
            if (frames[j].first < at + want && frames[j].first + frames[j].blockSize > at)
                spanned += frames[j].blockSize;
        EXPECT_LE(seeking.FramesDecoded() - decodedBefore, spanned);
    }

    // libsndfile's samples as a WAV file, fed as they lie: the profile to match.
    const fs::path pcm = dir_ / "libsndfile.wav";
    WriteSound(pcm, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.channels, c.rate, Pcm16AsInt32(expected));
    for (int32_t bufferBytes : {0, 1764 * frameBytes, 960 * frameBytes}) {
        SCOPED_TRACE("buffers of " + std::to_string(bufferBytes) + " bytes");
        const Analysis sparse = Measure(flac, bufferBytes, false);
        const Analysis full = Measure(flac, bufferBytes, true);
        const Analysis reference = Measure(pcm, bufferBytes, false);
        EXPECT_TRUE(sparse.sparse);
        EXPECT_EQ(full.profile.version, 1);
        EXPECT_EQ(std::memcmp(&sparse.profile, &full.profile, sizeof(LevelProfile)), 0);
        EXPECT_EQ(std::memcmp(&sparse.profile, &reference.profile, sizeof(LevelProfile)), 0)
            << "level " << sparse.profile.weightedLevel << " against " << reference.profile.weightedLevel;
        EXPECT_EQ(sparse.buffers, reference.buffers);
        EXPECT_EQ(full.framesDecoded, format.frames);
        // Whole FLAC frames, ending with the last: the index's reading, not libsndfile's.
        const int64_t last = frames.back().blockSize, size = frames.front().blockSize;
        EXPECT_EQ((sparse.framesDecoded - last) % size, 0) << sparse.framesDecoded;
        if (c.seconds >= 180) {
            EXPECT_LT(sparse.framesDecoded, format.frames / 2) << sparse.framesDecoded;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FlacIndex,
                         ::testing::Values(FlacCase{"Stereo16", 16, 2, 44100, 0, 180},
                                           FlacCase{"Mono16Short", 16, 1, 44100, 0, 3},
                                           FlacCase{"Stereo24At96k", 24, 2, 96000, 0, 20},
                                           FlacCase{"Mono24At96kOddFrames", 24, 1, 96000, 1153, 180},
                                           FlacCase{"Stereo16OddFrames", 16, 2, 44100, 1001, 30},
                                           // Frames of 200 samples: a block spans six.
                                           FlacCase{"Stereo24SmallFrames", 24, 2, 44100, 200, 10},
                                           FlacCase{"Stereo8", 8, 2, 22050, -1, 20}),
                         [](const ::testing::TestParamInfo<FlacCase>& info) { return std::string(info.param.name); });

// The integer conversion gives what libsndfile's doubles give, over every sample value.
TEST(FlacSamples, ConvertAsLibsndfilesDoublesDo)
{
    for (int bits : {8, 12, 16, 20, 24}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        const int32_t top = (1 << (bits - 1)) - 1;
        int mismatches = 0;
        for (int32_t s = -top - 1; s <= top; ++s)
            mismatches += IntegerTo16Bit(s, bits) != To16Bit(s / static_cast<double>(1 << (bits - 1)));
        EXPECT_EQ(mismatches, 0);
        EXPECT_EQ(IntegerTo16Bit(top, bits), bits <= 16 ? top << (16 - bits) : 32767);
        EXPECT_EQ(IntegerTo16Bit(-top - 1, bits), -32768);
    }
}

uint16_t FlacCrc16(const uint8_t* b, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (b[i] << 8));
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

uint8_t FlacCrc8(const std::string& b)
{
    uint8_t crc = 0;
    for (unsigned char byte : b) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// A number in the frame header's UTF-8-like code.
std::string CodedNumber(uint64_t v)
{
    if (v < 0x80)
        return std::string(1, static_cast<char>(v));
    int extra = 1;
    while (extra < 6 && v >= (uint64_t{1} << (6 * extra + 6 - extra)))
        ++extra;
    std::string out(1, static_cast<char>((0xFF00 >> (extra + 1)) | (v >> (6 * extra))));
    for (int i = extra - 1; i >= 0; --i)
        out += static_cast<char>(0x80 | ((v >> (6 * i)) & 0x3F));
    return out;
}

// The same stream with each frame's header numbering what `number` says, both CRCs made anew:
// its first sample where variable, its own number where not.
std::string Renumbered(const std::string& bytes, const std::vector<FlacSource::Frame>& frames, bool variable,
                       const std::function<uint64_t(size_t)>& number)
{
    std::string out = bytes.substr(0, frames.front().offset);
    for (size_t k = 0; k < frames.size(); ++k) {
        const size_t at = frames[k].offset, end = k + 1 < frames.size() ? frames[k + 1].offset : bytes.size();
        const uint8_t lead = static_cast<uint8_t>(bytes[at + 4]);
        size_t n = 5;  // past the coded number
        while ((lead & 0x80) != 0 && n - 5 < 6 && ((lead << (n - 4)) & 0x80) != 0)
            ++n;
        const int sizeCode = static_cast<uint8_t>(bytes[at + 2]) >> 4, rateCode = bytes[at + 2] & 0x0F;
        const size_t extras = (sizeCode == 6   ? 1
                               : sizeCode == 7 ? 2
                                               : 0) +
                              (rateCode == 12   ? 1
                               : rateCode >= 13 ? 2
                                                : 0);
        std::string header = bytes.substr(at, 4) + CodedNumber(number(k)) + bytes.substr(at + n, extras);
        if (variable)
            header[1] = static_cast<char>(0xF9);
        header += static_cast<char>(FlacCrc8(header));
        std::string frame = header + bytes.substr(at + n + extras + 1, end - at - n - extras - 1 - 2);
        const uint16_t crc = FlacCrc16(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        out += frame + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
    }
    return out;
}

std::string ToVariableBlocking(const std::string& bytes, const std::vector<FlacSource::Frame>& frames)
{
    return Renumbered(bytes, frames, true, [&frames](size_t k) { return static_cast<uint64_t>(frames[k].first); });
}

using FlacDamage = TempDirTest;

// What the index cannot vouch for, or a frame that does not decode, is read as before the index
// (libsndfile, which refuses these, then FFmpeg's libraries, with a note); what it can (a tag
// before, bytes after, variable blocking) it reads as libsndfile does; a stream that ends early
// (no frame follows, its last one cut) it reads up to there, with a note.
TEST_F(FlacDamage, IsReadAsBeforeOrRefusedWithAReason)
{
    const fs::path intact = dir_ / "intact.flac";
    MakeFlac(dir_, FlacCase{"", 16, 2, 44100, 1153, 30}, intact);
    const std::string bytes = ReadBytes(intact);
    FlacSource source;
    std::string error;
    ASSERT_TRUE(source.Open(intact.string(), error)) << error;
    const std::vector<FlacSource::Frame> frames = source.Frames();
    const std::string samples = ReadAll(source, 4096);
    const FlacSource::Frame middle = frames[frames.size() / 2];
    std::string header = bytes, audio = bytes;
    header[middle.offset + 2] ^= 0x10;  // its block size code: the CRC-8 fails
    audio.replace(middle.offset + 100, 20, std::string(20, '\x55'));
    std::string crc = bytes;
    crc[frames[frames.size() / 2 + 1].offset - 1] ^= 1;  // the audio decodes, its CRC-16 fails
    const std::string id3 = std::string("ID3\x04\0\0\0\0\0\x0a", 10) + std::string(10, '\0');

    enum Verdict { Indexed, NotIndexed, FrameFails, EndsEarly };
    const struct {
        const char* what;
        std::string bytes;
        Verdict verdict;
        const char* reason;  // what FlacSource says
    } cases[] = {
        {"a frame's header damaged", header, NotIndexed, "no frame found after sample "},
        {"a frame's audio damaged", audio, FrameFails, "does not decode"},
        {"a frame's CRC-16 damaged", crc, FrameFails, "does not decode"},
        {"cut in the middle", bytes.substr(0, bytes.size() / 2), EndsEarly, ""},
        {"cut inside the last frame", bytes.substr(0, bytes.size() - 5), FrameFails, "does not decode"},
        {"no metadata", bytes.substr(0, 30), NotIndexed, "no STREAMINFO"},
        {"an ID3v2 tag before", id3 + bytes, Indexed, ""},
        {"bytes after the last frame", bytes + std::string(300, '\x55'), Indexed, ""},
        {"variable blocking", ToVariableBlocking(bytes, frames), Indexed, ""},
    };
    const Analysis reference = Measure(intact, 0, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / "case.flac";
        WriteBytes(file, c.bytes);
        FlacSource damaged;
        std::string why;
        const bool opened = damaged.Open(file.string(), why);
        EXPECT_EQ(opened, c.verdict != NotIndexed) << why;
        if (opened) {
            // In order, and its last frame alone.
            FlacSource last;
            ASSERT_TRUE(last.Open(file.string(), why));
            EXPECT_EQ(ReadAll(damaged, 4096, &why) == samples, c.verdict == Indexed);
            std::vector<uint8_t> frame(4);
            const int64_t read = last.ReadAt(last.Format().frames - 1, frame.data(), 1, why);
            EXPECT_EQ(read == 1, c.verdict == Indexed || c.verdict == EndsEarly || c.bytes.size() == bytes.size())
                << why;
        }
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        if (c.verdict == Indexed || c.verdict == EndsEarly) {
            EXPECT_EQ(why, "");
        }
        // Measured as the intact file, or as before the index: with libsndfile's refusal noted, or
        // failing with a reason. Never otherwise.
        for (bool decodeAll : {false, true}) {
            SCOPED_TRACE(decodeAll ? "--decode-all" : "sparse");
            AnalysisOptions options;
            options.fullRead = decodeAll;
            Analysis a;
            std::string failure;
            const bool measured = AnalyseFile(file.string(), options, a, failure);
            const bool asIntact =
                measured && a.notes.empty() && std::memcmp(&a.profile, &reference.profile, sizeof(LevelProfile)) == 0;
            const bool asBefore =
                measured ? !a.notes.empty() && a.notes[0].rfind("libsndfile refused it", 0) == 0 : failure != "";
            const bool short_ = measured && !a.notes.empty() && a.notes[0].rfind("the header declares", 0) == 0 &&
                                a.sparse == !decodeAll;
            EXPECT_TRUE(asIntact || asBefore || (short_ && c.verdict == EndsEarly)) << failure;
            // Every frame decoded, libsndfile meets the damage; read sparsely, only if the sampler
            // chose a block in the damaged frame.
            if (c.verdict == Indexed) {
                EXPECT_TRUE(asIntact);
            } else if (c.verdict == EndsEarly) {
                EXPECT_TRUE(short_);
            } else if (c.verdict == NotIndexed || decodeAll) {
                EXPECT_TRUE(asBefore);
            }
        }
    }
    for (const std::string& other : {std::string(), ReadBytes(dir_ / "source.wav")}) {
        WriteBytes(dir_ / "other.flac", other);
        FlacSource refused;
        EXPECT_FALSE(refused.Open((dir_ / "other.flac").string(), error));
        EXPECT_NE(error, "");
    }
}

// A frame header whose number lies (its CRCs made to match) in a stream whose frames are
// searched for by those numbers, as in a file of 32 MB or more: each block around it reads the
// intact stream's samples or fails with a reason, the search having sent it to the index with a
// note; never other samples.
TEST_F(FlacDamage, AFrameNumberThatLiesIsNotReadAsAnother)
{
    const fs::path intact = dir_ / "intact.flac", lying = dir_ / "lying.flac";
    MakeFlac(dir_, FlacCase{"", 16, 2, 44100, 1152, 30}, intact);
    FlacSource source;
    std::string error;
    ASSERT_TRUE(source.Open(intact.string(), error)) << error;
    const std::vector<FlacSource::Frame> frames = source.Frames();
    const std::string samples = ReadAll(source, 4096);
    const size_t liar = frames.size() / 2;
    for (const uint64_t says : {uint64_t{liar + 3}, uint64_t{liar - 3}, uint64_t{frames.size() + 10}}) {
        SCOPED_TRACE("frame " + std::to_string(liar) + " numbered " + std::to_string(says));
        WriteBytes(lying, Renumbered(ReadBytes(intact), frames, false,
                                     [&](size_t k) { return k == liar ? says : static_cast<uint64_t>(k); }));
        int fallbacks = 0;
        for (size_t k = liar - 5; k <= liar + 5; ++k) {
            FlacSource searched;
            ASSERT_TRUE(searched.Open(lying.string(), error, 0)) << error;
            ASSERT_TRUE(searched.Searched());
            std::vector<uint8_t> block(1024 * 4);
            const int64_t at = frames[k].first + 100;
            const int64_t got = searched.ReadAt(at, block.data(), 1024, error);
            if (got < 0) {
                EXPECT_NE(error, "");
                ++fallbacks;
                continue;
            }
            ASSERT_EQ(got, 1024);
            EXPECT_EQ(std::memcmp(block.data(), samples.data() + at * 4, block.size()), 0) << "frame " << k;
            fallbacks += !searched.Notes().empty();
        }
        EXPECT_GT(fallbacks, 0);  // the block in the lying frame, at least, is not searched for by it
    }
}

// Ogg pages carry a CRC over the whole page, its own field taken as zero.
uint32_t OggCrc(const std::string& page)
{
    uint32_t crc = 0;
    for (unsigned char byte : page) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Every sample of a 16-bit source, as Read hands them out.
std::vector<int16_t> ReadAll(AudioSource& source)
{
    const std::string bytes = ReadAll(source, 4096);
    std::vector<int16_t> all(bytes.size() / sizeof(int16_t));
    std::memcpy(all.data(), bytes.data(), all.size() * sizeof(int16_t));
    return all;
}

double PeakDb(const LevelProfile& p) { return 20 * std::log10(std::max<double>(p.peak, 1)); }

using Mp3Decoders = TempDirTest;

struct Mp3Case {
    const char* what;
    const char* encoder;  // LAME's arguments
    int rate, channels;
};

// A minute of the source encoded by LAME, in dir.
fs::path MakeMp3(const fs::path& dir, const Mp3Case& c)
{
    const fs::path wav = dir / "source.wav", mp3 = dir / "a.mp3";
    MakeSource(wav, 60, c.rate, c.channels);
    Ffmpeg("-i " + wav.string() + " -c:a libmp3lame " + c.encoder + " " + mp3.string());
    return mp3;
}

// libmpg123 gives FFmpeg's samples where FFmpeg puts them, to a rounding, and so its levels: a
// decoder that shifted, dropped or scaled samples would show here.
TEST_F(Mp3Decoders, Mpg123MeasuresAsFfmpegDoes)
{
    const Mp3Case cases[] = {
        {"CBR 44.1 kHz", "-b:a 128k", 44100, 2},
        {"VBR 44.1 kHz", "-q:a 2", 44100, 2},
        {"CBR 22.05 kHz mono", "-b:a 32k", 22050, 1},
        {"VBR 22.05 kHz", "-q:a 6", 22050, 2},
        {"ID3v1", "-b:a 96k -write_id3v1 1 -metadata title=t", 44100, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path mp3 = MakeMp3(dir_, c);
        AnalysisOptions options;
        options.fullRead = true;
        std::string error;
        Mp3Frames scanned;
        ASSERT_TRUE(ScanMp3Frames(mp3.string(), scanned));
        Mp3Source measured;
        ASSERT_TRUE(measured.Open(std::move(scanned), false, error)) << error;
        Analysis ours;
        ASSERT_TRUE(AnalyseSource(measured, options, ours, error)) << error;
        FfmpegSource ffmpeg;
        ASSERT_TRUE(ffmpeg.Open(mp3.string(), false, error)) << error;
        Analysis theirs;
        ASSERT_TRUE(AnalyseSource(ffmpeg, options, theirs, error)) << error;
        EXPECT_EQ(ours.format.declaredFrames, theirs.format.declaredFrames);
        EXPECT_EQ(ours.duration, theirs.duration);
        EXPECT_NEAR(ours.profile.weightedLevel, theirs.profile.weightedLevel, 5);
        EXPECT_NEAR(ours.profile.spread, theirs.profile.spread, 5);
        EXPECT_NEAR(PeakDb(ours.profile), PeakDb(theirs.profile), 0.05);

        Mp3Frames scan;
        ASSERT_TRUE(ScanMp3Frames(mp3.string(), scan));
        Mp3Source mpg123;
        ASSERT_TRUE(mpg123.Open(std::move(scan), false, error)) << error;
        FfmpegSource again;
        ASSERT_TRUE(again.Open(mp3.string(), false, error)) << error;
        const std::vector<int16_t> a = ReadAll(mpg123), b = ReadAll(again);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(static_cast<int64_t>(a.size()), mpg123.Format().frames * c.channels);
        size_t apart = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_LE(std::abs(a[i] - b[i]), 1) << "sample " << i;
            apart += a[i] != b[i];
        }
        EXPECT_LT(apart, a.size() / 100);
    }
}

// The decoder each MP3 is measured by gives at any block, after its pre-roll, the very samples of
// a decode from the start: libmpg123 in MPEG-1 stereo, FFmpeg's decoder in mono and at the lower
// rates, where libmpg123's would differ by a step in rare samples and so, rarely, in a profile.
TEST_F(Mp3Decoders, ReadsAtBlocksGiveTheSamplesOfAFullDecode)
{
    const Mp3Case cases[] = {
        {"VBR 44.1 kHz", "-q:a 2", 44100, 2},      {"CBR 48 kHz", "-b:a 320k", 48000, 2},
        {"VBR 32 kHz", "-q:a 4", 32000, 2},        {"VBR 44.1 kHz mono", "-q:a 2", 44100, 1},
        {"CBR 32 kHz mono", "-b:a 96k", 32000, 1}, {"VBR 22.05 kHz", "-q:a 2", 22050, 2},
        {"CBR 16 kHz mono", "-b:a 32k", 16000, 1},
    };
    const auto open = [](const fs::path& mp3, bool sparse) -> std::unique_ptr<AudioSource> {
        Mp3Frames scan;
        std::string error;
        EXPECT_TRUE(ScanMp3Frames(mp3.string(), scan));
        if (Mp3Source::SettlesExactly(scan)) {
            auto source = std::make_unique<Mp3Source>();
            EXPECT_TRUE(source->Open(std::move(scan), sparse, error)) << error;
            return source;
        }
        auto source = std::make_unique<FfmpegSource>();
        EXPECT_TRUE(source->Open(mp3.string(), sparse, error)) << error;
        return source;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path mp3 = MakeMp3(dir_, c);
        const std::vector<int16_t> full = ReadAll(*open(mp3, false));
        const std::unique_ptr<AudioSource> sparse = open(mp3, true);
        ASSERT_TRUE(sparse->SeeksExactly());
        const int64_t frames = static_cast<int64_t>(full.size()) / c.channels, block = 1024;
        ASSERT_EQ(frames, sparse->Format().frames);
        std::vector<int16_t> got(static_cast<size_t>(block * c.channels));
        size_t differing = 0;
        uint32_t random = 12345;
        for (int64_t at = 0; at + block <= frames; at += block + (random = random * 1664525u + 1013904223u) % 40000) {
            std::string error;
            ASSERT_EQ(sparse->ReadAt(at, reinterpret_cast<uint8_t*>(got.data()), block, error), block) << error;
            differing += !std::equal(got.begin(), got.end(), full.begin() + at * c.channels);
        }
        EXPECT_EQ(differing, 0u);
    }
}

// A damaged MP3 is measured, or fails with a reason, alike sparse and in full: main data of
// garbage through libmpg123; side information that does not fit, and broken frame headers,
// through FFmpeg's libraries, which skip what does not decode.
TEST_F(Mp3Decoders, DamageMeasuresAlikeSparseAndInFull)
{
    const fs::path wav = dir_ / "source.wav", intact = dir_ / "intact.mp3";
    MakeSource(wav, 60, 44100, 2);
    Ffmpeg("-i " + wav.string() + " -c:a libmp3lame -q:a 2 " + intact.string());
    Mp3Frames scan;
    ASSERT_TRUE(ScanMp3Frames(intact.string(), scan));
    const std::string bytes = ReadBytes(intact);
    const size_t mid = scan.frames.size() / 2;
    std::mt19937 random(5);
    // Frames [mid, mid + count) overwritten from `from` bytes into each frame to its end.
    auto garble = [&](size_t count, size_t from, size_t upTo) {
        std::string b = bytes;
        for (size_t k = mid; k < mid + count; ++k)
            for (size_t i = from; i < std::min<size_t>(upTo, scan.frames[k].size); ++i)
                b[scan.frames[k].offset + i] = static_cast<char>(random());
        return b;
    };
    std::string run = bytes;
    for (size_t i = 0; i < 5000; ++i)
        run[scan.frames[mid].offset + 100 + i] = static_cast<char>(random());
    const struct {
        const char* what;
        std::string bytes;
        const char* decoder;
        const char* note;
    } cases[] = {
        {"main data garbled", garble(300, 36, SIZE_MAX), "mpg123", ""},
        {"side information garbled", garble(40, 4, 36), "MPEG audio layer 3",
         "libmpg123 stopped (damaged: the side information at MP3 frame"},
        {"bytes overwritten across frames", run, "MPEG audio layer 3", "the header declares"},
        {"cut mid-frame", bytes.substr(0, scan.frames[mid].offset + 100), "MPEG audio layer 3", "the header declares"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / "damaged.mp3";
        WriteBytes(file, c.bytes);
        const Analysis sparse = Measure(file, 0, false), full = Measure(file, 0, true);
        EXPECT_EQ(full.profile.valid, 1);
        EXPECT_EQ(std::memcmp(&sparse.profile, &full.profile, sizeof(LevelProfile)), 0)
            << "level " << sparse.profile.weightedLevel << " against " << full.profile.weightedLevel;
        EXPECT_NE(sparse.format.stored.find(c.decoder), std::string::npos) << sparse.format.stored;
        EXPECT_EQ(sparse.format.stored, full.format.stored);
        std::string notes;
        for (const std::string& n : sparse.notes)
            notes += n + "\n";
        EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
        if (*c.note == '\0') {
            EXPECT_EQ(notes, "");
        }
    }
}

struct DemuxedPacket {
    int64_t pos;
    int size;
    uint32_t skip;  // the encoder's delay the decoder is told to skip
};

std::vector<DemuxedPacket> DemuxPackets(const fs::path& file)
{
    std::vector<DemuxedPacket> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0)
        return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        size_t sideSize = 0;
        const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
        out.push_back({pkt->pos, pkt->size, side != nullptr && sideSize >= 4 ? AV_RL32(side) : 0u});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

using Mp3FrameScan = TempDirTest;

// The frames found from their headers are the demuxer's packets, byte for byte where they lie.
TEST_F(Mp3FrameScan, FindsTheDemuxersPackets)
{
    const fs::path wav = dir_ / "source.wav";
    MakeSource(wav, 20, 44100, 2);
    for (const char* encoder : {"-b:a 128k", "-q:a 2", "-ar 22050 -ac 1 -b:a 32k", "-ar 8000 -q:a 7",
                                "-q:a 4 -write_id3v1 1 -metadata title=t", "-q:a 4 -id3v2_version 0"}) {
        SCOPED_TRACE(encoder);
        const fs::path mp3 = dir_ / "a.mp3";
        Ffmpeg("-i " + wav.string() + " -c:a libmp3lame " + encoder + " " + mp3.string());
        Mp3Frames scan;
        ASSERT_TRUE(ScanMp3Frames(mp3.string(), scan));
        const std::vector<DemuxedPacket> packets = DemuxPackets(mp3);
        ASSERT_EQ(scan.frames.size(), packets.size());
        for (size_t k = 0; k < packets.size(); ++k) {
            ASSERT_EQ(static_cast<int64_t>(scan.frames[k].offset), packets[k].pos) << "frame " << k;
            ASSERT_EQ(scan.frames[k].size, packets[k].size) << "frame " << k;
        }
        EXPECT_EQ(static_cast<uint32_t>(scan.encoderDelay + 529), packets[0].skip);
    }
}

// What the scan cannot vouch for is left to the demuxer.
TEST_F(Mp3FrameScan, RefusesWhatItCannotVouchFor)
{
    const fs::path wav = dir_ / "source.wav";
    MakeSource(wav, 5, 44100, 2);
    const fs::path tagged = dir_ / "tagged.mp3", plain = dir_ / "plain.mp3";
    Ffmpeg("-i " + wav.string() + " -c:a libmp3lame -q:a 2 " + tagged.string());
    Ffmpeg("-i " + wav.string() + " -c:a libmp3lame -q:a 2 -write_xing 0 " + plain.string());
    const std::string bytes = ReadBytes(tagged);
    Mp3Frames intact;
    ASSERT_TRUE(ScanMp3Frames(tagged.string(), intact));
    std::string damaged = bytes;
    damaged[intact.frames[intact.frames.size() / 2].offset + 1] = 0;  // no sync word there
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no encoder's tag", ReadBytes(plain)},
        {"cut short", bytes.substr(0, bytes.size() - 100)},
        {"bytes after the frames", bytes + std::string(300, '\x55')},
        {"a frame's header damaged", damaged},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / "case.mp3";
        WriteBytes(file, c.bytes);
        Mp3Frames scan;
        EXPECT_FALSE(ScanMp3Frames(file.string(), scan));
    }
}

// The last page's granule position moved on by `frames`: the stream claims to be longer.
void LengthenOgg(const fs::path& file, uint64_t frames)
{
    std::string bytes = ReadBytes(file);
    const size_t page = bytes.rfind("OggS");
    ASSERT_NE(page, std::string::npos);
    uint64_t granule = 0;
    std::memcpy(&granule, &bytes[page + 6], 8);
    granule += frames;
    std::memcpy(&bytes[page + 6], &granule, 8);
    std::memset(&bytes[page + 22], 0, 4);
    const uint32_t crc = OggCrc(bytes.substr(page));
    std::memcpy(&bytes[page + 22], &crc, 4);
    WriteBytes(file, bytes);
}

// The data chunk claims twice the audio there is.
void LengthenWav(const fs::path& file)
{
    std::string bytes = ReadBytes(file);
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    uint32_t size = 0;
    std::memcpy(&size, &bytes[data + 4], 4);
    size *= 2;
    std::memcpy(&bytes[data + 4], &size, 4);
    WriteBytes(file, bytes);
}

using PlatformFormats = TempDirTest;

TEST_F(PlatformFormats, MeasureAsTheirSourceDoes)
{
    const fs::path wav = dir_ / "source.wav";
    MakeSource(wav, 30, 44100, 2);
    const Analysis source = Measure(wav, 0, false);
    ASSERT_EQ(source.profile.version, 1);

    struct Case {
        const char* file;
        const char* encoder;
        void (*damage)(const fs::path&);
        const char* note;  // what the notes must say, or empty
    } const cases[] = {
        {"aac.m4a", "-c:a aac -b:a 128k", nullptr, ""},
        {"wma.wma", "-c:a wmav2 -b:a 128k", nullptr, ""},
        {"opus20ms.opus", "-c:a libopus -b:a 96k -frame_duration 20", nullptr, ""},
        {"vorbis.ogg", "-c:a libvorbis -q:a 4", [](const fs::path& f) { LengthenOgg(f, 5 * 44100); },
         "the header declares 35.0 s, 30.0 s decoded"},
        {"header.wav", "-c:a pcm_s16le", LengthenWav, "the header declares 60.0 s, 30.0 s decoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir_ / c.file;
        Ffmpeg("-i " + wav.string() + " " + c.encoder + " " + file.string());
        if (c.damage != nullptr)
            c.damage(file);
        for (bool decodeAll : {false, true}) {
            const Analysis a = Measure(file, 0, decodeAll);
            EXPECT_EQ(a.profile.version, 1);
            EXPECT_EQ(a.profile.valid, 1);
            EXPECT_NEAR(a.profile.weightedLevel, source.profile.weightedLevel, 50);
            EXPECT_NEAR(a.profile.spread, source.profile.spread, 50);
            std::string notes;
            for (const std::string& n : a.notes)
                notes += n + "\n";
            EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
            if (*c.note == '\0') {
                EXPECT_EQ(notes, "");
            }
        }
    }
}

}  // namespace
