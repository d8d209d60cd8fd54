/*
 * Generates repeatable PCM and wraps it in RIFF WAVE files. MakePcm either fills the track with
 * pseudo-random bytes or computes each sample as a double, frame by frame with the channels
 * interleaved, and PutSample turns it into little-endian bytes. WriteWav takes such bytes as given
 * and describes them from the PcmTrack, so the track passed to both calls must be the same. The
 * generators start from fixed seeds, so equal arguments give equal bytes.
 */
#include "WavFiles.h"

#include <cmath>
#include <cstdio>

#include <mmreg.h>

namespace {

// Deterministic noise in [-1, 1).
struct Lcg {
    uint32_t state = 12345;
    double Next()
    {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits, 0 to 16777215, divided by 2^23 give [0, 2), then shifted down by one.
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

void PutSample(std::vector<uint8_t>& out, WORD bits, double v)
{
    if (v > 1.0)
        v = 1.0;
    if (v < -1.0)
        v = -1.0;
    // 8-bit WAVE samples are unsigned around 128: -1.0 gives 1, 0.0 gives 128, 1.0 gives 255.
    if (bits == 8) {
        out.push_back(static_cast<uint8_t>(std::lround(128.0 + v * 127.0)));
        return;
    }
    // Wider depths carry 16-bit precision: at 24 bits, 1.0 becomes 32767 << 8 = 0x7FFF00, stored
    // as 00 FF 7F.
    const long s = std::lround(v * 32767.0);
    const size_t cb = bits / 8;
    // Little-endian, the value in the top bytes for 24/32 bits.
    const int64_t scaled = static_cast<int64_t>(s) << (bits - 16);
    for (size_t i = 0; i < cb; i++)
        out.push_back(static_cast<uint8_t>(scaled >> (8 * i)));
}

std::vector<uint8_t> ScrambledBytes(const PcmTrack& pcm)
{
    std::vector<uint8_t> data(static_cast<size_t>(pcm.cFrames) * pcm.nChannels * (pcm.wBitsPerSample / 8));
    // A linear congruential sequence: no two neighbouring buffers alike.
    uint32_t x = 0x2545F491u;
    for (uint8_t& b : data) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a sequence repeat after short periods.
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

void Put32(std::vector<uint8_t>& f, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        f.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put16(std::vector<uint8_t>& f, uint16_t v)
{
    f.push_back(static_cast<uint8_t>(v));
    f.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

std::vector<uint8_t> MakePcm(const PcmTrack& pcm, Signal signal)
{
    if (signal == Signal::Scrambled)
        return ScrambledBytes(pcm);
    std::vector<uint8_t> out;
    Lcg lcg;
    const double kPi = 3.14159265358979323846;
    // Frames 0 to 1023 have level 1.0, frame 1024 starts at about 0.84 (-1.5 dB), the last step is
    // -58.5 dB, and frame 40960 is back at 1.0.
    for (DWORD n = 0; n < pcm.cFrames; n++) {
        // Varied: noise whose level steps down by 1.5 dB every 1024 frames, 40 steps around.
        const double level = std::pow(10.0, -1.5 * static_cast<double>((n / 1024) % 40) / 20.0);
        for (WORD c = 0; c < pcm.nChannels; c++) {
            double v;
            if (signal == Signal::FullScaleSine1k)
                v = std::sin(2.0 * kPi * 1000.0 * static_cast<double>(n) / pcm.nSamplesPerSec);
            else
                v = level * lcg.Next() * (c == 0 ? 1.0 : 0.5);
            PutSample(out, pcm.wBitsPerSample, v);
        }
    }
    return out;
}

std::wstring TempPath(const std::wstring& name)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"orlo-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

std::wstring WriteWav(const std::wstring& name, const PcmTrack& pcm, const std::vector<uint8_t>& data)
{
    const WORD blockAlign = static_cast<WORD>(pcm.nChannels * pcm.wBitsPerSample / 8);
    const bool bExtensible = pcm.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    std::vector<uint8_t> fmt;
    Put16(fmt, pcm.wFormatTag);
    Put16(fmt, pcm.nChannels);
    Put32(fmt, pcm.nSamplesPerSec);
    Put32(fmt, pcm.nSamplesPerSec * blockAlign);
    Put16(fmt, blockAlign);
    Put16(fmt, pcm.wBitsPerSample);
    if (bExtensible) {
        // The extension's size: 2 bytes of valid bits, 4 of channel mask and 16 of subtype, which
        // with the 18 before them make 40.
        Put16(fmt, 22);
        Put16(fmt, pcm.wBitsPerSample);
        Put32(fmt, pcm.nChannels == 2 ? 3 : 4);
        // KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
        const uint8_t subtype[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71};
        fmt.insert(fmt.end(), subtype, subtype + 16);
    }

    std::vector<uint8_t> file;
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    // Counts everything after this field: with a 16-byte fmt and 1000 data bytes, 4 + 8 + 16 + 8 +
    // 1000 = 1036.
    Put32(file, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
    file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(file, static_cast<uint32_t>(fmt.size()));
    file.insert(file.end(), fmt.begin(), fmt.end());
    file.insert(file.end(), {'d', 'a', 't', 'a'});
    Put32(file, static_cast<uint32_t>(data.size()));
    file.insert(file.end(), data.begin(), data.end());

    const std::wstring path = TempPath(name);
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f)
        return std::wstring();
    const bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    fclose(f);
    return ok ? path : std::wstring();
}
