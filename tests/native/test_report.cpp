// The levelling view's gain rule and its CSV, and the profile formatter's JSON members.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Levelling.h"
#include "ProfileFormat.h"

namespace {

LevelProfile Profile(int32_t weightedLevel, int32_t peak, uint32_t sampleRate = 44100, int32_t valid = 1)
{
    LevelProfile p{};
    p.version = 1;
    p.valid = valid;
    p.sampleRate = sampleRate;
    p.channels = 2;
    p.weightedLevel = weightedLevel;
    p.peak = peak;
    p.spread = 250;
    p.histogramSum = 255;
    p.histogram[-weightedLevel / 100] = 255;
    return p;
}

// peak 3276 is -20.00 dBFS, 16421 is -6.00 dBFS, 32767 is 0 dBFS.
TEST(Levelling, GainReachesTheTargetUnlessTheHeadroomCapsIt)
{
    struct Case {
        const char* what;
        LevelProfile profile;
        std::optional<double> target;
        bool usable;
        double gain;
        bool capped;
    };
    const Case cases[] = {
        {"target above, room enough", Profile(-2400, 3276), -9.0, true, 15.0, false},
        {"target above, capped by the peak", Profile(-1400, 16421), -6.0, true, 6.0, true},
        {"target below: turned down", Profile(-900, 16421), -14.0, true, -5.0, false},
        {"at full scale already: no room", Profile(-300, 32767), 0.0, true, 0.0, true},
        {"valid 0 gets no gain", Profile(-1000, 3276, 96000, 0), -9.0, false, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Levelling l = ComputeLevelling({{"t.wav", c.profile}}, c.target);
        ASSERT_EQ(l.rows.size(), 1u);
        EXPECT_EQ(l.rows[0].usable, c.usable);
        EXPECT_NEAR(l.rows[0].gainDb, c.gain, 0.005);
        EXPECT_EQ(l.rows[0].capped, c.capped);
    }
}

TEST(Levelling, DefaultTargetIsTheLoudestUsableTrack)
{
    LevelProfile nothing = Profile(0, 0);
    nothing.histogramSum = 0;  // no block counted: level 0 means nothing
    nothing.histogram[0] = 0;
    LevelProfile silent = Profile(-9900, 0);
    const Levelling l = ComputeLevelling({{"loud.wav", Profile(-900, 16421)},
                                          {"quiet.wav", Profile(-2400, 3276)},
                                          {"hi-rate.wav", Profile(-100, 32000, 96000, 0)},
                                          {"nothing.wav", nothing},
                                          {"silent.wav", silent}},
                                         std::nullopt);
    ASSERT_TRUE(l.targetDb.has_value());
    EXPECT_DOUBLE_EQ(*l.targetDb, -9.0);
    EXPECT_NEAR(l.rows[1].gainDb, 15.0, 0.005);
    EXPECT_EQ(l.rows[2].reason, "96000 Hz is outside 8000 to 48000 Hz");
    EXPECT_EQ(l.rows[3].reason, "nothing measured");
    EXPECT_EQ(l.rows[4].reason, "silent");

    const std::string text = LevellingText(l);
    EXPECT_NE(text.find("+15.00"), std::string::npos) << text;
    EXPECT_NE(text.find("hi-rate.wav  (valid 0: 96000 Hz is outside 8000 to 48000 Hz)"), std::string::npos) << text;
    EXPECT_NE(text.find("peak of the measured blocks only"), std::string::npos) << text;

    const Levelling none = ComputeLevelling({{"silent.wav", silent}}, std::nullopt);
    EXPECT_FALSE(none.targetDb.has_value());
    EXPECT_NE(LevellingText(none).find("no target"), std::string::npos);
}

TEST(Levelling, CsvHasAHeaderAndOneQuotedRowPerTrack)
{
    const Levelling l =
        ComputeLevelling({{"a,\"b\".wav", Profile(-1400, 16421)}, {"c.wav", Profile(-1000, 3276, 96000, 0)}}, -6.0);
    std::istringstream csv(LevellingCsv(l));
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);)
        lines.push_back(line);
    const std::vector<std::string> expected = {
        "track,level_db,peak_dbfs,spread_db,valid,reason,gain_db,capped",
        "\"a,\"\"b\"\".wav\",-14.00,-6.00,2.50,1,,6.00,1",
        "c.wav,-10.00,-20.00,2.50,0,96000 Hz is outside 8000 to 48000 Hz,,0",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ProfileFormat, JsonMembersAndStringsAreWellFormed)
{
    const std::string members = ProfileJsonMembers(Profile(-900, 16421));
    EXPECT_EQ(members.rfind("\"version\":1,\"valid\":1,\"sampleRate\":44100,\"channels\":2,\"spread\":250,"
                            "\"peak\":16421,\"weightedLevel\":-900,\"histogramSum\":255,\"reserved\":0,"
                            "\"histogram\":[0,0,0,0,0,0,0,0,0,255,0",
                            0),
              0u)
        << members;
    EXPECT_EQ(JsonString("a\"\\\n\xff"), "\"a\\\"\\\\\\u000a\\ufffd\"");
}

}  // namespace
