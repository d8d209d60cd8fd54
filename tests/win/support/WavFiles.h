// Generated PCM and the RIFF WAVE files that carry it, in the temp folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// PCM content of a generated track.
struct PcmTrack {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    WORD wBitsPerSample;
    DWORD cFrames;
};

enum class Signal {
    Varied,           // noise stepping down in level, the channels unequal
    FullScaleSine1k,  // a 1 kHz sine at full scale on every channel
    Scrambled,        // every byte from a pseudo-random sequence: a lost, repeated or altered byte shows at any depth
};

std::vector<uint8_t> MakePcm(const PcmTrack& pcm, Signal signal);
// A per-process name in the temp folder, so that programs run side by side do not share files.
std::wstring TempPath(const std::wstring& name);
// Writes TempPath(name) as a RIFF WAVE file (16-byte fmt chunk, or 40-byte extensible when
// wFormatTag is 0xFFFE); returns its path, or empty on failure.
std::wstring WriteWav(const std::wstring& name, const PcmTrack& pcm, const std::vector<uint8_t>& data);
