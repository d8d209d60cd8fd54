// Ogg Vorbis and Opus read by their pages' positions: at any block the samples of a decode from
// the start (Vorbis's exactly, Opus's to its decoder's settling after the pre-roll), on pages as
// FFmpeg writes them and on small pages that packets run across, and reads close together
// decoded in one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FfmpegSource.h"
#include "OggPages.h"
#include "OggSource.h"
#include "test_coded_file.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

using OggPagesTest = TempDirTest;

// `seconds` of pink noise under a tremolo, encoded by ffmpeg with the given arguments.
void Encode(const fs::path& out, int seconds, const std::string& encoder)
{
    Ffmpeg("-f lavfi -i anoisesrc=d=" + std::to_string(seconds) + ":c=pink:seed=7:a=0.4,tremolo=f=0.37:d=0.9 " +
           encoder + " " + out.string());
}

// An Ogg file laid out again: each page's packets, then the first part of the next page's first
// packet (a multiple of 255 bytes: its rest, maybe none, ends it on the next page), every third
// time with a page between that holds only a part of it and so no position. Packets run across
// pages as they do in files of larger packets, and every page still ends the packet its position
// was given for.
std::string Repaged(const std::string& in)
{
    struct Group {
        std::vector<std::string> packets;  // those that end on the page
        int64_t granule;
    };
    std::vector<Group> groups;
    std::string headerPages, partial;
    uint32_t serial = 0;
    for (size_t at = 0; at + 27 <= in.size();) {
        const uint8_t segments = static_cast<uint8_t>(in[at + 26]);
        int64_t granule;
        std::memcpy(&granule, &in[at + 6], 8);
        std::memcpy(&serial, &in[at + 14], 4);
        size_t body = at + 27 + segments;
        Group g{{}, granule};
        for (int i = 0; i < segments; ++i) {
            const uint8_t lace = static_cast<uint8_t>(in[at + 27 + i]);
            partial.append(in, body, lace);
            body += lace;
            if (lace < 255) {
                g.packets.push_back(partial);
                partial.clear();
            }
        }
        if (granule == 0)
            headerPages.append(in, at, body - at);  // the headers' pages, as they were
        else if (!g.packets.empty())
            groups.push_back(g);
        at = body;
    }
    std::string out = headerPages;
    uint32_t sequence = 0;
    for (size_t at = 0; at < headerPages.size(); ++sequence) {
        const uint8_t segments = static_cast<uint8_t>(headerPages[at + 26]);
        size_t body = 27 + segments;
        for (int i = 0; i < segments; ++i)
            body += static_cast<uint8_t>(headerPages[at + 27 + i]);
        at += body;
    }
    std::string lacing, body;
    auto add = [&](const std::string& b, size_t from, size_t n, bool ends) {
        body.append(b, from, n);
        lacing.append(n / 255, '\xFF');
        if (ends)
            lacing += static_cast<char>(n % 255);
    };
    auto page = [&](bool continued, bool last, int64_t granule) {
        EXPECT_LE(lacing.size(), 255u);
        std::string p = "OggS";
        p += '\0';
        p += static_cast<char>((continued ? 1 : 0) | (last ? 4 : 0));
        p.append(reinterpret_cast<const char*>(&granule), 8);
        p.append(reinterpret_cast<const char*>(&serial), 4);
        p.append(reinterpret_cast<const char*>(&sequence), 4);
        p.append(4, '\0');
        p += static_cast<char>(lacing.size());
        p += lacing + body;
        const uint32_t crc = OggCrc(0, reinterpret_cast<const uint8_t*>(p.data()), p.size());
        std::memcpy(&p[22], &crc, 4);
        out += p;
        ++sequence;
        lacing.clear();
        body.clear();
    };
    size_t carried = 0;  // bytes of this group's first packet already on pages before
    for (size_t g = 0; g < groups.size(); ++g) {
        const bool continued = carried > 0;
        for (size_t j = 0; j < groups[g].packets.size(); ++j) {
            const std::string& b = groups[g].packets[j];
            const size_t from = j == 0 ? carried : 0;
            add(b, from, b.size() - from, true);
        }
        carried = 0;
        const std::string* next = g + 1 < groups.size() ? &groups[g + 1].packets[0] : nullptr;
        if (next != nullptr && next->size() >= 255)
            add(*next, 0, carried = 255, false);
        page(continued, g + 1 == groups.size(), groups[g].granule);
        if (next != nullptr && g % 3 == 0 && next->size() >= 2 * 255) {
            add(*next, carried, 255, false);
            carried += 255;
            page(true, false, -1);
        }
    }
    return out;
}

// Every sample a source gives from its start.
std::vector<int16_t> ReadAll(AudioSource& source)
{
    std::vector<int16_t> all, piece(4096 * 2);
    std::string error;
    for (int64_t got; (got = source.Read(reinterpret_cast<uint8_t*>(piece.data()), 4096, error)) > 0;)
        all.insert(all.end(), piece.begin(), piece.begin() + got * source.Format().channels);
    EXPECT_EQ(error, "");
    return all;
}

struct Case {
    const char* what;
    const char* encoder;
    bool repaged;
    bool opus;  // Close: after the pre-roll, within its decoder's settling; else identical
};

