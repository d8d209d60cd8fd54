// Reading only the blocks the engine measures against reading every byte: the same profile,
// byte for byte, for the same buffers and sampler, at a fraction of the bytes read.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Analysis.h"
#include "test_sound_file.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Bytes this process has read so far; -1 where the kernel does not say.
long long BytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// Noise whose level changes every 1000 frames, off the engine's block grid, so that reading
// any block but the chosen one shows in the histogram or the peak. Full scale is 1.0.
std::vector<double> Music(int64_t frames, int channels, uint32_t seed)
{
    double levels[60];
    for (int k = 0; k < 60; ++k)
        levels[k] = std::pow(10.0, -k / 20.0);
    std::vector<double> s(static_cast<size_t>(frames * channels));
    uint32_t noise = seed;
    for (size_t i = 0; i < s.size(); ++i) {
        const int64_t chunk = static_cast<int64_t>(i) / channels / 1000;
        noise = noise * 1664525u + 1013904223u;
        s[i] = levels[(chunk * 7919 + seed) % 60] * ((noise >> 8) / 8388608.0 - 1.0);
    }
    return s;
}

using SparseRead = TempDirTest;

struct Measured {
    Analysis analysis;
    long long bytes = 0;
};

Measured Analyse(const fs::path& file, int32_t bufferBytes, bool fullRead)
{
    AnalysisOptions options;  // the default sampler, as a user gets it
    options.bufferBytes = bufferBytes;
    options.fullRead = fullRead;
    Measured m;
    std::string error;
    const long long before = BytesRead();
    EXPECT_TRUE(AnalyseFile(file.string(), options, m.analysis, error)) << file << ": " << error;
    m.bytes = BytesRead() - before;
    return m;
}

TEST_F(SparseRead, GivesTheProfileOfAFullRead)
{
    struct Case {
        const char* name;
        int format, channels, rate, seconds;
        int32_t bufferBytes;  // 0: one second
        bool sparse;          // whether the container allows reading just the blocks
    } const cases[] = {
        {"long16stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 200, 0, true},
        {"long8mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 22050, 400, 0, true},
        {"short16mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 3, 0, true},
        // Buffers that split blocks: 2.5 blocks, and the parser's 40 ms under Wine.
        {"split8stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 11025, 60, 5120, true},
        {"wine16stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 100, 7056, true},
        {"big_endian.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 48000, 60, 0, true},
        {"signed8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1, 16000, 60, 3000, true},
        {"decoded24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, 60, 0, true},
        {"noise.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 100, 0, true},
        {"short.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000, 2, 6000, true},
        // Decoded by FFmpeg around the measured blocks.
        {"lossy.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, 30, 0, true},
        // No exact seek: read in full.
        {"adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 22050, 30, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / c.name;
        WriteSound(file, c.format, c.channels, c.rate,
                   Music(static_cast<int64_t>(c.rate) * c.seconds + 321, c.channels, static_cast<uint32_t>(c.rate)));
        const Measured full = Analyse(file, c.bufferBytes, true);
        const Measured sparse = Analyse(file, c.bufferBytes, false);
        EXPECT_FALSE(full.analysis.sparse);
        EXPECT_EQ(sparse.analysis.sparse, c.sparse);
        EXPECT_EQ(std::memcmp(&full.analysis.profile, &sparse.analysis.profile, sizeof(LevelProfile)), 0);
        EXPECT_EQ(full.analysis.profile.version, 1);
        EXPECT_EQ(sparse.analysis.buffers, full.analysis.buffers);
        EXPECT_EQ(sparse.analysis.wholeBlocks, full.analysis.wholeBlocks);

        // A long PCM file is read for its measured blocks only: 500 of them is 4% of 200 s.
        // (FLAC's seeks read ahead to find their frame: fewer bytes decoded, not fewer read.)
        const bool flac = (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
        if (c.sparse && !flac && c.seconds >= 100 && full.bytes > 0) {
            const long long size = static_cast<long long>(fs::file_size(file));
            EXPECT_GE(full.bytes, size * 9 / 10);
            EXPECT_LT(sparse.bytes, size / 10) << sparse.bytes << " of " << size << " bytes";
        }
    }
}

// A file that ends before its header says is measured as far as it goes, read sparsely or in
// full alike, with a note of the length.
TEST_F(SparseRead, AFileCutShortIsMeasuredAsFarAsItGoes)
{
    const fs::path whole = dir_ / "whole.flac", cut = dir_ / "cut.flac";
    WriteSound(whole, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, Music(60 * 44100, 2, 9));
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Cut near the end, where the sampler may well choose no block.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - bytes.size() / 400);
    std::vector<LevelProfile> profiles;
    for (bool fullRead : {true, false}) {
        SCOPED_TRACE(fullRead ? "full read" : "sparse read");
        AnalysisOptions options;
        options.seeded = true;
        options.fullRead = fullRead;
        Analysis analysis;
        std::string error;
        ASSERT_TRUE(AnalyseFile(cut.string(), options, analysis, error)) << error;
        EXPECT_EQ(analysis.sparse, !fullRead);
        EXPECT_EQ(analysis.profile.version, 1);
        // By FLAC's own frame index, which finds where the frames end.
        ASSERT_EQ(analysis.notes.size(), 1u);
        EXPECT_EQ(analysis.notes[0].rfind("the header declares 60.0 s, ", 0), 0u) << analysis.notes[0];
        EXPECT_NE(analysis.format.stored.find("FLAC"), std::string::npos);
        profiles.push_back(analysis.profile);
    }
    EXPECT_EQ(std::memcmp(&profiles[0], &profiles[1], sizeof(LevelProfile)), 0);
}

}  // namespace
