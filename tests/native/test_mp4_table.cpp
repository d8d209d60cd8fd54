// An MP4's audio track read by its own sample table lists the packets FFmpeg's demuxer reads from
// it: the same places, sizes, timestamps, discard flags and skip, the same decoder configuration
// and length, for AAC and ALAC, moov before or after the audio, chunks of one sample or of many,
// and the edits an encoder writes (none, its delay, a delay of more than a packet, a shorter
// length). Tables that do not add up are refused by name, as damage.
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
