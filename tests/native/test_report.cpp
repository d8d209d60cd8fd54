// The levelling view's gain rules, albums and CSV, and the profile formatter's JSON members.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "LevelPage.h"
#include "Levelling.h"
#include "ProfileFormat.h"

namespace {

// Builds a measured track whose whole distribution sits in one bin, so its level is known exactly.
// Levels and spreads are in hundredths of a dB: -3000 is -30.00 dB, and the spread of 250 appears
// as 2.50 in the CSV rows below.
LevelProfile Profile(int32_t weightedLevel, int32_t peak, uint32_t sampleRate = 44100, int32_t valid = 1)
{
    // Value-initialised, so the bins not set below and the reserved member are zero, as the JSON
    // test expects.
    LevelProfile p{};
    p.version = 1;
    p.valid = valid;
    p.sampleRate = sampleRate;
    p.channels = 2;
    p.weightedLevel = weightedLevel;
    p.peak = peak;
    p.spread = 250;
    p.histogramSum = 255;
    // One bin for each dB below zero: -3000 fills bin 30, -900 bin 9. The level must not be
    // positive, or the index would fall before the array. The count equals histogramSum; a test
    // that changes one must change the other.
    p.histogram[-weightedLevel / 100] = 255;
    return p;
}

// Splits the CSV at line feeds. The newline that ends the last row adds no empty line, but one
// inside a quoted field would cut its row in two, so the names used here hold none.
std::vector<std::string> CsvLines(const Levelling& l)
{
    std::istringstream csv(LevellingCsv(l));
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);)
        lines.push_back(line);
    return lines;
}

