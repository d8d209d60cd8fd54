// orlo-level's readers on damaged files, each the smallest file that shows a fault once found in
// them: a file cut short while it is read, a stream whose format changes, counts and sizes that
// the file cannot hold, a FLAC of no declared length, reads at a stream's edges, Ogg pages whose
// positions do not add up, and the cause a refusal names. Run in the sanitizer tree too, where a read out of bounds or undefined
// arithmetic fails the test.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Analysis.h"
#include "FfmpegSource.h"
#include "FlacSource.h"
#include "FileReader.h"
#include "Mp3Frames.h"
#include "Mp3Source.h"
#include "OggPages.h"
#include "OggSource.h"
#include "Report.h"
#include "test_coded_file.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Damaged = TempDirTest;

AnalysisOptions Mode(bool decodeAll)
{
    AnalysisOptions options;
    options.fullRead = decodeAll;
    return options;
}

// A tone of `seconds` encoded by ffmpeg with the given arguments.
void Encode(const fs::path& out, double seconds, const std::string& encoder)
{
    Ffmpeg("-f lavfi -i sine=f=440:d=" + std::to_string(seconds) + " " + encoder + " " + out.string());
}

bool Contains(const std::vector<std::string>& notes, const std::string& part)
{
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

using Opener = std::function<std::unique_ptr<AudioSource>(const std::string& path, bool sparse)>;

template <typename Source>
std::unique_ptr<AudioSource> Opened(std::unique_ptr<Source> source, bool opened, const std::string& error)
{
    EXPECT_TRUE(opened) << error;
    return opened ? std::move(source) : nullptr;
}

std::unique_ptr<AudioSource> OpenFlac(const std::string& path, bool)
{
    auto source = std::make_unique<FlacSource>();
    std::string error;
    const bool opened = source->Open(path, error);
    return Opened(std::move(source), opened, error);
}

// Its frames searched for by their headers' numbers, as in a file of 32 MB or more.
std::unique_ptr<AudioSource> OpenFlacSearched(const std::string& path, bool)
{
    auto source = std::make_unique<FlacSource>();
    std::string error;
    const bool opened = source->Open(path, error, 0);
    EXPECT_TRUE(source->Searched());
    return Opened(std::move(source), opened, error);
}

// A constant-bitrate MP3's frames placed by arithmetic.
std::unique_ptr<AudioSource> OpenMp3Placed(const std::string& path, bool sparse)
{
    Mp3Frames placed;
    EXPECT_EQ(PlaceMp3Frames(path, placed), Mp3Placement::Placed);
    auto source = std::make_unique<Mp3Source>();
    std::string error;
    const bool opened = source->Open(std::move(placed), sparse, error);
    return Opened(std::move(source), opened, error);
}

std::unique_ptr<AudioSource> OpenMp3(const std::string& path, bool sparse)
{
    Mp3Frames scan;
    EXPECT_TRUE(ScanMp3Frames(path, scan));
    auto source = std::make_unique<Mp3Source>();
    std::string error;
    const bool opened = source->Open(std::move(scan), sparse, error);
    return Opened(std::move(source), opened, error);
}

std::unique_ptr<AudioSource> OpenFfmpeg(const std::string& path, bool sparse)
{
    auto source = std::make_unique<FfmpegSource>();
    std::string error;
    const bool opened = source->Open(path, sparse, error);
    return Opened(std::move(source), opened, error);
}

// An Ogg file of Vorbis or Opus read by its pages.
std::unique_ptr<AudioSource> OpenOggPages(const std::string& path, bool)
{
    auto source = std::make_unique<OggSource>();
    std::string error;
    const bool opened = source->Open(path, error);
    return Opened(std::move(source), opened, error);
}

// Cut to a third after it was opened, as another program may cut a file while it is read: where
// the reader reads the file in place, it fails as changed (no SIGBUS); where FFmpeg's demuxer
// reads it, what is left is measured with a note, or refused with a reason.
TEST_F(Damaged, AFileCutShortWhileItIsReadFailsByThatCause)
{
    struct Case {
        const char* name;
        const char* file;
        const char* encoder;
        Opener open;
        bool inPlaceWhenDecodingAll;  // sparse reads are in place for all of them
    } const cases[] = {
        {"FLAC, its frame index", "a.flac", "-c:a flac", OpenFlac, true},
        {"FLAC, its frames searched for", "a.flac", "-c:a flac", OpenFlacSearched, true},
        {"MP3, libmpg123", "a.mp3", "-ac 2 -c:a libmp3lame -b:a 128k", OpenMp3, true},
        {"MP3, libmpg123 from frames placed", "a.mp3", "-ac 2 -c:a libmp3lame -b:a 128k", OpenMp3Placed, true},
        {"MP3, FFmpeg's decoder from the frame scan", "a.mp3", "-ar 16000 -ac 1 -c:a libmp3lame -b:a 32k", OpenFfmpeg,
         false},
        {"M4A, its sample table", "a.m4a", "-c:a aac -b:a 96k", OpenFfmpeg, false},
        {"Vorbis, its pages", "a.ogg", "-c:a libvorbis", OpenOggPages, true},
        {"Opus, its pages", "a.opus", "-c:a libopus", OpenOggPages, true},
    };
    for (const Case& c : cases) {
        for (const bool decodeAll : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (decodeAll ? ", --decode-all" : ", sparse"));
            const fs::path file = dir_ / c.file;
            Encode(file, 20, c.encoder);
            const std::unique_ptr<AudioSource> source = c.open(file.string(), !decodeAll);
            ASSERT_NE(source, nullptr);
            fs::resize_file(file, fs::file_size(file) / 3);
            Analysis result;
            std::string error;
            const bool measured = AnalyseSource(*source, Mode(decodeAll), result, error);
            if (!decodeAll || c.inPlaceWhenDecodingAll) {
                EXPECT_FALSE(measured);
                EXPECT_EQ(error, Words(CauseOf(CauseKind::Changed)));
            } else if (measured) {
                EXPECT_FALSE(result.notes.empty());
            } else {
                EXPECT_FALSE(error.empty());
            }
        }
    }
}

