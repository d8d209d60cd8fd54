// An MP4's audio track read by its own sample table lists the packets FFmpeg's demuxer reads from
// it: the same places, sizes, timestamps, discard flags and skip, the same decoder configuration
// and length, for AAC and ALAC, moov before or after the audio, chunks of one sample or of many,
// and the edits an encoder writes (none, its delay, a delay of more than a packet, a shorter
// length), chunk offsets of 64 bits and sizes of 16. Tables that do not add up are refused by
// name, as damage.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "Mp4SampleTable.h"
#include "test_coded_file.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Mp4Table = TempDirTest;

// A big-endian number written into the body of the first box of `type` (after its 8-byte header).
struct Patch {
    const char* type;
    std::ptrdiff_t offset;  // -4: the type itself
    uint32_t value;
    int bytes = 4;
};

void Apply(std::string& file, const Patch& p)
{
    const size_t at = file.find(p.type);
    ASSERT_NE(at, std::string::npos) << p.type;
    for (int i = 0; i < p.bytes; ++i)
        file[static_cast<size_t>(static_cast<std::ptrdiff_t>(at) + 4 + p.offset + i)] =
            static_cast<char>(p.value >> (8 * (p.bytes - 1 - i)));
}

fs::path Make(const fs::path& dir, const std::string& inputs, const std::vector<Patch>& patches)
{
    const fs::path out = dir / "a.m4a";
    Ffmpeg(inputs + " " + out.string());
    std::string bytes = ReadBytes(out);
    for (const Patch& p : patches)
        Apply(bytes, p);
    WriteBytes(out, bytes);
    return out;
}

// The skip the demuxer put on a packet, or 0.
uint32_t Skip(const AVPacket* p)
{
    size_t size = 0;
    const uint8_t* side = av_packet_get_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, &size);
    return side != nullptr && size >= 4 ? AV_RL32(side) : 0;
}

void ExpectAsTheDemuxer(const fs::path& file)
{
    Mp4SampleTable table;
    std::string why;
    ASSERT_EQ(table.Open(file.string(), why), Mp4Reading::Read) << why;
    const Mp4Track& t = table.Track();
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, file.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(stream, 0);
    const AVStream* st = fmt->streams[stream];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(st->codecpar->extradata), st->codecpar->extradata_size),
              std::string(t.config.begin(), t.config.end()));
    EXPECT_EQ(st->codecpar->codec_id, t.codec == Mp4Track::Codec::Aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_ALAC);
    EXPECT_EQ(st->time_base.den, static_cast<int>(t.timescale));
    EXPECT_EQ(st->duration, table.Duration());
    AVPacket* p = av_packet_alloc();
    size_t j = 0;
    while (av_read_frame(fmt, p) >= 0) {
        if (p->stream_index == stream) {
            SCOPED_TRACE("packet " + std::to_string(j));
            ASSERT_LT(j, table.Count());
            const Mp4SampleTable::Sample s = table.At(j);
            EXPECT_EQ(p->pos, static_cast<int64_t>(s.offset));
            EXPECT_EQ(p->size, static_cast<int>(s.size));
            EXPECT_EQ(p->pts, s.time);
            EXPECT_EQ(p->dts, s.time);
            EXPECT_EQ(p->duration, s.duration);
            EXPECT_EQ((p->flags & AV_PKT_FLAG_DISCARD) != 0, s.time + s.duration <= 0);
            EXPECT_EQ(Skip(p), j == 0 && t.edited ? static_cast<uint32_t>(t.editStart) : 0u);
            ++j;
        }
        av_packet_unref(p);
    }
    EXPECT_EQ(j, table.Count());
    av_packet_free(&p);
    avformat_close_input(&fmt);
    // Each sample's time finds it, a frame before it the one before; out of order, as blocks are.
    for (size_t k = table.Count(); k-- > 1;) {
        const int64_t time = table.At(k).time;
        EXPECT_EQ(table.Holding(time), k);
        EXPECT_EQ(table.Holding(time - 1), k - 1);
    }
    EXPECT_EQ(table.Holding(INT64_MIN), 0u);
    EXPECT_EQ(table.Holding(INT64_MAX), table.Count() - 1);
}

struct Case {
    const char* name;
    const char* inputs;  // ffmpeg's arguments up to the output
    std::vector<Patch> patches;
};

const std::string TONE = "-f lavfi -i sine=f=440:d=7 ";

TEST_F(Mp4Table, ListsThePacketsTheDemuxerReads)
{
    // elst's body: version and flags, count, then duration, start, rate; mdhd's duration at 16.
    const Case cases[] = {
        {"AacMoovAtTheEnd", "-c:a aac -ac 2", {}},
        {"AacMonoMoovFirst", "-c:a aac -ac 1 -ar 48000 -movflags +faststart", {}},
        {"Alac", "-c:a alac -ac 2", {}},
        {"AlacMono16k", "-c:a alac -ac 1 -ar 16000", {}},
        {"AacBesideVideo", "-f lavfi -i color=c=black:s=16x16:d=7 -c:v mpeg4 -c:a aac", {}},
        {"AacDelayOverTwoPackets", "-c:a aac", {{"elst", 12, 2112}}},
        {"AacDelayWithinAPacket", "-c:a aac", {{"elst", 12, 500}}},
        {"AacEditEndsEarly", "-c:a aac", {{"elst", 8, 3000}}},
        {"AacNoEdit", "-c:a aac", {{"edts", -4, 0x66726565}}},  // renamed 'free'
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectAsTheDemuxer(Make(dir_, TONE + c.inputs, c.patches));
    }
}

