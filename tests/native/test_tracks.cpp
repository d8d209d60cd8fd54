// Which files a folder scan takes for audio: by extension in any case, or by the first bytes of
// a file with none; what it skips is counted and named.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TrackList.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Both lists are judged by name alone, as no file of these names is created. The accepted names
// mix upper and lower case, and x/y.z.spx adds a folder and a second dot, so only the part after
// the last dot may count.
TEST(TrackList, ExtensionsOfEveryFormatAPlayerOffers)
{
    const char* const audio[] = {"a.mp3", "a.MP3",  "a.Mp2", "a.m4a",  "a.M4A", "a.mp4",    "a.aac",  "a.alac",
                                 "a.wma", "a.WMA",  "a.asf", "a.opus", "a.OGG", "a.oga",    "a.flac", "a.FLAC",
                                 "a.wav", "a.WAV",  "a.aif", "a.AIFF", "a.wv",  "a.ape",    "a.APE",  "a.mpc",
                                 "a.mka", "a.webm", "a.caf", "a.w64",  "a.tta", "x/y.z.spx"};
    // Near misses: a.mp3.part ends in another extension, .mp3 is a bare dot name with nothing
    // before the dot, and the tilde makes a.wav~ a different ending.
    const char* const other[] = {"a.txt", "a.jpg", "a.m3u", "a.cue", "a", "a.mp3.part", ".mp3", "a.wav~"};
    for (const char* name : audio)
        EXPECT_TRUE(AudioExtension(name)) << name;
    for (const char* name : other)
        EXPECT_FALSE(AudioExtension(name)) << name;
}

TEST(TrackList, ContentAnnouncesTheFormat)
{
    struct Case {
        std::vector<unsigned char> head;
        const char* format;  // null: not audio
    };
    // A literal passed without a length ends at its first zero byte, so "OggS\0\x02" yields just
    // the four bytes OggS. Heads that need bytes beyond a zero, such as the RIFF ones, are built
    // with an explicit length.
    const auto bytes = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
    const Case cases[] = {
        {bytes(std::string("RIFF\0\0\0\0WAVEfmt ", 16)), "WAV"},
        {bytes(std::string("RIFF\0\0\0\0AVI LIST", 16)), nullptr},  // a video, not a wave
        {bytes(std::string("FORM\0\0\0\0AIFC", 12)), "AIFF"},
        {bytes("ID3\x04\x00\x00\x00\x00\x00\x00"), "ID3-tagged"},
        {{0xFF, 0xFB, 0x90, 0x64}, "MPEG audio"},  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
        {{0xFF, 0xF3, 0x48, 0xC4}, "MPEG audio"},  // MPEG-2 layer III at 22.05 kHz
        {{0xFF, 0xFD, 0x90, 0x64}, "MPEG audio"},  // layer II
        {{0xFF, 0xF1, 0x50, 0x80}, "MPEG audio"},  // ADTS AAC, 44.1 kHz
        {{0xFF, 0xEB, 0x90, 0x64}, nullptr},       // the reserved MPEG version
        {{0xFF, 0xFB, 0xF0, 0x64}, nullptr},       // a bad bitrate index
        {{0xFF, 0xFB, 0x9C, 0x64}, nullptr},       // a reserved sample rate
        {{0xFF, 0xD8, 0xFF, 0xE0}, nullptr},       // JPEG
        {bytes(std::string("\0\0\0\x20"
                           "ftypM4A ",
                           12)),
         "MP4"},
        {{0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}, "ASF"},
        {{0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}, nullptr},  // half a GUID
        {bytes("wvpk\x2c\x00\x00\x00"), "WavPack"},
        {bytes("MAC \x96\x0f"), "Monkey's Audio"},
        {{0x1A, 0x45, 0xDF, 0xA3, 0x9F}, "Matroska"},
        {bytes("MPCK"), "Musepack"},
        {bytes("MP+\x07"), "Musepack"},
        {bytes("fLaC\0"), "FLAC"},
        {bytes("OggS\0\x02"), "Ogg"},
        {bytes("not audio\n"), nullptr},
        {{}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.head.begin(), c.head.end()));
        // The length goes along because heads may hold zero bytes and differ in size; the last
        // case passes a length of 0.
        const char* format = AudioContent(c.head.data(), c.head.size());
        if (c.format)
            EXPECT_STREQ(format, c.format);
        else
            EXPECT_EQ(format, nullptr) << format;
    }
}

// A fixture class of its own, since GoogleTest does not let TEST and TEST_F share one suite name.
class TrackListScan : public TempDirTest {};

// A folder of files with odd names: the audio found in name order, the rest counted and named.
TEST_F(TrackListScan, FindsAudioAndNamesWhatItSkips)
{
    const fs::path lib = dir_ / "lib";
    fs::create_directories(lib / "Disc 1");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // scan starts. The parent folder must already exist.
    const auto write = [&](const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    };
    // Empty files, so nothing but the extension can mark these two as audio.
    write(lib / "Disc 1" / "01 Song.MP3", "");
    write(lib / "Disc 1" / "02 Song.m4a", "");
    // No extension here, so the first bytes must decide; the length of 12 keeps the leading zeros.
    write(lib / "Disc 1" / "03 Song", std::string("\0\0\0\x18"
                                                  "ftypisom",
                                                  12));
    write(lib / "cover.jpg", "\xFF\xD8\xFF\xE0");
    write(lib / "tagged", "ID3\x03");
    write(lib / "notes.txt", "not audio\n");
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so the
    // scan has to turn it away by file type first.
    ASSERT_EQ(mkfifo((lib / "pipe").c_str(), 0600), 0);

    TrackList flat;
    // With false the scan stays in the top folder: Disc 1 is neither entered nor counted, which
    // leaves cover.jpg, notes.txt and pipe as the 3 skipped.
    AddArgument(lib, false, flat);
    EXPECT_EQ(flat.files, std::vector<fs::path>({lib / "tagged"}));
    EXPECT_EQ(flat.skipped, 3u);

    TrackList deep;
    AddArgument(lib, true, deep);
    // The vectors are compared in order, so Disc 1 and its tracks must come before tagged. The
    // skipped count stays at 3 because all that Disc 1 holds is audio.
    const std::vector<fs::path> found = {lib / "Disc 1" / "01 Song.MP3", lib / "Disc 1" / "02 Song.m4a",
                                         lib / "Disc 1" / "03 Song", lib / "tagged"};
    EXPECT_EQ(deep.files, found);
    EXPECT_EQ(deep.skipped, 3u);
    EXPECT_EQ(SkippedText(deep.skipped), "skipped 3 files that are no audio");
    // Each expected line is searched for on its own, newline included, so the order of the lines
    // is left open.
    const std::string names = SkippedNames(deep);
    for (const std::string& line :
         {"skipped " + (lib / "cover.jpg").string() + ": no audio by its name or its first bytes\n",
          "skipped " + (lib / "notes.txt").string() + ": no audio by its name or its first bytes\n",
          "skipped " + (lib / "pipe").string() + ": not a regular file\n"})
        EXPECT_NE(names.find(line), std::string::npos) << names;
    EXPECT_EQ(SkippedText(1), "skipped 1 file that is no audio");
}

}  // namespace