// MP3s joined end to end: the channels change mid-stream. Each frame is converted to the
// stream's first layout (a mono frame on both channels, a stereo one as their mean), so the
// same tone measures as two stereo files joined; a change of rate fails by name.
TEST_F(Damaged, AStreamWhoseChannelsChangeIsConvertedFrameByFrame)
{
    const std::string plain = " -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0";
    Encode(dir_ / "stereo.mp3", 3, "-af 'pan=stereo|c0=c0|c1=c0'" + plain);  // the mono tone on both channels
    Encode(dir_ / "mono.mp3", 3, "-ac 1" + plain);
    Encode(dir_ / "low.mp3", 3, "-ac 1 -ar 22050" + plain);
    const std::string stereo = ReadBytes(dir_ / "stereo.mp3"), mono = ReadBytes(dir_ / "mono.mp3");
    WriteBytes(dir_ / "whole.mp3", stereo + stereo);
    WriteBytes(dir_ / "stereo-mono.mp3", stereo + mono);
    WriteBytes(dir_ / "mono-stereo.mp3", mono + stereo);
    WriteBytes(dir_ / "rate.mp3", stereo + ReadBytes(dir_ / "low.mp3"));
    for (const bool decodeAll : {false, true}) {
        SCOPED_TRACE(decodeAll ? "--decode-all" : "sparse");
        Analysis whole;
        std::string error;
        ASSERT_TRUE(AnalyseFile((dir_ / "whole.mp3").string(), Mode(decodeAll), whole, error)) << error;
        for (const auto& [name, channels] : {std::pair{"stereo-mono.mp3", 2}, std::pair{"mono-stereo.mp3", 1}}) {
            SCOPED_TRACE(name);
            Analysis joined;
            ASSERT_TRUE(AnalyseFile((dir_ / name).string(), Mode(decodeAll), joined, error)) << error;
            EXPECT_EQ(joined.format.channels, channels);
            EXPECT_NEAR(joined.profile.weightedLevel, whole.profile.weightedLevel, 10);
        }
        Analysis rate;
        EXPECT_FALSE(AnalyseFile((dir_ / "rate.mp3").string(), Mode(decodeAll), rate, error));
        EXPECT_NE(error.find("sample rate changes from 44100 to 22050 Hz"), std::string::npos) << error;
    }
}

