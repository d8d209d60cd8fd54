// The engine built for 32-bit Windows gives, for the same input, the same 436 bytes as the
// native build. The native profiles come from the same vectors run by a host-built program.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>

#include "EngineVectors.h"

namespace {

std::map<std::string, std::string> LoadNativeProfiles()
{
    std::map<std::string, std::string> profiles;
    std::ifstream in(ORLO_ENGINE_EXPECTED);
    std::string name, hex;
    while (in >> name >> hex)
        profiles[name] = hex;
    return profiles;
}

LevelProfile FromHex(const std::string& hex)
{
    LevelProfile p{};
    if (hex.size() != 2 * sizeof p)
        return p;
    uint8_t* b = reinterpret_cast<uint8_t*>(&p);
    for (size_t i = 0; i < sizeof p; ++i)
        b[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return p;
}

LevelProfile FromBytes(const std::vector<uint8_t>& bytes)
{
    LevelProfile p{};
    std::memcpy(&p, bytes.data(), sizeof p);
    return p;
}

// Names the fields that differ, so a mismatch says where the platforms part.
std::string Differences(const LevelProfile& win, const LevelProfile& native)
{
    std::ostringstream s;
    auto field = [&](const char* name, long long w, long long n) {
        if (w != n)
            s << " " << name << " " << w << " (native " << n << ")";
    };
    field("version", win.version, native.version);
    field("valid", win.valid, native.valid);
    field("sampleRate", win.sampleRate, native.sampleRate);
    field("channels", win.channels, native.channels);
    field("spread", win.spread, native.spread);
    field("peak", win.peak, native.peak);
    field("weightedLevel", win.weightedLevel, native.weightedLevel);
    field("histogramSum", win.histogramSum, native.histogramSum);
    field("reserved", win.reserved, native.reserved);
    for (int i = 0; i < HIST_BINS; ++i) {
        if (win.histogram[i] != native.histogram[i]) {
            s << " histogram[" << i << "] " << win.histogram[i] << " (native " << native.histogram[i] << ")";
        }
    }
    return s.str();
}

const EngineVector& Vector(const std::string& name)
{
    for (const EngineVector& v : EngineVectors()) {
        if (name == v.name)
            return v;
    }
    throw std::runtime_error("no vector " + name);
}

TEST(EngineParity, EveryVectorGivesTheNativeBytes)
{
    const std::map<std::string, std::string> native = LoadNativeProfiles();
    ASSERT_FALSE(native.empty()) << "no native profiles in " << ORLO_ENGINE_EXPECTED;
    std::set<std::string> names;
    for (const EngineVector& v : EngineVectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_TRUE(names.insert(v.name).second) << "vector name used twice";
        const auto it = native.find(v.name);
        ASSERT_NE(it, native.end()) << "no native profile for this vector";
        const std::vector<uint8_t> bytes = RunEngineVector(v);
        const std::string hex = ToHex(bytes);
        EXPECT_EQ(hex, it->second) << Differences(FromBytes(bytes), FromHex(it->second));
    }
    EXPECT_EQ(names.size(), native.size()) << "the native file holds vectors this program does not know";
}

// Agreement would mean little if the runs measured nothing: the vectors must build real
// profiles, and the well-known ones must come out as the engine is meant to measure them.
TEST(EngineParity, VectorsBuildMeaningfulProfiles)
{
    for (const EngineVector& v : EngineVectors()) {
        SCOPED_TRACE(v.name);
        const LevelProfile p = FromBytes(RunEngineVector(v));
        if (!v.builds) {
            EXPECT_EQ(ToHex(RunEngineVector(v)), std::string(2 * sizeof(LevelProfile), '0'));
            continue;
        }
        EXPECT_EQ(p.version, 1);
        EXPECT_EQ(p.sampleRate, static_cast<uint32_t>(v.rate));
        EXPECT_EQ(p.channels, static_cast<uint32_t>(v.channels));
        EXPECT_GT(p.histogramSum, 0u);
        EXPECT_EQ(p.valid, v.rate >= 8000 && v.rate <= 48000 ? 1 : 0);
    }
    // A full-scale 1 kHz sine at 8000 Hz measures about -3 dB; full-scale alternation 0 dB.
    const LevelProfile sine = FromBytes(RunEngineVector(Vector("sine1k_8000_s16_mono")));
    EXPECT_EQ(sine.histogram[3], 255u);
    EXPECT_EQ(sine.weightedLevel, -300);
    const LevelProfile square = FromBytes(RunEngineVector(Vector("square_11025_s16_mono")));
    EXPECT_EQ(square.histogram[0], 255u);
    EXPECT_EQ(square.peak, 32767);
    const LevelProfile silence = FromBytes(RunEngineVector(Vector("silence_44100_s16_stereo")));
    EXPECT_EQ(silence.histogram[99], 255u);
    EXPECT_EQ(silence.weightedLevel, -9900);
}

}  // namespace
