// The library page loaded in Debian's headless Chromium: what the browser renders (one row and
// one histogram chart per track, the library's chart), sorting by gain through the page's own
// script, the same rendering without that script, and a screenshot kept in the build folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LevelPage.h"
#include "Levelling.h"

namespace fs = std::filesystem;

namespace {

const char CHROMIUM[] = "/usr/bin/chromium";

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

// Collects what the browser rendered, then sorts by gain twice through the page's own handler.
const char PROBE[] = R"(<script>(function () {
  function shown(el) { var r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; }
  function rows() { return Array.prototype.slice.call(document.querySelectorAll('#tracks tbody tr')); }
  function names() { return rows().map(function (r) { return r.cells[0].textContent; }); }
  var out = {
    rows: rows().filter(shown).length,
    charts: rows().map(function (r) {
      var s = r.querySelectorAll('svg.hist');
      return s.length === 1 && shown(s[0]) ? Array.prototype.filter.call(s[0].querySelectorAll('rect.bin'), shown).length : -1;
    }),
    library: Array.prototype.filter.call(document.querySelectorAll('svg.library'), shown).length,
    libraryBars: Array.prototype.filter.call(document.querySelectorAll('svg.library rect.bar'), shown).length,
    names: names()
  };
  var gain = document.getElementById('gain');
  gain.click();
  out.ascending = names();
  out.first = gain.getAttribute('aria-sort');
  gain.click();
  out.descending = names();
  out.second = gain.getAttribute('aria-sort');
  var pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();</script>)";

std::string Unescape(std::string s)
{
    const std::pair<std::string, std::string> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    return s;
}

class PageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(ORLO_PAGE_DIR);
        fs::create_directories(dir_);
        ASSERT_EQ(access(CHROMIUM, X_OK), 0) << CHROMIUM << " is missing: scripts/setup.sh installs it";
    }

    // Chromium with a fresh profile of its own, as the page's reader would open the file.
    std::string Chromium(const std::string& args)
    {
        const fs::path profile = dir_ / "chromium-profile";
        fs::remove_all(profile);
        fs::create_directories(profile);
        const std::string command = std::string("timeout 120 ") + CHROMIUM +
                                    " --headless --disable-gpu --no-first-run --disable-background-networking"
                                    " --disable-component-update --disable-sync --user-data-dir='" +
                                    profile.string() + "'" + (geteuid() == 0 ? " --no-sandbox " : " ") + args +
                                    " 2>>'" + (dir_ / "chromium.log").string() + "'";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr) << command;
        if (!pipe)
            return out;
        char buffer[65536];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
        return out;
    }

    // The page with the probe put in before its end; without its own script if asked.
    nlohmann::json Probe(const std::string& page, const std::string& name, bool withScript)
    {
        std::string probed = page;
        if (!withScript) {
            const size_t script = probed.find("<script>");
            probed.erase(script, probed.find("</script>", script) + 9 - script);
        }
        probed.insert(probed.rfind("</body>"), PROBE);
        std::ofstream(dir_ / name, std::ios::binary) << probed;
        const std::string dom = Chromium("--dump-dom 'file://" + (dir_ / name).string() + "'");
        const size_t start = dom.find("<pre id=\"probe\">"), end = dom.find("</pre>", start);
        if (start == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "the probe did not run: " << dom.substr(0, 2000);
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(Unescape(dom.substr(start + 16, end - start - 16)));
    }

    fs::path dir_;
};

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