// An encoder's tag that counts 0xFFFFFFFF frames, and files whose audio ends in 40 MB of zeros
// (a download cut short, a disk image): each is measured, as the platform would, for the length
// its header gives, with a note of the frames that decode, and the zeros with a note that
// reading stopped. The Ogg file's length, which its last page would give, comes from its
// packets then, even with --decode-all, which must know it before it reads. A 20 MB tag
// (cover art) before the audio is read at open and stops nothing.
TEST_F(Damaged, CountsAndSizesFromTheFileAreBoundedByIt)
{
    const fs::path tag = dir_ / "tag.mp3", zeros = dir_ / "zeros.mp3", ogg = dir_ / "zeros.opus";
    Encode(tag, 4, "-ac 2 -c:a libmp3lame -b:a 128k");
    std::string bytes = ReadBytes(tag);
    size_t at = bytes.find("Info");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + 8, 4, "\xFF\xFF\xFF\xFF");
    WriteBytes(tag, bytes);
    Mp3Frames scan;
    EXPECT_FALSE(ScanMp3Frames(tag.string(), scan));
    EXPECT_LT(scan.frames.capacity(), bytes.size());

    Encode(zeros, 4, "-ac 2 -c:a libmp3lame -b:a 128k -write_xing 0");
    Encode(ogg, 4.5, "-c:a libopus");
    for (const fs::path& file : {zeros, ogg})
        fs::resize_file(file, fs::file_size(file) + (40 << 20));
    const fs::path art = dir_ / "art.mp3";
    Encode(art, 4, "-ac 1 -ar 16000 -c:a libmp3lame -b:a 32k -id3v2_version 0");
    const uint32_t body = 20 << 20;  // one picture frame: its header, then zeros for the picture
    std::string id3 = std::string("ID3\x04\0\0", 6);
    for (int shift : {21, 14, 7, 0})
        id3 += static_cast<char>((body >> shift) & 0x7F);
    id3 += std::string("APIC", 4);
    for (int shift : {21, 14, 7, 0})
        id3 += static_cast<char>(((body - 10) >> shift) & 0x7F);
    id3 += std::string(body - 8, '\0');
    WriteBytes(art, id3 + ReadBytes(art));
    for (const bool decodeAll : {false, true}) {
        SCOPED_TRACE(decodeAll ? "--decode-all" : "sparse");
        for (const fs::path& file : {tag, zeros, ogg}) {
            SCOPED_TRACE(file.filename().string());
            Analysis a;
            std::string error;
            ASSERT_TRUE(AnalyseFile(file.string(), Mode(decodeAll), a, error)) << error;
            if (file != ogg) {
                EXPECT_TRUE(Contains(a.notes, "decoded: measured what decodes")) << a.notes.size();
            }
            if (file != tag) {
                EXPECT_TRUE(Contains(a.notes, "reading stopped")) << a.notes.size();
            }
            if (file == ogg) {
                EXPECT_EQ(a.duration, 4);
                EXPECT_EQ(a.profile.version, 1);
            }
            if (file == tag) {
                // Its 112 million seconds are more blocks than the engine counts, and it says so.
                EXPECT_EQ(a.profile.version, 0);
                EXPECT_NE(NothingMeasured(a).find("too long to measure: "), std::string::npos) << NothingMeasured(a);
            }
        }
        Analysis tagged;
        std::string error;
        ASSERT_TRUE(AnalyseFile(art.string(), Mode(decodeAll), tagged, error)) << error;
        EXPECT_EQ(tagged.duration, 4);
        EXPECT_EQ(tagged.profile.version, 1);
        EXPECT_FALSE(Contains(tagged.notes, "reading stopped"));
    }
}

