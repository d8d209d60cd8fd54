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
    // Each value is rounded to a 16-bit step first and then moved to the top half of the 32-bit
    // sample by the factor 65536, so the amplitude must stay within 32767 or the product
    // overflows. A period is 8 samples, so sample 2 lands on the crest: 3276 / 32768 is 0.1, a
    // peak of -20.00 dBFS, and 16421 / 32768 is 0.501, a peak of -6.00 dBFS.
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
        // Starting from an empty tree matters because the tests compare whole listings: one
        // leftover track would add a row.
        fs::remove_all(lib_);
        fs::create_directories(lib_ / "A");
        fs::create_directories(lib_ / "B");
        WriteTone(lib_ / "A" / "1.wav", 3276);  // level -23 dB, peak -20 dBFS
        WriteTone(lib_ / "A" / "2.wav", 3276);
        WriteTone(lib_ / "B" / "3.wav", 16421);  // level -9 dB, peak -6 dBFS
        std::ofstream(lib_ / "B" / "notes.txt") << "not audio\n";
    }

    // Standard output and error go to files in dir_ itself, beside lib_, so the scan does not meet
    // them. Each call overwrites those files, but the CliRun holds its own copy of the text and
    // stays good after later runs.
    CliRun Level(const std::vector<std::string>& args) const { return RunProgram(ORLO_LEVEL, args, dir_); }

    fs::path lib_;
};

TEST_F(CliViewsTest, AlbumsGiveEachFolderOneGain)
{
    const CliRun csv = Level({"--csv", "--albums", "--verbose", "--recursive", lib_.string()});
    EXPECT_EQ(csv.status, 0) << csv.err;
    const std::string a = (lib_ / "A").string(), b = (lib_ / "B").string();
    const std::string estimated = ",estimate from 21 blocks\n";
    // The whole output is compared, which also fixes the row order and shows that notes.txt gets
    // no row. The gains bring approx_lufs to -18: -18 + 18.65 = 0.65 for album A and -18 + 4.65 =
    // -13.35 for B.
    EXPECT_EQ(csv.out,
              "track,level_db,approx_lufs,peak_dbfs,spread_db,valid,reason,gain_db,capped,album,album_gain_db,lufs,"
              "lufs_nature\n" +
                  a + "/1.wav,-23.00,-18.65,-20.00,0.00,1,,0.65,0," + a + ",0.65,-22.99" + estimated + a +
                  "/2.wav,-23.00,-18.65,-20.00,0.00,1,,0.65,0," + a + ",0.65,-22.99" + estimated + b +
                  "/3.wav,-9.00,-4.65,-6.00,0.00,1,,-13.35,0," + b + ",-13.35,-8.99" + estimated);
    // From the estimate, an album is its tracks' blocks gated together: two tones alike give one's loudness.
    const CliRun lufs = Level({"--csv", "--albums", "--gain-from", "lufs", "--recursive", lib_.string()});
    EXPECT_EQ(lufs.status, 0) << lufs.err;
    // Now the gain starts from the lufs column instead: -18 + 22.99 = 4.99 here, and -18 + 8.99 =
    // -9.01 for B.
    EXPECT_NE(lufs.out.find("/2.wav,-23.00,-18.65,-20.00,0.00,1,,4.99,0," + a + ",4.99,-22.99"), std::string::npos)
        << lufs.out;
    EXPECT_NE(lufs.out.find("/3.wav,-9.00,-4.65,-6.00,0.00,1,,-9.01,0," + b + ",-9.01,-8.99"), std::string::npos)
        << lufs.out;
    EXPECT_NE(csv.err.find("skipped " + b + "/notes.txt: no audio by its name or its first bytes\n"), std::string::npos)
        << csv.err;
    EXPECT_NE(csv.err.find("skipped 1 file that is no audio"), std::string::npos) << csv.err;
    // The same scan without --verbose must leave the skipped file unnamed.
    const CliRun quiet = Level({"--csv", "--recursive", lib_.string()});
    EXPECT_EQ(quiet.err.find("notes.txt"), std::string::npos) << quiet.err;
}

