// Pages loaded in Debian's headless Chromium, as their reader would open them: a probe script put
// into a copy of the page reports what the browser rendered and sorts the table through the
// page's own handler; the report comes back through --dump-dom as JSON.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace chromium_test {

inline const char CHROMIUM[] = "/usr/bin/chromium";

// Collects what the browser rendered, then sorts by gain twice through the page's own handler.
inline const char PROBE[] = R"(<script>(function () {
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

inline std::string Unescape(std::string s)
{
    const std::pair<std::string, std::string> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    return s;
}

// A folder of its own for the pages, the browser's profile and its log.
class ChromiumTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::path(ORLO_PAGE_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(access(CHROMIUM, X_OK), 0) << CHROMIUM << " is missing: scripts/setup.sh installs it";
    }

    // Chromium with a fresh profile of its own, as the page's reader would open the file.
    std::string Chromium(const std::string& args)
    {
        const std::filesystem::path profile = dir_ / "chromium-profile";
        std::filesystem::remove_all(profile);
        std::filesystem::create_directories(profile);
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

    std::filesystem::path dir_;
};

}  // namespace chromium_test
