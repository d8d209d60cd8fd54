/*
 * Builds a deterministic tone, feeds it to a PreAnalyser and extracts the profile a test should
 * find stored. TonePcm makes the samples, MeasuredEngine runs them through a new engine, and
 * ExpectedProfile repeats that run with its own generator. Equal seed, length and loudness
 * therefore describe the same run. The engine comes back unfinished, and the caller owns it.
 */
#include "AcquireSupport.h"

#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

std::vector<uint8_t> TonePcm(int seconds, double loudest)
{
    const int rate = 44100;
    std::vector<uint8_t> pcm(static_cast<size_t>(seconds) * rate * 4);
    // At 44100 Hz a step lasts 11025 frames. With loudest 0.8 the amplitudes are 0.8, 0.4, 0.2 and
    // 0.1, then 0.8 again at frame 44100. Loudest must not exceed 1.0, or the samples leave the
    // 16-bit range.
    for (int i = 0; i < seconds * rate; ++i) {
        // Every quarter second 6 dB quieter, four steps, then again.
        const double amplitude = loudest * std::pow(0.5, (i / (rate / 4)) % 4);
        const double s = amplitude * std::sin(2.0 * 3.141592653589793 * 440.0 * i / rate);
        const int16_t v = static_cast<int16_t>(std::lround(s * 32767.0));
        for (int c = 0; c < 2; ++c)
            std::memcpy(&pcm[(static_cast<size_t>(i) * 2 + c) * 2], &v, 2);
    }
    return pcm;
}

PreAnalyser* MeasuredEngine(SeededRandom* rng, int seconds, double loudest)
{
    PreAnalyser* pEngine = new PreAnalyser(&SeededRandom::Next, rng);
    pEngine->Configure(44100, 2, 16, seconds);
    const std::vector<uint8_t> pcm = TonePcm(seconds, loudest);
    const size_t chunk = 44100 * 4;  // one second, as the WAVE parser delivers it
    // Three seconds are 529200 bytes, fed as three chunks of 176400.
    for (size_t off = 0; off < pcm.size(); off += chunk)
        pEngine->Feed(pcm.data() + off, static_cast<int32_t>(std::min(chunk, pcm.size() - off)));
    return pEngine;
}

std::vector<BYTE> ExpectedProfile(uint32_t seed, int seconds, double loudest)
{
    SeededRandom rng(seed);
    PreAnalyser* pEngine = MeasuredEngine(&rng, seconds, loudest);
    // The run is finished before the profile is copied out, and the engine is deleted while its
    // generator is still alive.
    pEngine->Finish();
    std::vector<BYTE> profile(sizeof(LevelProfile));
    pEngine->CopyProfile(profile.data(), static_cast<uint32_t>(profile.size()));
    delete pEngine;
    return profile;
}
