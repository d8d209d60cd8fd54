// Seeking by a file's own index: a constant-bitrate MP3's frames placed by arithmetic from its
// first frame and its length, where a scan of every frame would find them; an index that does
// not hold sends the file to the scan, with a note, and measures as a decode of every sample.
// FLAC's frames searched for by the numbers in their headers give the indexed frames' samples.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Analysis.h"
#include "FlacSource.h"
#include "Mp3Frames.h"
#include "test_coded_file.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

using SeekIndex = TempDirTest;

void MakeMp3(const fs::path& out, int seconds, const std::string& encoder)
{
    Ffmpeg("-f lavfi -i anoisesrc=d=" + std::to_string(seconds) +
           ":c=pink:seed=7:a=0.4,tremolo=f=0.37:d=0.9 -ac 2 " + encoder + " " + out.string());
}

Analysis Measure(const fs::path& file, bool decodeAll)
{
    AnalysisOptions options;
    options.fullRead = decodeAll;
    Analysis a;
    std::string error;
    EXPECT_TRUE(AnalyseFile(file.string(), options, a, error)) << error;
    return a;
}

// Every frame from the start, as Read hands them on.
std::string ReadAll(AudioSource& source)
{
    std::string all, piece(static_cast<size_t>(3001 * source.FrameBytes()), '\0');
    std::string error;
    for (int64_t n; (n = source.Read(reinterpret_cast<uint8_t*>(piece.data()), 3001, error)) > 0;)
        all.append(piece, 0, static_cast<size_t>(n * source.FrameBytes()));
    EXPECT_TRUE(source.Complete(error)) << error;
    return all;
}

std::string Joined(const std::vector<std::string>& notes)
{
    std::string all;
    for (const std::string& n : notes)
        all += n + "\n";
    return all;
}