uint32_t Number32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

std::string Bytes(uint64_t v, int n)
{
    std::string out;
    for (int i = n - 1; i >= 0; --i)
        out += static_cast<char>(v >> (8 * i));
    return out;
}

// The file with its box of type `from` replaced by a `to` of the given body, the boxes that hold
// it resized; moov follows the audio, so that no sample moves.
std::string Rebox(const std::string& file, const char* from, const char* to, const std::string& body)
{
    const size_t at = file.find(from) - 4;
    const int64_t delta = static_cast<int64_t>(8 + body.size()) - Number32(file, at);
    std::string out = file.substr(0, at) + Bytes(8 + body.size(), 4) + to + body + file.substr(at + Number32(file, at));
    for (const char* holder : {"moov", "trak", "mdia", "minf", "stbl"}) {
        const size_t h = out.rfind(holder, at) - 4;
        out.replace(h, 4, Bytes(static_cast<uint64_t>(Number32(out, h) + delta), 4));
    }
    return out;
}

// Chunk offsets of 64 bits (co64, as past 4 GB) and sample sizes of 16 (stz2) read as stco's and
// stsz's do.
TEST_F(Mp4Table, WideOffsetsAndNarrowSizesListTheSamePackets)
{
    const fs::path file = Make(dir_,
                               "-f lavfi -i anoisesrc=d=6:c=pink -f lavfi -i color=c=black:s=16x16:d=6 "
                               "-ac 2 -c:v mpeg4 -c:a aac -b:a 96k",
                               {});
    const std::string bytes = ReadBytes(file);
    // The audio track's tables: the last stco and stsz (the video's come first).
    const size_t stco = bytes.rfind("stco") - 4, stsz = bytes.rfind("stsz") - 4;
    const uint32_t chunks = Number32(bytes, stco + 12), samples = Number32(bytes, stsz + 16);
    ASSERT_GT(chunks, 10u);
    ASSERT_EQ(Number32(bytes, stsz + 12), 0u);  // a size for each
    std::string co64 = Bytes(0, 4) + Bytes(chunks, 4), stz2 = Bytes(16, 8) + Bytes(samples, 4);
    for (uint32_t i = 0; i < chunks; ++i)
        co64 += Bytes(Number32(bytes, stco + 16 + 4 * i), 8);
    for (uint32_t i = 0; i < samples; ++i) {
        const uint32_t size = Number32(bytes, stsz + 20 + 4 * i);
        ASSERT_LT(size, 65536u);
        stz2 += Bytes(size, 2);
    }
    // Rebox finds the first box of a type: the audio's, once the video's is renamed.
    std::string renamed = bytes;
    renamed.replace(bytes.find("stco"), 4, "stcx");
    renamed.replace(bytes.find("stsz"), 4, "stsx");
    const std::pair<const char*, std::string> cases[] = {
        {"co64", Rebox(renamed, "stco", "co64", co64)},
        {"stz2", Rebox(renamed, "stsz", "stz2", stz2)},
    };
    for (const auto& [name, changed] : cases) {
        SCOPED_TRACE(name);
        std::string file2 = changed;
        // The video's tables named back, so that the demuxer reads it as before.
        file2.replace(file2.find("stcx"), 4, "stco");
        file2.replace(file2.find("stsx"), 4, "stsz");
        WriteBytes(file, file2);
        ExpectAsTheDemuxer(file);
    }
}

// Tables that do not add up are damage, named; boxes it cannot find leave the file to the demuxer.
TEST_F(Mp4Table, TablesThatDoNotAddUpAreRefusedByName)
{
    // stts: count then (samples, delta); stsz: size, count; stsc: count then (first, per chunk, desc).
    const struct {
        const char* why;
        const char* encoder;
        Patch patch;
        Mp4Reading reading;
    } cases[] = {
        {"its edit lies past", "-c:a aac", {"elst", 12, 0x7FFFFFFF}, Mp4Reading::Damaged},
        {"stts lists", "-c:a aac", {"stsz", 8, 100}, Mp4Reading::Damaged},
        {"stts adds up to", "-c:a aac", {"mdhd", 16, 12345}, Mp4Reading::Damaged},
        {"stsc and stco place", "-c:a aac", {"stsc", 12, 5}, Mp4Reading::Damaged},
        {"lies past the file's end", "-c:a aac", {"stco", 8, 0x7FFFFFF0}, Mp4Reading::Damaged},
        {"a table shorter than its count", "-c:a alac", {"stco", 4, 1000}, Mp4Reading::Damaged},
        {"no esds", "-c:a aac", {"esds", -4, 0x66726565}, Mp4Reading::Unsupported},
        {"more than the encoder's delay", "-c:a aac", {"elst", 4, 2}, Mp4Reading::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Mp4SampleTable table;
        std::string why;
        EXPECT_EQ(table.Open(Make(dir_, TONE + c.encoder, {c.patch}).string(), why), c.reading);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

}  // namespace