// A header may declare a length near the 64-bit range (an MP4 sample table's durations, summed):
// the length note compares it with what decoded without overflowing, and still notes only a
// tenth of a second or more.
TEST(LengthNote, ComparesAnyDeclaredLengthSafely)
{
    struct Declared : AudioSource {
        Declared() { format_.sampleRate = 44100; }
        bool SeeksExactly() const override { return false; }
        int64_t Read(uint8_t*, int64_t, std::string&) override { return 0; }
        int64_t ReadAt(int64_t, uint8_t*, int64_t, std::string&) override { return 0; }
        bool Complete(std::string&) override { return true; }
        int64_t FramesDecoded() const override { return 0; }
        using AudioSource::NoteLength;
    };
    const struct {
        int64_t declared, decoded;
        bool noted;
    } cases[] = {
        {std::numeric_limits<int64_t>::max(), 88200, true},
        {3098476543630911072, 0, true},
        {88200 + 4410, 88200, true},
        {88200 + 4409, 88200, false},
        {88200 - 4409, 88200, false},
        {0, 4410, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        Declared source;
        source.NoteLength(c.declared, c.decoded);
        EXPECT_EQ(source.Notes().size(), c.noted ? 1u : 0u);
    }
}

// STREAMINFO's total of 0 stands for a length the encoder did not know, which FLAC allows: its
// frames are indexed to the end of the file and give the length, sparse and with --decode-all.
// A total far past the frames, with 40 MB of zeros after them, is the header's duration, and
// what the frames hold is measured, by the index still, with a note; so is a file cut inside a
// frame with zeros after it (a download's space set aside), up to its last whole frame.
TEST_F(Damaged, AFlacOfNoDeclaredLengthIsMeasuredByItsFrames)
{
    const fs::path known = dir_ / "known.flac", unknown = dir_ / "unknown.flac", lying = dir_ / "lying.flac",
                   preallocated = dir_ / "preallocated.flac";
    Encode(known, 5.5, "-c:a flac");
    std::string bytes = ReadBytes(known);
    ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
    WriteBytes(preallocated, bytes.substr(0, bytes.size() * 2 / 3) + std::string(40 << 20, '\0'));
    // STREAMINFO's body starts at byte 8; its total is the low 4 bits of byte 13 and bytes 14 to 17.
    bytes[8 + 13] = static_cast<char>(bytes[8 + 13] & 0xF0);
    bytes.replace(8 + 14, 4, std::string(4, '\0'));
    WriteBytes(unknown, bytes);
    bytes[8 + 13] = static_cast<char>(bytes[8 + 13] | 0x0F);
    bytes.replace(8 + 14, 4, std::string(4, '\xFF'));
    WriteBytes(lying, bytes + std::string(40 << 20, '\0'));
    FlacSource indexed;
    std::string why;
    ASSERT_TRUE(indexed.Open(unknown.string(), why)) << why;
    for (const bool decodeAll : {false, true}) {
        SCOPED_TRACE(decodeAll ? "--decode-all" : "sparse");
        Analysis a, b;
        std::string error;
        ASSERT_TRUE(AnalyseFile(known.string(), Mode(decodeAll), a, error)) << error;
        ASSERT_TRUE(AnalyseFile(unknown.string(), Mode(decodeAll), b, error)) << error;
        EXPECT_EQ(b.sparse, !decodeAll);
        EXPECT_EQ(b.duration, 5);
        EXPECT_EQ(b.format.declaredFrames, a.format.declaredFrames);
        EXPECT_EQ(std::memcmp(&a.profile, &b.profile, sizeof a.profile), 0);
        EXPECT_TRUE(Contains(b.notes, "no length")) << b.notes.size();
        for (const fs::path& file : {lying, preallocated}) {
            SCOPED_TRACE(file.filename().string());
            Analysis c;
            ASSERT_TRUE(AnalyseFile(file.string(), Mode(decodeAll), c, error)) << error;
            EXPECT_EQ(c.sparse, !decodeAll);
            EXPECT_EQ(c.format.stored, a.format.stored);
            EXPECT_TRUE(Contains(c.notes, "the header declares")) << c.notes.size();
            if (file == lying) {
                EXPECT_EQ(c.format.frames, a.format.frames);
                EXPECT_EQ(c.format.declaredFrames, (int64_t{1} << 36) - 1);
            } else {
                EXPECT_LT(c.format.frames, a.format.frames * 3 / 4);
                EXPECT_EQ(c.format.declaredFrames, a.format.declaredFrames);
            }
        }
    }
}

// FFmpeg's reader at a stream's edges: frames without a timestamp (the last a drained decoder
// gives), reads past the end, a read of nothing before anything was decoded. Short low-rate
// files, whose decoder's first frames and stream's end lie within a block or two. Opus's first
// frame after a flush there comes 24 samples short of its timestamp: no place for this reader to
// seek by. The analysis reads both Ogg files by their pages, which place that frame by where its
// packet begins, and so sparse.
TEST_F(Damaged, FfmpegsReaderAtTheStreamsEdges)
{
    struct Case {
        const char* file;
        const char* encoder;
        bool placed;  // its timestamps place every frame a sparse read decodes
    } const cases[] = {
        {"a.opus", "-ar 8000 -ac 1 -c:a libopus -b:a 6k", false},
        {"a.ogg", "-ar 8000 -ac 1 -c:a libvorbis -q:a 0", true},
        {"a.m4a", "-ar 8000 -ac 1 -c:a aac", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir_ / c.file;
        Encode(file, 1.2, c.encoder);
        FfmpegSource sparse;
        std::string error;
        ASSERT_EQ(sparse.Open(file.string(), true, error), c.placed) << error;
        if (c.placed) {
            ASSERT_TRUE(sparse.SeeksExactly());
            const int64_t frames = sparse.Format().frames;
            std::vector<uint8_t> block(1024 * 2);
            for (int64_t at = 0; at < frames + 4096; at += 700) {
                const int64_t got = sparse.ReadAt(at, block.data(), 1024, error);
                ASSERT_GE(got, 0) << at << ": " << error;
                EXPECT_EQ(got, std::clamp<int64_t>(frames - at, 0, 1024)) << at;
            }
        } else {
            EXPECT_EQ(error, "its timestamps do not place its frames");
        }
        FfmpegSource full;
        ASSERT_TRUE(full.Open(file.string(), false, error)) << error;
        std::vector<uint8_t> block(1024 * 2);
        EXPECT_EQ(full.Read(block.data(), 0, error), 0);
        int64_t read = 0;
        for (int64_t got; (got = full.Read(block.data(), 1024, error)) > 0;)
            read += got;
        EXPECT_GT(read, 0) << error;
        EXPECT_TRUE(full.Complete(error)) << error;
        Analysis a;
        EXPECT_TRUE(AnalyseFile(file.string(), Mode(false), a, error)) << error;
        EXPECT_TRUE(a.sparse);
        EXPECT_TRUE(a.notes.empty()) << a.notes.front();
    }
}

// The offsets of an Ogg file's pages, by their headers' sizes.
std::vector<size_t> OggPageOffsets(const std::string& b)
{
    std::vector<size_t> pages;
    for (size_t at = 0; at + 27 <= b.size();) {
        pages.push_back(at);
        const uint8_t segments = static_cast<uint8_t>(b[at + 26]);
        size_t body = 0;
        for (int i = 0; i < segments; ++i)
            body += static_cast<uint8_t>(b[at + 27 + i]);
        at += 27 + segments + body;
    }
    return pages;
}

// The page at `at` given another granule position, its CRC made good again.
void SetGranule(std::string& b, size_t at, int64_t granule)
{
    std::memcpy(&b[at + 6], &granule, 8);
    std::memset(&b[at + 22], 0, 4);
    const std::vector<size_t> pages = OggPageOffsets(b);
    const size_t end = *std::upper_bound(pages.begin(), pages.end(), at);
    const uint32_t crc = OggCrc(0, reinterpret_cast<const uint8_t*>(&b[at]), end - at);
    std::memcpy(&b[at + 22], &crc, 4);
}

int64_t GranuleOf(const std::string& b, size_t at)
{
    int64_t g;
    std::memcpy(&g, &b[at + 6], 8);
    return g;
}

// An Ogg file whose pages' positions do not add up is read from its start, as before it was read
// by them, with a note of why, and measures as --decode-all measures it; an intact one is read
// by them, without a note. Files of a few seconds: every page is walked through.
TEST_F(Damaged, OggPagesThatDoNotAddUpAreReadFromTheStart)
{
    using Damage = std::function<void(std::string&, size_t middle, size_t before)>;
    const struct {
        const char* name;
        Damage damage;
    } damages[] = {
        {"intact", nullptr},
        {"a page whose CRC fails",
         [](std::string& b, size_t at, size_t) {
             const std::vector<size_t> pages = OggPageOffsets(b);
             char& c = b[*std::upper_bound(pages.begin(), pages.end(), at) - 10];  // in its last packet
             c = static_cast<char>(~c);
         }},
        {"a position that goes back",
         [](std::string& b, size_t at, size_t before) { SetGranule(b, at, GranuleOf(b, before) - 1); }},
        {"a position past the end", [](std::string& b, size_t at, size_t) { SetGranule(b, at, GranuleOf(b, at) + 480000); }},
        {"no position", [](std::string& b, size_t at, size_t) { SetGranule(b, at, -1); }},
        {"a page missing",
         [](std::string& b, size_t at, size_t) {
             const std::vector<size_t> pages = OggPageOffsets(b);
             b.erase(at, *std::upper_bound(pages.begin(), pages.end(), at) - at);
         }},
    };
    const struct {
        const char* file;
        const char* encoder;
    } codecs[] = {
        {"a.ogg", "-ac 2 -c:a libvorbis -q:a 2"},
        {"a.opus", "-ac 2 -c:a libopus -b:a 64k -page_duration 250000"},
    };
    for (const auto& codec : codecs) {
        const fs::path intact = dir_ / codec.file;
        Encode(intact, 8, codec.encoder);
        const std::string bytes = ReadBytes(intact);
        const std::vector<size_t> pages = OggPageOffsets(bytes);
        ASSERT_GT(pages.size(), 6u);
        const size_t middle = pages[pages.size() / 2], before = pages[pages.size() / 2 - 1];
        std::vector<std::pair<std::string, fs::path>> files;
        for (const auto& d : damages) {
            std::string b = bytes;
            if (d.damage)
                d.damage(b, middle, before);
            files.emplace_back(d.name, dir_ / (std::string(d.name) + codec.file));
            WriteBytes(files.back().second, b);
        }
        // Two streams one after the other, each with its own serial number.
        const fs::path second = dir_ / ("second" + std::string(codec.file));
        Encode(second, 3, std::string(codec.encoder) + " -serial_offset 7");
        files.emplace_back("chained streams", dir_ / ("chained" + std::string(codec.file)));
        WriteBytes(files.back().second, bytes + ReadBytes(second));
        for (const auto& [name, file] : files) {
            SCOPED_TRACE(name + ", " + codec.file);
            Analysis sparse, full;
            std::string error;
            ASSERT_TRUE(AnalyseFile(file.string(), Mode(false), sparse, error)) << error;
            ASSERT_TRUE(AnalyseFile(file.string(), Mode(true), full, error)) << error;
            const bool damaged = name != "intact";
            EXPECT_EQ(Contains(sparse.notes, OGG_PAGES_DO_NOT_ADD_UP), damaged) << sparse.notes.size();
            EXPECT_EQ(Contains(sparse.notes, ": read from its start"), damaged);
            EXPECT_FALSE(Contains(full.notes, OGG_PAGES_DO_NOT_ADD_UP));
            EXPECT_EQ(sparse.format.stored, full.format.stored);
            EXPECT_EQ(sparse.duration, full.duration);
            EXPECT_NEAR(sparse.profile.weightedLevel, full.profile.weightedLevel, 5);
            EXPECT_NEAR(sparse.profile.spread, full.profile.spread, 5);
        }
    }
}

// A 96-byte WAV whose INFO list claims an entry of 2 GB, which FFmpeg's demuxer would allocate
// and zero before finding the file has no audio: refused by name, at no such cost.
TEST_F(Damaged, ASizeClaimedByATagIsNotAllocated)
{
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const std::string fmt =
        std::string("\x01\x00\x02\x00", 4) + le32(8000) + le32(32000) + std::string("\x04\x00\x10\x00", 4);
    const std::string info = "INFOISFT" + le32(6) + std::string("orlo\0\0", 6) + "ICMT" + le32(0x7FFFFF00);
    const std::string body = "WAVEfmt " + le32(16) + fmt + "LIST" + le32(0xF0000000) + info;  // a list as long
    WriteBytes(dir_ / "tag.wav", "RIFF" + le32(static_cast<uint32_t>(body.size())) + body);
    for (const bool decodeAll : {false, true}) {
        SCOPED_TRACE(decodeAll ? "--decode-all" : "sparse");
        Analysis a;
        std::string error;
        EXPECT_FALSE(AnalyseFile((dir_ / "tag.wav").string(), Mode(decodeAll), a, error));
        EXPECT_FALSE(error.empty());
    }
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 1 << 20) << "KB at most";  // far below the 2 GB claimed
}

// A refusal in the words of the reader that knows the format, and nothing printed by a library
// on the way: an M4A without its movie header, an MP3 of one frame header and zeros, one of its
// ID3 tag and part of its info frame, named as nothing, and bytes that are no audio by their
// name or first bytes.
TEST_F(Damaged, ARefusalNamesItsCauseFromTheReaderThatKnowsTheFormat)
{
    Encode(dir_ / "a.m4a", 2, "-c:a aac");
    std::string m4a = ReadBytes(dir_ / "a.m4a");
    const size_t moov = m4a.find("moov");
    ASSERT_NE(moov, std::string::npos);
    m4a.replace(moov, 4, "mxxv");
    WriteBytes(dir_ / "damaged.m4a", m4a);
    WriteBytes(dir_ / "damaged.mp3", std::string("\xFF\xFB\x90\x00", 4) + std::string(3000, '\0'));
    WriteBytes(dir_ / "notes.bin", std::string(3000, 'x'));
    Encode(dir_ / "a.mp3", 2, "-ac 1 -ar 16000 -c:a libmp3lame -b:a 32k");
    const std::string mp3 = ReadBytes(dir_ / "a.mp3");
    ASSERT_EQ(mp3.compare(0, 3, "ID3"), 0);
    FileReader reader;
    ASSERT_TRUE(reader.Open((dir_ / "a.mp3").string()));
    const size_t audio = SkipId3v2(reader);
    WriteBytes(dir_ / "tagged", mp3.substr(0, audio + 200) + std::string(3000, '\0'));
    const std::pair<const char*, const char*> cases[] = {
        {"damaged.m4a", "moov atom not found"},
        {"damaged.mp3", "frame size"},
        {"tagged", "frame size"},
        {"notes.bin", "not an audio file"},
    };
    for (const auto& [name, cause] : cases) {
        SCOPED_TRACE(name);
        for (const bool decodeAll : {false, true}) {
            Analysis a;
            std::string error;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(AnalyseFile((dir_ / name).string(), Mode(decodeAll), a, error));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_NE(error.find(cause), std::string::npos) << error;
        }
    }
}

}  // namespace