// The page of a library with albums named in Cyrillic and CJK, a name with a byte that is no
// UTF-8 and a file that fails, at a phone's width and a desktop's.
TEST_F(CliViewsTest, HtmlPageHoldsEveryTrack)
{
    fs::create_directories(lib_ / "Кино");
    fs::create_directories(lib_ / "音楽");
    // The byte 0xFF occurs nowhere in valid UTF-8, so the page has to show U+FFFD in its place, as
    // names and titles below expect.
    WriteTone(lib_ / "Кино" / "4 \xff.wav", 16421);
    WriteTone(lib_ / "音楽" / "5 曲.wav", 3276);
    // The .wav name makes this a track that fails, not a skipped file like notes.txt. Hence exit
    // status 1, though the page is still written.
    std::ofstream(lib_ / "B" / "broken.wav") << "no sound in here\n";
    const fs::path page = dir_ / "page.html";
    const CliRun run = Level({"--html", page.string(), "--albums", "-r", lib_.string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "wrote the level page to " + page.string() + "\n");
    EXPECT_TRUE(DecodesAsUtf8(page));
    // The failure's cause as orlo-level gives it on standard error.
    const std::string failed = "orlo-level: " + (lib_ / "B" / "broken.wav").string() + ": ";
    const size_t at = run.err.find(failed);
    ASSERT_NE(at, std::string::npos) << run.err;
    // The cause is the rest of that line: it starts after the prefix and ends before the newline.
    // The page must repeat it word for word in its unmeasured table.
    const std::string cause = run.err.substr(at + failed.size(), run.err.find('\n', at) - at - failed.size());

    const std::vector<std::string> names = {"A/1.wav", "A/2.wav", "B/3.wav", "Кино/4 \uFFFD.wav", "音楽/5 曲.wav"};
    const std::vector<std::string> titles = {(lib_ / "A" / "1.wav").string(), (lib_ / "A" / "2.wav").string(),
                                             (lib_ / "B" / "3.wav").string(),
                                             (lib_ / "Кино" / "4 \uFFFD.wav").string(),
                                             (lib_ / "音楽" / "5 曲.wav").string()};
    const nlohmann::json albums = nlohmann::json::array(
        {nlohmann::json::array({"A", "2", "-23.00", "-18.65", "-22.99", "-20.00", "+0.65"}),
         nlohmann::json::array({"B", "1", "-9.00", "-4.65", "-8.99", "-6.00", "-13.35"}),
         nlohmann::json::array({"Кино", "1", "-9.00", "-4.65", "-8.99", "-6.00", "-13.35"}),
         nlohmann::json::array({"音楽", "1", "-23.00", "-18.65", "-22.99", "-20.00", "+0.65"})});
    for (const int width : {420, 1400}) {
        SCOPED_TRACE(std::to_string(width) + " px");
        const nlohmann::json r = Probe(ReadText(page), "probe-" + std::to_string(width) + ".html", true, width);
        // The tables are read below with operator[] on a const json, which requires the key to
        // exist, so the test stops here without it.
        ASSERT_TRUE(r.contains("tables")) << r;
        EXPECT_NEAR(r.value("width", 0), width - 8, 8) << "the frame is not as wide as asked";  // less a scroll bar
        // The defaults are chosen to fail: a missing scrollWidth counts as 1048576 and a missing
        // width as 0.
        EXPECT_LE(r.value("scrollWidth", 1 << 20), r.value("width", 0)) << "the page scrolls sideways";
        EXPECT_EQ(r.value("names", std::vector<std::string>()), names);
        EXPECT_EQ(r.value("titles", std::vector<std::string>()), titles);
        EXPECT_EQ(r.value("charts", nlohmann::json()), nlohmann::json({1, 1, 1, 1, 1}));  // a tone fills one bin
        // The five tracks have only two distinct levels, -23 and -9 dB.
        EXPECT_EQ(r.value("libraryBars", 0), 2);
        // The two loud tracks, with a gain of -13.35, come before the three at +0.65, and equal
        // ones keep their order from names.
        EXPECT_EQ(r.value("ascending", std::vector<std::string>()),
                  std::vector<std::string>({names[2], names[3], names[0], names[1], names[4]}));
        EXPECT_EQ(r["tables"]["albums"]["cells"], albums);
        // The explicit inner array is needed: nlohmann-json would turn a braced list of pairs that
        // begin with a string into an object.
        EXPECT_EQ(r["tables"]["unmeasured"]["cells"],
                  nlohmann::json::array({nlohmann::json::array({"B/broken.wav", cause})}));
        EXPECT_EQ(r["midWord"], nlohmann::json::array());
        if (width < 1000)
            continue;
        // Every column, the lufs estimate's and the album gain's too.
        EXPECT_EQ(r["tables"]["tracks"]["headers"].size(), 11u);
        for (const char* table : {"tracks", "albums", "unmeasured"})
            EXPECT_EQ(r["tables"][table]["outside"], nlohmann::json::array()) << table << ": columns cut off";
    }
    // This looks at the file as written, not as rendered: data-sort carries the bare number, while
    // the visible cell adds the note on the estimate.
    const std::string html = ReadText(page);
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
    // Status 2 marks a command line that is refused. The last case is well formed and gets 1,
    // because the page's folder does not exist and the write fails. The target -71 lies one step
    // outside its range.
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
        // The first argument labels a failure, so a case needs at least one.
        SCOPED_TRACE(c.args.front());
        const CliRun r = Level(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
