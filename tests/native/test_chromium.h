// Pages loaded in Debian's headless Chromium, as their reader would open them: a probe script
// (page_probe.js) put into a copy of the page reports what the browser rendered and sorts the
// table through the page's own handler; the report comes back through --dump-dom as JSON. The
// copy is shown in a frame of the width under test, since the browser's window is never
// narrower than 500 px.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace chromium_test {

inline const char CHROMIUM[] = "/usr/bin/chromium";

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

    // The page with the probe put in before its end, in a frame `width` px wide; without its own
    // script if asked.
    nlohmann::json Probe(const std::string& page, const std::string& name, bool withScript, int width = 1400)
    {
        std::string probed = page;
        if (!withScript) {
            const size_t script = probed.find("<script>");
            probed.erase(script, probed.find("</script>", script) + 9 - script);
        }
        std::ifstream probeFile(ORLO_PAGE_PROBE, std::ios::binary);
        const std::string probe((std::istreambuf_iterator<char>(probeFile)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(probe.empty()) << ORLO_PAGE_PROBE;
        probed.insert(probed.rfind("</body>"), "<script>" + probe + "</script>");
        std::ofstream(dir_ / name, std::ios::binary) << probed;
        std::string framed = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\">"
                             "<iframe style=\"border:0\" width=\"" + std::to_string(width) +
                             "\" height=\"900\" srcdoc=\"";
        for (const char c : probed)
            framed += c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
        framed += "\"></iframe></body></html>";
        const std::filesystem::path frame = dir_ / (name + ".frame.html");
        std::ofstream(frame, std::ios::binary) << framed;
        const std::string dom = Chromium("--window-size=" + std::to_string(width + 100) + ",1000 --dump-dom 'file://" +
                                         frame.string() + "'");
        const size_t start = dom.find("<pre id=\"probe\">"), end = dom.find("</pre>", start);
        if (start == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "the probe did not run: " << dom.substr(0, 2000);
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(Unescape(dom.substr(start + 16, end - start - 16)));
    }

    // Whether iconv, a decoder of its own, reads the file as UTF-8 from end to end.
    static bool DecodesAsUtf8(const std::filesystem::path& file)
    {
        const std::string command = "iconv -f UTF-8 -t UTF-8 '" + file.string() + "' > /dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    std::filesystem::path dir_;
};

}  // namespace chromium_test