// Every frame lies where the arithmetic puts it, padded or not, after an ID3v2 tag and before
// an ID3v1 one; a VBR stream is not placed.
TEST_F(SeekIndex, ConstantBitrateFramesArePlacedWhereTheScanFindsThem)
{
    const struct {
        const char* what;
        const char* encoder;
        Mp3Placement expected;
    } cases[] = {
        {"44.1 kHz, padded", "-ar 44100 -c:a libmp3lame -b:a 128k", Mp3Placement::Placed},
        {"48 kHz, never padded", "-ar 48000 -c:a libmp3lame -b:a 192k", Mp3Placement::Placed},
        {"32 kHz mono, ID3v1", "-ar 32000 -ac 1 -c:a libmp3lame -b:a 56k -write_id3v1 1", Mp3Placement::Placed},
        {"22.05 kHz (MPEG-2), padded", "-ar 22050 -c:a libmp3lame -b:a 40k", Mp3Placement::Placed},
        {"VBR", "-ar 44100 -c:a libmp3lame -q:a 2", Mp3Placement::NotConstant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path mp3 = dir_ / "a.mp3";
        MakeMp3(mp3, 30, std::string(c.encoder) + " -metadata title=placed");
        Mp3Frames scan, placed;
        ASSERT_TRUE(ScanMp3Frames(mp3.string(), scan));
        ASSERT_EQ(PlaceMp3Frames(mp3.string(), placed), c.expected);
        if (c.expected != Mp3Placement::Placed)
            continue;
        ASSERT_EQ(placed.Count(), scan.frames.size());
        EXPECT_EQ(placed.encoderDelay, scan.encoderDelay);
        EXPECT_EQ(placed.padding, scan.padding);
        size_t wrong = 0;
        for (size_t j = 0; j < placed.Count(); ++j) {
            const Mp3FrameBytes b = placed.Bytes(j);
            wrong += b.data == nullptr || b.size != scan.frames[j].size ||
                     std::memcmp(b.data, scan.Bytes(j).data, static_cast<size_t>(b.size)) != 0;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Copies of one encoded track joined packet for packet: one Info tag counts them all, but each
// copy's padding starts afresh, so the arithmetic does not hold past the first. The scan finds
// them, sparse as in full, with a note.
TEST_F(SeekIndex, AnIndexThatDoesNotHoldFallsBackToTheScanWithANote)
{
    const fs::path one = dir_ / "one.mp3", joined = dir_ / "joined.mp3";
    MakeMp3(one, 20, "-ar 44100 -c:a libmp3lame -b:a 128k");
    Ffmpeg("-stream_loop 5 -i " + one.string() + " -c copy " + joined.string());
    Mp3Frames placed;
    EXPECT_EQ(PlaceMp3Frames(joined.string(), placed), Mp3Placement::Misplaced);
    const Analysis sparse = Measure(joined, false), full = Measure(joined, true);
    EXPECT_TRUE(sparse.sparse);
    EXPECT_NE(sparse.format.stored.find("mpg123"), std::string::npos) << sparse.format.stored;
    EXPECT_EQ(std::memcmp(&sparse.profile, &full.profile, sizeof(LevelProfile)), 0)
        << "level " << sparse.profile.weightedLevel << " against " << full.profile.weightedLevel;
    EXPECT_NE(Joined(sparse.notes).find(MP3_FRAMES_MISPLACED), std::string::npos) << Joined(sparse.notes);
    EXPECT_EQ(Joined(full.notes), "");
}

// Frames searched for read as the indexed ones do, at blocks in rising order and from the start
// to the end; a stream that declares no length, or blocks of varying size, is indexed.
TEST_F(SeekIndex, FlacFramesSearchedForReadAsTheIndexedOnes)
{
    const struct {
        const char* what;
        const char* encoder;
        bool searched;
    } cases[] = {
        {"stereo 16-bit", "-ac 2 -c:a flac", true},
        {"mono 24-bit, small frames", "-ac 1 -c:a flac -sample_fmt s32 -frame_size 1152", true},
        {"stereo, after an ID3v2 tag", "-ac 2 -c:a flac -write_id3v2 1 -metadata title=searched", true},
        {"no declared length", "-ac 2 -c:a flac -f flac pipe:1 >", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path flac = dir_ / "a.flac";
        Ffmpeg("-f lavfi -i anoisesrc=d=40:c=pink:seed=3:a=0.3,tremolo=f=0.37:d=0.9 " + std::string(c.encoder) + " " +
               flac.string());
        FlacSource indexed, searched;
        std::string error;
        ASSERT_TRUE(indexed.Open(flac.string(), error)) << error;
        ASSERT_TRUE(searched.Open(flac.string(), error, 0)) << error;
        EXPECT_FALSE(indexed.Searched());
        ASSERT_EQ(searched.Searched(), c.searched);
        ASSERT_EQ(searched.Format().frames, indexed.Format().frames);
        const int64_t frames = indexed.Format().frames, block = 1024;
        const size_t bytes = static_cast<size_t>(block * indexed.FrameBytes());
        std::vector<uint8_t> a(bytes), b(bytes);
        size_t differing = 0, blocks = 0;
        uint32_t random = 7;
        for (int64_t at = 0; at + block <= frames; at += block + (random = random * 1664525u + 1013904223u) % 90000) {
            ASSERT_EQ(indexed.ReadAt(at, a.data(), block, error), block) << error;
            ASSERT_EQ(searched.ReadAt(at, b.data(), block, error), block) << error;
            differing += a != b;
            ++blocks;
        }
        EXPECT_GT(blocks, 10u);
        EXPECT_EQ(differing, 0u);
        FlacSource again;
        ASSERT_TRUE(again.Open(flac.string(), error, 0)) << error;
        FlacSource whole;
        ASSERT_TRUE(whole.Open(flac.string(), error)) << error;
        const std::string full = ReadAll(whole), walked = ReadAll(again);
        EXPECT_EQ(full.size(), static_cast<size_t>(frames * indexed.FrameBytes()));
        EXPECT_TRUE(full == walked);
        EXPECT_EQ(again.Notes(), whole.Notes());  // no search fell back to the index
    }
}

}  // namespace
