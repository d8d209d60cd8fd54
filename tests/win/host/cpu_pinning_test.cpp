// Which CPUs the host plays a track on: one for a PCM WAV file, all for anything compressed,
// ORLO_HOST_PIN forcing either; worker processes only for a batch mostly of PCM WAV files.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CpuPinning.h"
#include "WavHeader.h"
#include "wav_bytes.h"

namespace {

using wav_bytes::Build;
using wav_bytes::Wav;

TEST(CpuPinning, OrloHostPinForcesEitherChoice)
{
    const struct {
        const wchar_t* value;
        PinChoice choice;
    } cases[] = {
        {nullptr, PinChoice::ByFormat}, {L"", PinChoice::ByFormat},    {L"1", PinChoice::Always},
        {L"0", PinChoice::Never},       {L"01", PinChoice::ByFormat},  {L"yes", PinChoice::ByFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : L"(unset)");
        EXPECT_EQ(PinChoiceFrom(c.value), c.choice);
    }
}

Wav Tagged(uint16_t tag, uint16_t bits, uint16_t subFormat = 0)
{
    Wav w;
    w.tag = tag;
    w.bits = bits;
    w.subFormat = subFormat;
    w.dataBytes = w.dataPresent = 44100 * 4;
    return w;
}

TEST(CpuPinning, OneCpuForWavOfPcmSamplesOnly)
{
    const struct {
        const char* what;
        bool isWav;
        Wav wav;
        bool oneCpu;  // by format
    } cases[] = {
        {"16-bit PCM", true, Tagged(1, 16), true},
        {"24-bit PCM, converted by the platform", true, Tagged(1, 24), true},
        {"32-bit float", true, Tagged(3, 32), true},
        {"extensible 16-bit PCM", true, Tagged(0xFFFE, 16, 1), true},
        {"extensible float", true, Tagged(0xFFFE, 32, 3), true},
        {"MP3 in a WAV file", true, Tagged(0x55, 16), false},
        {"IMA ADPCM", true, Tagged(0x11, 4), false},
        {"extensible, an MP3 sub-format", true, Tagged(0xFFFE, 16, 0x55), false},
        {"not a WAV file (FLAC, MP3, Ogg, M4A)", false, Wav{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WavInfo info;
        if (c.isWav) {
            const std::vector<uint8_t> bytes = Build(c.wav);
            std::string reason;
            const WavVerdict verdict = ParseWavHeader(bytes.data(), bytes.size(), bytes.size(), info, reason);
            ASSERT_TRUE(verdict == WavVerdict::Playable || verdict == WavVerdict::PlatformConverts) << reason;
        }
        EXPECT_EQ(PlaysOnOneCpu(PinChoice::ByFormat, c.isWav, info), c.oneCpu);
        EXPECT_TRUE(PlaysOnOneCpu(PinChoice::Always, c.isWav, info));
        EXPECT_FALSE(PlaysOnOneCpu(PinChoice::Never, c.isWav, info));
    }
}

std::wstring WriteFile(const std::wstring& name, const std::vector<uint8_t>& bytes)
{
    wchar_t folder[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, folder);
    const std::wstring path = std::wstring(folder) + name;
    FILE* out = _wfopen(path.c_str(), L"wb");
    EXPECT_NE(out, nullptr);
    if (out) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    return path;
}

TEST(CpuPinning, WorkerProcessesForBatchesMostlyOfPcmWav)
{
    const std::wstring wav = WriteFile(L"orlo-pin-test.wav", Build(Tagged(1, 16)));
    const std::wstring mp3wav = WriteFile(L"orlo-pin-test-mp3.wav", Build(Tagged(0x55, 16)));
    const std::vector<uint8_t> flacHead = {'f', 'L', 'a', 'C', 0, 0, 0, 34};
    const std::wstring flac = WriteFile(L"orlo-pin-test.flac", flacHead);
    const std::wstring missing = L"orlo-pin-test-missing.wav";
    // 64 PCM files, then 136 FLAC: only its first 64 would call it a PCM batch.
    std::vector<std::wstring> front(64, wav);
    front.resize(200, flac);
    const struct {
        const char* what;
        std::vector<std::wstring> paths;
        size_t first, end;
        bool workers;  // by format
    } cases[] = {
        {"all PCM", {wav, wav, wav}, 0, 3, true},
        {"half PCM", {wav, flac, flac, wav}, 0, 4, true},
        {"one PCM in three", {wav, flac, mp3wav}, 0, 3, false},
        {"the range only", {flac, flac, wav, wav}, 2, 4, true},
        {"the range only, compressed", {wav, wav, flac, flac}, 1, 4, false},
        {"a missing file is not PCM", {wav, missing, missing}, 0, 3, false},
        {"judged over the whole range", front, 0, front.size(), false},
        {"nothing", {wav}, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WorkersSuit(PinChoice::ByFormat, c.paths, c.first, c.end), c.workers);
        EXPECT_TRUE(WorkersSuit(PinChoice::Always, c.paths, c.first, c.end));
        EXPECT_FALSE(WorkersSuit(PinChoice::Never, c.paths, c.first, c.end));
    }
    for (const std::wstring& path : {wav, mp3wav, flac})
        DeleteFileW(path.c_str());
}

TEST(CpuPinning, PlacesTheProcessOnItsCpuAndBackOnAllItHad)
{
    DWORD_PTR start = 0, system = 0, now = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &start, &system));
    unsigned last = 0;
    for (unsigned cpu = 0; cpu < 8 * sizeof start; ++cpu)
        if (start & (static_cast<DWORD_PTR>(1) << cpu))
            last = cpu;
    SetPinCpu(last);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(PlaceProcess(true));
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &now, &system));
        EXPECT_EQ(now, static_cast<DWORD_PTR>(1) << last);
        ASSERT_TRUE(PlaceProcess(false));
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &now, &system));
        EXPECT_EQ(now, start);
    }
}

}  // namespace