// Peaks: 29204 is -1.00 dBFS, 16422 -6.00, 8231 -12.00, 5827 -15.00, 3277 -20.00, 1036 -30.00.
// The target is in LUFS: the default -18 LUFS is a level of -22.35 dB, -6 LUFS one of -10.35 dB.
// The cap keeps 4.5 dB below the headroom.
TEST(Levelling, GainRulesTargetMarginAndNearSilence)
{
    // The helper put 255 blocks in bin 0, so the sum and that bin are both cleared to keep them in
    // agreement.
    LevelProfile nothing = Profile(0, 0);
    nothing.histogramSum = 0;  // no block counted: level 0 means nothing
    nothing.histogram[0] = 0;
    // Bin 99 holds 255 blocks and bin 10 gets one more: 1 of 256 is 0.39%, the 0.4% in the
    // expected reason. The level is raised to -10 dB only after the helper has filled bin 99, so
    // the track passes the test by level and is refused by share alone.
    LevelProfile click = Profile(-9900, 20000);  // one loud block among silent ones
    click.histogram[10] = 1;
    click.histogramSum = 256;
    click.weightedLevel = -1000;
    LevelProfile edge = Profile(-6000, 100);  // exactly at near-silence's level: still measured
    struct Case {
        const char* what;
        LevelProfile profile;
        std::optional<double> target;
        double gain;
        bool capped;
        const char* reason;  // empty: usable
    };
    // The gain is the target level less the track's, capped by the headroom less 4.5 dB. Level -35
    // with a -6 dB peak wants -22.35 + 35 = 12.65 but gets 6 - 4.5 = 1.5. With a -1 dB peak the
    // cap would be -3.5, and the gain stays at 0 instead: the cap never turns a track down.
    const Case cases[] = {
        {"default target, room enough", Profile(-3000, 3277), std::nullopt, 7.65, false, ""},
        {"default target, turned down", Profile(-900, 16422), std::nullopt, -13.35, false, ""},
        {"default target, capped 4.5 dB below the headroom", Profile(-3500, 16422), std::nullopt, 1.5, true, ""},
        {"less headroom than the margin: kept as it is", Profile(-3000, 29204), std::nullopt, 0.0, true, ""},
        {"a loud track is turned down whatever its peak", Profile(-1000, 32767), std::nullopt, -12.35, false, ""},
        {"--target, room enough", Profile(-2400, 3277), -6.0, 13.65, false, ""},
        {"--target, capped", Profile(-2400, 8231), -6.0, 7.5, true, ""},
        {"level -60 dB is no near-silence", edge, std::nullopt, 37.65, false, ""},
        {"near-silence by level", Profile(-7800, 100), std::nullopt, 0, false,
         "near-silence: level -78.00 dB is below -60 dB"},
        {"near-silence by share", click, std::nullopt, 0, false,
         "near-silence: 0.4% of the measured level lies at or above -60 dB"},
        {"silent", Profile(-9900, 0), std::nullopt, 0, false, "silent"},
        {"nothing measured", nothing, std::nullopt, 0, false, "nothing measured"},
        {"valid 0", Profile(-1000, 3277, 96000, 0), std::nullopt, 0, false, "96000 Hz is outside 8000 to 48000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LevellingOptions options;
        options.targetLufs = c.target;
        const Levelling l = ComputeLevelling({{"t.wav", c.profile}}, options);
        ASSERT_EQ(l.rows.size(), 1u);
        const Gain& g = l.rows[0].gain;
        EXPECT_EQ(g.reason, c.reason);
        EXPECT_EQ(g.usable, *c.reason == '\0');
        // Peaks are whole sample values, only close to round decibels, so gains are compared to
        // half of the last printed digit.
        EXPECT_NEAR(g.gainDb, c.gain, 0.005);
        EXPECT_EQ(g.capped, c.capped);
        EXPECT_NEAR(l.targetDb, c.target ? -10.35 : -22.35, 1e-9);
        EXPECT_EQ(TargetText(l), c.target ? "target -6.00 LUFS, a level of -10.35 dB"
                                          : "target -18.00 LUFS (the default), a level of -22.35 dB");
    }
    // With gains from the lufs estimate the target is that loudness itself.
    LevellingOptions lufs;
    // No 4.35 dB shift from LUFS to level applies here, or the target would come out as -18.35.
    lufs.gainFrom = GainSource::Lufs;
    lufs.targetLufs = -14.0;
    const Levelling l = ComputeLevelling({{"t.wav", Profile(-3000, 3277)}}, lufs);
    EXPECT_DOUBLE_EQ(l.targetDb, -14.0);
    EXPECT_EQ(TargetText(l), "target -14.00 LUFS, gains from the lufs estimate");
}

// Albums by folder: the tracks' distributions together give the album's level, as one track's
// would; tracks that measured nothing or are not valid take no part and get no album gain.
TEST(Levelling, AlbumsCombineTheirTracksDistributions)
{
    // The folders are interleaved so that grouping can't rely on neighbouring tracks. Track 4 has
    // valid 0: it counts among m/b's tracks but not among its measured ones, and its louder level
    // leaves the album at -40 dB.
    const std::vector<TrackLevel> tracks = {
        {"m/a/1.wav", Profile(-2000, 16422)},  {"m/b/3.wav", Profile(-4000, 5827)},
        {"m/a/2.wav", Profile(-3000, 3277)},   {"m/b/4.wav", Profile(-1000, 3277, 96000, 0)},
        {"Z:\\x\\5.wav", Profile(-7800, 100)},
    };
    LevellingOptions options;
    options.albums = true;
    const Levelling l = ComputeLevelling(tracks, options);
    struct Album {
        const char* folder;
        size_t tracks, measured;
        double level, gain;
        bool capped;
        const char* reason;
    };
    // m/a: half the blocks at -20 dB and half at -30: -(20 + 30 x 0.85^10) / (1 + 0.85^10) = -21.64.
    const Album expected[] = {
        {"m/a", 2, 2, -21.64, -0.71, false, ""},
        {"m/b", 2, 1, -40.0, 10.5, true, ""},
        {"Z:\\x", 1, 1, -78.0, 0, false, "near-silence: level -78.00 dB is below -60 dB"},
    };
    // Stops the test on a wrong count, since the loop below indexes both lists.
    ASSERT_EQ(l.albumLevels.size(), std::size(expected));
    for (size_t k = 0; k < std::size(expected); ++k) {
        const Album& e = expected[k];
        const AlbumLevel& a = l.albumLevels[k];
        SCOPED_TRACE(e.folder);
        EXPECT_EQ(a.folder, e.folder);
        EXPECT_EQ(a.tracks, e.tracks);
        EXPECT_EQ(a.measured, e.measured);
        // The exact comparison holds because album levels are rounded to hundredths: m/a's formula
        // gives -21.645 before rounding.
        EXPECT_DOUBLE_EQ(a.levelDb, e.level);
        EXPECT_NEAR(a.gain.gainDb, e.gain, 0.005);
        EXPECT_EQ(a.gain.capped, e.capped);
        EXPECT_EQ(a.gain.reason, e.reason);
    }
    // Albums are numbered in the order their first track appears, not by name, and the rows keep
    // the order of the input.
    const std::vector<int> albumOf = {0, 1, 0, 1, 2};
    for (size_t k = 0; k < tracks.size(); ++k)
        EXPECT_EQ(l.rows[k].album, albumOf[k]) << tracks[k].name;

    const std::vector<std::string> lines = CsvLines(l);
    // approx_lufs is the level plus 4.35. An unusable gain leaves its column empty rather than 0,
    // and so does an album gain the track has no part in: track 4 gets none although m/b has
    // 10.50.
    const std::vector<std::string> rows = {
        "track,level_db,approx_lufs,peak_dbfs,spread_db,valid,reason,gain_db,capped,album,album_gain_db",
        "m/a/1.wav,-20.00,-15.65,-6.00,2.50,1,,-2.35,0,m/a,-0.71",
        "m/b/3.wav,-40.00,-35.65,-15.00,2.50,1,,10.50,1,m/b,10.50",
        "m/a/2.wav,-30.00,-25.65,-20.00,2.50,1,,7.65,0,m/a,-0.71",
        "m/b/4.wav,-10.00,-5.65,-20.00,2.50,0,96000 Hz is outside 8000 to 48000 Hz,,0,m/b,",
        "Z:\\x\\5.wav,-78.00,-73.65,-50.31,2.50,1,near-silence: level -78.00 dB is below -60 dB,,0,Z:\\x,",
    };
    EXPECT_EQ(lines, rows);

    const std::string text = LevellingText(l);
    // The text puts the album's gain beside the track, not the track's own 7.65.
    EXPECT_NE(text.find("   -0.71  m/a/2.wav"), std::string::npos) << text;
    EXPECT_NE(text.find("target -18.00 LUFS (the default), a level of -22.35 dB"), std::string::npos) << text;
}

// Either separator ends a folder, whichever comes last. A root keeps its separator, and a bare
// name gives a dot.
TEST(Levelling, AlbumFolderOfFilesAndKeys)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a.wav", "."},        {"/a.wav", "/"},
        {"m/a/1.wav", "m/a"},  {"Z:\\x\\5.wav", "Z:\\x"},
        {"Z:\\5.wav", "Z:\\"}, {"Z:\\m/x\\y.ogg", "Z:\\m/x"},
    };
    for (const auto& [name, folder] : cases)
        EXPECT_EQ(AlbumFolder(name), folder) << name;
}

