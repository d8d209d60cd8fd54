// orlo-level's levelling views on a folder of albums: --albums in CSV, the page of --html as
// headless Chromium renders it, --verbose naming what a scan skips, and their usage errors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_chromium.h"
#include "test_cli_run.h"
#include "test_sound_file.h"

namespace fs = std::filesystem;

namespace {

// A 1 kHz tone at 8000 Hz, three seconds, of the given 16-bit amplitude.
void WriteTone(const fs::path& path, double amplitude)
{
    std::vector<int32_t> samples(3 * 8000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int32_t>(std::lround(amplitude * std::sin(2 * M_PI * 1000 * i / 8000.0))) * 65536;
    WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, samples);
}

class CliViewsTest : public chromium_test::ChromiumTest {
protected:
    void SetUp() override
    {
        ChromiumTest::SetUp();
        lib_ = dir_ / "lib";
        fs::remove_all(lib_);
        fs::create_directories(lib_ / "A");
        fs::create_directories(lib_ / "B");
        WriteTone(lib_ / "A" / "1.wav", 3276);  // level -23 dB, peak -20 dBFS
        WriteTone(lib_ / "A" / "2.wav", 3276);
        WriteTone(lib_ / "B" / "3.wav", 16421);  // level -9 dB, peak -6 dBFS
        std::ofstream(lib_ / "B" / "notes.txt") << "not audio\n";
    }

    CliRun Level(const std::vector<std::string>& args) const { return RunProgram(ORLO_LEVEL, args, dir_); }

    fs::path lib_;
};

TEST_F(CliViewsTest, AlbumsGiveEachFolderOneGain)
{
    const CliRun csv = Level({"--csv", "--albums", "--verbose", "--recursive", lib_.string()});
    EXPECT_EQ(csv.status, 0) << csv.err;
    const std::string a = (lib_ / "A").string(), b = (lib_ / "B").string();
    const std::string estimated = ",estimate from 21 blocks\n";
    EXPECT_EQ(csv.out,
              "track,level_db,approx_lufs,peak_dbfs,spread_db,valid,reason,gain_db,capped,album,album_gain_db,lufs,"
              "lufs_nature\n" +
                  a + "/1.wav,-23.00,-18.65,-20.00,0.00,1,,0.65,0," + a + ",0.65,-22.99" + estimated + a +
                  "/2.wav,-23.00,-18.65,-20.00,0.00,1,,0.65,0," + a + ",0.65,-22.99" + estimated + b +
                  "/3.wav,-9.00,-4.65,-6.00,0.00,1,,-13.35,0," + b + ",-13.35,-8.99" + estimated);
    // From the estimate, an album is its tracks' blocks gated together: two tones alike give one's loudness.
    const CliRun lufs = Level({"--csv", "--albums", "--gain-from", "lufs", "--recursive", lib_.string()});
    EXPECT_EQ(lufs.status, 0) << lufs.err;
    EXPECT_NE(lufs.out.find("/2.wav,-23.00,-18.65,-20.00,0.00,1,,4.99,0," + a + ",4.99,-22.99"), std::string::npos)
        << lufs.out;
    EXPECT_NE(lufs.out.find("/3.wav,-9.00,-4.65,-6.00,0.00,1,,-9.01,0," + b + ",-9.01,-8.99"), std::string::npos)
        << lufs.out;
    EXPECT_NE(csv.err.find("skipped " + b + "/notes.txt: no audio by its name or its first bytes\n"), std::string::npos)
        << csv.err;
    EXPECT_NE(csv.err.find("skipped 1 file that is no audio"), std::string::npos) << csv.err;
    const CliRun quiet = Level({"--csv", "--recursive", lib_.string()});
    EXPECT_EQ(quiet.err.find("notes.txt"), std::string::npos) << quiet.err;
}

TEST_F(CliViewsTest, HtmlPageHoldsEveryTrack)
{
    const fs::path page = dir_ / "page.html";
    const CliRun run = Level({"--html", page.string(), "--albums", "-r", lib_.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json r = Probe(ReadText(page), "probe.html", true);
    const std::vector<std::string> names = {(lib_ / "A" / "1.wav").string(), (lib_ / "A" / "2.wav").string(),
                                            (lib_ / "B" / "3.wav").string()};
    EXPECT_EQ(r.value("rows", 0), 3);
    EXPECT_EQ(r.value("charts", nlohmann::json()), nlohmann::json({1, 1, 1}));  // a tone fills one bin
    EXPECT_EQ(r.value("libraryBars", 0), 2);
    EXPECT_EQ(r.value("names", std::vector<std::string>()), names);
    EXPECT_EQ(r.value("ascending", std::vector<std::string>()),
              std::vector<std::string>({names[2], names[0], names[1]}));
    const std::string html = ReadText(page);
    EXPECT_NE(html.find("<th data-type=\"num\">LUFS</th>"), std::string::npos);
    EXPECT_NE(html.find("<td data-sort=\"-22.99\">-22.99 <span class=\"why\">estimate from 21 blocks</span></td>"),
              std::string::npos);
}

TEST_F(CliViewsTest, ViewOptionsAreCheckedFirst)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {{"--albums", lib_.string()}, 2, "--target and --albums apply to --summary, --csv and --html"},
        {{"--gain-from", "lufs", lib_.string()}, 2, "--gain-from applies to --summary, --csv and --html"},
        {{"--summary", "--target", "-71", lib_.string()}, 2, "bad --target: -71 (-70..0)"},
        {{"--html"}, 2, "--html needs a value"},
        {{"--csv", "--gain-from", "loud", lib_.string()}, 2, "bad --gain-from: loud (level or lufs)"},
        {{"--dry-run", lib_.string()}, 2, "--dry-run applies to --write-tags"},
        {{"--html", (dir_ / "missing" / "p.html").string(), lib_.string()}, 1, "p.html: cannot write the page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const CliRun r = Level(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