namespace {

// The first (or last) box of `type` in the file's bytes: its body's number at `offset` set to `value`.
void SetInBox(std::string& bytes, const char* type, size_t offset, uint32_t value, bool last = false)
{
    const size_t at = last ? bytes.rfind(type) : bytes.find(type);
    ASSERT_NE(at, std::string::npos) << type;
    for (int i = 0; i < 4; ++i)
        bytes[at + 4 + offset + i] = static_cast<char>(value >> (24 - 8 * i));
}

}  // namespace

// An index that is missing, lies or does not add up: the file is read as it was before there was
// an index to read it by, with a note, and measures as --decode-all does. An MP4's tables whose
// counts disagree, whose durations are not the header's, whose chunk lies past the file's end;
// a constant-bitrate MP3 whose Info tag counts frames its length cannot hold.
TEST_F(Damaged, AnIndexThatDoesNotAddUpIsReadAsBeforeWithANote)
{
    const struct {
        const char* name;
        const char* encoder;
        std::function<void(std::string&)> damage;
        const char* note;
        bool sparse;  // the reading before the index was sparse too
    } cases[] = {
        {"a.m4a", "-c:a aac -aac_pns 0", [](std::string& b) { SetInBox(b, "stsz", 8, 200); },
         "its sample table does not add up (stts lists", false},
        {"a.m4a", "-c:a alac", [](std::string& b) { SetInBox(b, "mdhd", 16, 44100 * 25); },
         "its sample table does not add up (stts adds up to", false},
        {"a.m4a", "-c:a aac -aac_pns 0", [](std::string& b) { SetInBox(b, "stsc", 12, 100); },
         "its sample table does not add up (stsc and stco place", false},
        // Its audio, the second track, in chunks between the video's: the 11th past the end.
        {"a.mp4", "-f lavfi -i color=c=black:s=16x16:d=20 -c:v mpeg4 -c:a aac -aac_pns 0",
         [](std::string& b) { SetInBox(b, "stco", 8 + 4 * 10, 0x7FFFFFF0, true); },
         "its sample table does not add up (sample", false},
        {"a.mp3", "-ac 2 -c:a libmp3lame -b:a 128k",
         [](std::string& b) {
             const size_t info = b.find("Info");
             ASSERT_NE(info, std::string::npos);
             b[info + 11] = static_cast<char>(b[info + 11] + 3);
         },
         MP3_FRAMES_MISPLACED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        const fs::path file = dir_ / c.name;
        Ffmpeg("-f lavfi -i anoisesrc=d=20:c=pink:seed=5:a=0.3,tremolo=f=0.37:d=0.9 " + std::string(c.encoder) + " " +
               file.string());
        std::string bytes = ReadBytes(file);
        c.damage(bytes);
        WriteBytes(file, bytes);
        Analysis sparse, full;
        std::string error;
        ASSERT_TRUE(AnalyseFile(file.string(), Mode(false), sparse, error)) << error;
        ASSERT_TRUE(AnalyseFile(file.string(), Mode(true), full, error)) << error;
        EXPECT_EQ(sparse.sparse, c.sparse);
        EXPECT_TRUE(Contains(sparse.notes, c.note)) << (sparse.notes.empty() ? "" : sparse.notes[0]);
        EXPECT_EQ(full.profile.version, 1);
        EXPECT_EQ(std::memcmp(&sparse.profile, &full.profile, sizeof(LevelProfile)), 0)
            << "level " << sparse.profile.weightedLevel << " against " << full.profile.weightedLevel;
    }
}
