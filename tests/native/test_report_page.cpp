// The library page loaded in Debian's headless Chromium: what the browser renders (one row and
// one histogram chart per track, the library's chart), sorting by gain through the page's own
// script, the same rendering without that script, and a screenshot kept in the build folder.
#include <gtest/gtest.h>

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
    const std::string page = LevellingHtml(ComputeLevelling(Library(), options), {"Test library", "Acquired"});
    std::ofstream(dir_ / "library.html", std::ios::binary) << page;
    const std::vector<std::string> given = {"lib/A/1 loud.wav",   "lib/A/2 quiet.wav", "lib/B/3 <&> \"odd\".wav",
                                            "lib/B/4 capped.wav", "lib/C/5 hush.wav",  "lib/C/6 hi-rate.wav"};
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

    const fs::path shot = dir_ / "library.png";
    fs::remove(shot);
    Chromium("--window-size=1400,900 --screenshot='" + shot.string() + "' 'file://" + (dir_ / "library.html").string() +
             "'");
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u) << shot;
}

}  // namespace