// Blocks at frames spaced some way apart, or close (decoded on in one run), and the stream's
// last frames, against FFmpeg's decode from the start through its demuxer.
TEST_F(OggPagesTest, ReadsAtBlocksGiveTheSamplesOfAFullDecode)
{
    const Case cases[] = {
        {"Vorbis 44.1 kHz", "-ar 44100 -ac 2 -c:a libvorbis -q:a 4", false, false},
        {"Vorbis 8 kHz mono", "-ar 8000 -ac 1 -c:a libvorbis -q:a 0", false, false},
        {"Vorbis, packets across pages", "-ar 44100 -ac 2 -c:a libvorbis -q:a 9", true, false},
        {"Opus CELT", "-ac 2 -c:a libopus -b:a 96k", false, true},
        {"Opus SILK 8 kHz mono", "-ar 8000 -ac 1 -c:a libopus -b:a 8k", false, true},
        {"Opus hybrid 16 kHz", "-ar 16000 -ac 1 -c:a libopus -b:a 20k", false, true},
        {"Opus 60 ms, packets across pages", "-ac 2 -c:a libopus -b:a 128k -frame_duration 60", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / (c.opus ? "a.opus" : "a.ogg");
        Encode(file, 40, c.encoder);
        if (c.repaged)
            WriteBytes(file, Repaged(ReadBytes(file)));
        FfmpegSource full;
        std::string error;
        ASSERT_TRUE(full.Open(file.string(), false, error)) << error;
        const std::vector<int16_t> all = ReadAll(full);
        OggSource ogg;
        ASSERT_TRUE(ogg.Open(file.string(), error)) << error;
        const int channels = ogg.Format().channels;
        const int64_t frames = ogg.Format().frames, block = 1024;
        ASSERT_EQ(frames * channels, static_cast<int64_t>(all.size()));
        EXPECT_EQ(ogg.Format().stored, full.Format().stored);
        std::vector<int16_t> got(static_cast<size_t>(block * channels));
        uint32_t random = 12345;
        double worst = -200;
        size_t differing = 0, reads = 0;
        for (int64_t at = 0; at < frames; ++reads) {
            const int64_t n = std::min(block, frames - at);
            ASSERT_EQ(ogg.ReadAt(at, reinterpret_cast<uint8_t*>(got.data()), block, error), n) << at << ": " << error;
            const int16_t* want = all.data() + at * channels;
            double err = 0, sig = 1;
            for (int64_t i = 0; i < n * channels; ++i) {
                err += double(got[i] - want[i]) * (got[i] - want[i]);
                sig += double(want[i]) * want[i];
            }
            differing += err > 0;
            if (err > 0)
                worst = std::max(worst, 10 * std::log10(err / sig));
            random = random * 1664525u + 1013904223u;
            const int64_t step = random % 4 == 0 ? block : block + random % (frames / 30);
            at = at + step < frames ? at + step : at + n < frames ? frames - 700 : frames;
        }
        EXPECT_GT(reads, 30u);
        if (c.opus) {
            EXPECT_LT(worst, -40) << "the worst block's error against its signal, in dB";
        } else {
            EXPECT_EQ(differing, 0u) << "blocks of other samples (the worst " << worst << " dB)";
        }
        std::string none;
        EXPECT_TRUE(ogg.Complete(none)) << none;
        // Blocks a block apart: one run, one pre-roll, not one for each.
        OggSource close;
        ASSERT_TRUE(close.Open(file.string(), error)) << error;
        const int64_t from = frames / 4, span = 100 * 2 * block;
        for (int64_t at = from; at < from + span; at += 2 * block)
            ASSERT_EQ(close.ReadAt(at, reinterpret_cast<uint8_t*>(got.data()), block, error), block) << error;
        if (c.opus) {
            EXPECT_LT(close.FramesDecoded(), span + 48000 / 2);
        }
    }
}

// A capped window reads from where it is asked, and a read that goes on past it reads only the
// bytes it did not hold: a page's header, then its body, cost the page once.
TEST_F(OggPagesTest, ACappedWindowReadsEachByteItIsAskedForOnce)
{
    std::string bytes(64 << 10, '\0');
    uint32_t random = 99;
    for (char& b : bytes)
        b = static_cast<char>((random = random * 1664525u + 1013904223u) >> 24);
    WriteBytes(dir_ / "bytes", bytes);
    struct Read {
        size_t cap;
        uint64_t at;
        size_t n;
        uint64_t read;  // the bytes it takes from the file
    };
    const Read reads[] = {
        {0, 100, 27, 27},      {0, 100, 60, 33},    {0, 127, 200, 167},  {0, 50, 10, 10},
        {0, 40000, 5, 5},      {0, 40002, 10, 7},   {0, 65533, 3, 3},    {1000, 0, 10, 1000},
        {1000, 500, 700, 500}, {1000, 1499, 2, 999}, {1000, 65000, 10, 536},
    };
    FileReader file;
    ASSERT_TRUE(file.Open((dir_ / "bytes").string()));
    for (const Read& r : reads) {
        SCOPED_TRACE(std::to_string(r.cap) + " " + std::to_string(r.at) + " " + std::to_string(r.n));
        file.CapWindow(r.cap);
        const uint64_t before = file.BytesRead();
        const uint8_t* b = file.Bytes(r.at, r.n);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), bytes.substr(r.at, r.n));
        EXPECT_EQ(file.BytesRead() - before, r.read);
    }
    EXPECT_FALSE(file.Changed());
}

}  // namespace
