// The library page loaded in Debian's headless Chromium: what the browser renders (one row and
// one histogram chart per track, the library's chart), sorting by gain through the page's own
// script, the same rendering without that script, its layout on a phone's width and a desktop's,
// and screenshots kept in the build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LevelPage.h"
#include "Levelling.h"
#include "test_chromium.h"

namespace fs = std::filesystem;

namespace {

// A profile whose histogram holds the given bins, with the level and peak given.
LevelProfile Profile(int32_t weightedLevel, int32_t peak, std::vector<std::pair<int, uint32_t>> bins,
                     uint32_t rate = 44100)
{
    LevelProfile p{};
    p.version = 1;
    p.valid = rate <= 48000;
    p.sampleRate = rate;
    p.channels = 2;
    p.weightedLevel = weightedLevel;
    p.peak = peak;
    p.spread = 300;
    for (const auto& [bin, value] : bins) {
        p.histogram[bin] = value;
        p.histogramSum += value;
    }
    return p;
}

// Gains at the default target: 1 -12.35, 2 +7.65, 3 -2.35, 4 +1.50 capped, 5 and 6 none.
std::vector<TrackLevel> Library()
{
    return {
        {"lib/A/1 loud.wav", Profile(-1000, 29204, {{8, 120}, {10, 255}, {13, 90}}), "2026-12-24 10:00:00"},
        {"lib/A/2 quiet.wav", Profile(-3000, 3277, {{28, 60}, {30, 255}, {34, 140}, {40, 20}}), "2026-12-24 10:01:00"},
        {"lib/B/3 <&> \"odd\".wav", Profile(-2000, 16422, {{20, 255}}), "2026-12-24 10:02:00"},
        {"lib/B/4 capped.wav", Profile(-3500, 16422, {{30, 50}, {35, 255}, {45, 200}}), "2026-12-24 10:03:00"},
        {"lib/C/5 hush.wav", Profile(-7800, 100, {{78, 255}}), "2026-12-24 10:04:00"},
        {"lib/C/6 hi-rate.wav", Profile(-1200, 20000, {{12, 255}, {14, 30}}, 96000), ""},
    };
}

using chromium_test::ChromiumTest;
using PageTest = ChromiumTest;

TEST_F(PageTest, BrowserRendersEveryTrackAndSortsByGain)
{
    LevellingOptions options;
    options.albums = true;
    const std::string page = LevellingHtml(ComputeLevelling(Library(), options), {"Test library", "Acquired", "", {}});
    const std::vector<std::string> given = {"A/1 loud.wav",   "A/2 quiet.wav", "B/3 <&> \"odd\".wav",
                                            "B/4 capped.wav", "C/5 hush.wav",  "C/6 hi-rate.wav"};
    // Rows and charts are the page's own markup: the same with its script as without.
    for (const bool withScript : {true, false}) {
        SCOPED_TRACE(withScript ? "with the page's script" : "without it");
        const nlohmann::json r = Probe(page, withScript ? "probe.html" : "probe-noscript.html", withScript);
        EXPECT_EQ(r.value("rows", 0), 6);
        EXPECT_EQ(r.value("charts", nlohmann::json()), nlohmann::json({3, 4, 1, 3, 1, 2}));  // a bar per filled bin
        EXPECT_EQ(r.value("library", 0), 1);
        EXPECT_EQ(r.value("libraryBars", 0), 4);  // the four tracks with a gain, each in a bin of its own
        EXPECT_EQ(r.value("names", std::vector<std::string>()), given);
        if (!withScript)
            continue;
        // Tracks without a gain stay last, in their order, either way.
        EXPECT_EQ(r.value("ascending", std::vector<std::string>()),
                  std::vector<std::string>({given[0], given[2], given[3], given[1], given[4], given[5]}));
        EXPECT_EQ(r.value("first", ""), "ascending");
        EXPECT_EQ(r.value("descending", std::vector<std::string>()),
                  std::vector<std::string>({given[1], given[3], given[2], given[0], given[4], given[5]}));
        EXPECT_EQ(r.value("second", ""), "descending");
    }
}

// A library as a user has it: deep paths, long titles, albums in Cyrillic and CJK, a name with a
// byte that is no UTF-8, and files that gave no profile.
TEST_F(PageTest, PageReadsOnAPhoneAndOnADesktop)
{
    const std::string root = "/home/listener/Music/Library of a listener/";
    const std::string stray = root + "\xd0\x96\xd0\xb0\xd1\x80/02 Bad \xff byte.wav";
    std::vector<TrackLevel> tracks = Library();
    for (TrackLevel& t : tracks)
        t.name = root + "Various Artists - A Compilation With A Long Title (Remastered 2019)/" + t.name.substr(6);
    tracks.push_back({root + "Кино - Группа крови/01 Группа крови (в исполнении всех участников).wav",
                      Profile(-2200, 16422, {{22, 255}}), "2026-12-24 10:05:00"});
    tracks.push_back({root + "坂本龍一 - 音楽図鑑/03 羽の林で.wav", Profile(-2100, 16422, {{21, 255}}), "2026-12-24 10:06:00"});
    tracks.push_back({stray, Profile(-1900, 16422, {{19, 255}}), "2026-12-24 10:07:00"});
    LevellingOptions options;
    options.albums = true;
    const PageInfo info{"Test library", "Acquired", "Z:\\users\\listener\\orlo\\orlo.db",
                        {{root + "Кино - Группа крови/04 Broken.wav", "not an audio file"},
                         {root + "坂本龍一 - 音楽図鑑/05 \xfe.wav", "cut short: 2.0 s of 3.0 s"}}};
    const std::string page = LevellingHtml(ComputeLevelling(tracks, options), info);
    std::ofstream(dir_ / "library.html", std::ios::binary) << page;
    EXPECT_TRUE(DecodesAsUtf8(dir_ / "library.html"));

    const std::vector<std::string> shownNames = {
        "Various Artists - A Compilation With A Long Title (Remastered 2019)/1 loud.wav",
        "Various Artists - A Compilation With A Long Title (Remastered 2019)/2 quiet.wav",
        "Various Artists - A Compilation With A Long Title (Remastered 2019)/3 <&> \"odd\".wav",
        "Various Artists - A Compilation With A Long Title (Remastered 2019)/4 capped.wav",
        "Various Artists - A Compilation With A Long Title (Remastered 2019)/5 hush.wav",
        "Various Artists - A Compilation With A Long Title (Remastered 2019)/6 hi-rate.wav",
        "Кино - Группа крови/01 Группа крови (в исполнении всех участников).wav",
        "坂本龍一 - 音楽図鑑/03 羽の林で.wav",
        "Жар/02 Bad \uFFFD byte.wav"};
    std::vector<std::string> titles;
    for (const TrackLevel& t : tracks)
        titles.push_back(t.name == stray ? root + "Жар/02 Bad \uFFFD byte.wav" : t.name);
    // The folders' figures as the text view gives them (the target is -22.35 dB).
    using nlohmann::json;
    const json albums = json::array(
        {json::array({"Various Artists - A Compilation With A Long Title (Remastered 2019)", "6", "-12.08", "-7.73",
                      "-1.00", "-10.27"}),
         json::array({"Кино - Группа крови", "1", "-22.00", "-17.65", "-6.00", "-0.35"}),
         json::array({"坂本龍一 - 音楽図鑑", "1", "-21.00", "-16.65", "-6.00", "-1.35"}),
         json::array({"Жар", "1", "-19.00", "-14.65", "-6.00", "-3.35"})});
    const json unmeasured = json::array({json::array({"Кино - Группа крови/04 Broken.wav", "not an audio file"}),
                                         json::array({"坂本龍一 - 音楽図鑑/05 \uFFFD.wav", "cut short: 2.0 s of 3.0 s"})});
    // A phone's width, a laptop's narrower than the widest table, a desktop's.
    for (const int width : {420, 1100, 1400}) {
        SCOPED_TRACE(std::to_string(width) + " px");
        const nlohmann::json r = Probe(page, "probe-" + std::to_string(width) + ".html", true, width);
        ASSERT_TRUE(r.contains("tables")) << r;
        EXPECT_NE(r.value("viewport", "").find("width=device-width"), std::string::npos);
        EXPECT_NEAR(r.value("width", 0), width - 8, 8) << "the frame is not as wide as asked";  // less a scroll bar
        EXPECT_LE(r.value("scrollWidth", 1 << 20), r.value("width", 0)) << "the page scrolls sideways";
        EXPECT_EQ(r.value("barsOutside", -1), 0) << "the library's chart is wider than the screen";
        EXPECT_EQ(r["midWord"], nlohmann::json::array()) << "names broken inside a word";
        EXPECT_EQ(r.value("names", std::vector<std::string>()), shownNames);
        EXPECT_EQ(r.value("titles", std::vector<std::string>()), titles);
        EXPECT_EQ(r["tables"]["albums"]["cells"], albums);
        EXPECT_EQ(r["tables"]["unmeasured"]["cells"], unmeasured);
        if (width < 1400)
            continue;
        for (const char* table : {"tracks", "albums", "unmeasured"})
            EXPECT_EQ(r["tables"][table]["outside"], nlohmann::json::array()) << table << ": columns cut off";
        EXPECT_EQ(r["tables"]["tracks"]["headers"].size(), 10u);
    }

    for (const int width : {420, 1400}) {
        const fs::path shot = dir_ / ("library-" + std::to_string(width) + ".png");
        fs::remove(shot);
        Chromium("--window-size=" + std::to_string(std::max(width, 500)) + ",900 --screenshot='" + shot.string() +
                 "' 'file://" + (dir_ / "library.html").string() + "'");
        EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u) << shot;
    }
}

}  // namespace