// Without the albums option the two album columns are absent from the header and the rows. The
// name holding a comma and quotes is quoted, its inner quotes doubled; the plain name is left
// bare.
TEST(Levelling, CsvHasAHeaderAndOneQuotedRowPerTrack)
{
    LevellingOptions options;
    // The first track wants -6.35 + 14 = 7.65 dB, but its -6 dB peak caps it at 1.5.
    options.targetLufs = -2.0;  // a level of -6.35 dB
    const Levelling l =
        ComputeLevelling({{"a,\"b\".wav", Profile(-1400, 16422)}, {"c.wav", Profile(-1000, 3277, 96000, 0)}}, options);
    const std::vector<std::string> lines = CsvLines(l);
    const std::vector<std::string> expected = {
        "track,level_db,approx_lufs,peak_dbfs,spread_db,valid,reason,gain_db,capped",
        "\"a,\"\"b\"\".wav\",-14.00,-9.65,-6.00,2.50,1,,1.50,1",
        "c.wav,-10.00,-5.65,-20.00,2.50,0,96000 Hz is outside 8000 to 48000 Hz,,0",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ProfileFormat, JsonMembersAndStringsAreWellFormed)
{
    const std::string members = ProfileJsonMembers(Profile(-900, 16421));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the bins after the eleventh are not compared.
    EXPECT_EQ(members.rfind("\"version\":1,\"valid\":1,\"sampleRate\":44100,\"channels\":2,\"spread\":250,"
                            "\"peak\":16421,\"weightedLevel\":-900,\"histogramSum\":255,\"reserved\":0,"
                            "\"histogram\":[0,0,0,0,0,0,0,0,0,255,0",
                            0),
              0u)
        << members;
    EXPECT_EQ(JsonString("a\"\\\n\xff"), "\"a\\\"\\\\\\u000a\\ufffd\"");
}

// A name in another encoding (Latin-1 here) reaches the page, which says it is UTF-8, as U+FFFD.
TEST(LevelPage, ANameThatIsNotUtf8IsWrittenAsValidUtf8)
{
    // The name mixes a Latin-1 byte, a proper two-byte sequence that must survive, and a byte that
    // UTF-8 never uses.
    const Levelling l = ComputeLevelling({{"caf\xe9 \xc3\xa9\xff.wav", Profile(-1400, 16422)}}, LevellingOptions{});
    const std::string page = LevellingHtml(l, PageInfo{"t", "Modified", "", {}});
    // Valid text passes through ValidUtf8 unchanged, so equality means the whole page is valid,
    // not just the name.
    EXPECT_EQ(ValidUtf8(page), page);
    EXPECT_NE(page.find("caf\xEF\xBF\xBD \xC3\xA9\xEF\xBF\xBD.wav"), std::string::npos);
    // Latin-1, a two-byte and a four-byte sequence, and a surrogate's three bytes, each refused.
    EXPECT_EQ(ValidUtf8("a\xe9\xc3\xa9\xf0\x9f\x8e\xb5\xed\xa0\x80"),
              "a\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x8E\xB5\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
