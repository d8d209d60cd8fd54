// Records every media sample that reaches it, through the platform's Sample Grabber: its size,
// its start time and a hash of all the audio bytes. Placed where the filter would be, it shows
// how the platform's parser or decoder cuts the stream into buffers (the engine's results
// depend on that cut); placed after the filter, it shows what the filter passes downstream.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "combase.h"

struct ProbeRecord {
    std::vector<long> sizes;
    std::vector<double> starts;  // each sample's start time in seconds, relative to its segment
    uint64_t hash = 0;           // FNV-1a over every byte, in order
    uint64_t bytes = 0;
    // Bytes from the last sample whose start time went back (a seek's new segment) to the end.
    uint64_t BytesSinceRestart() const;
};

class CBufferProbe {
public:
    // Creates the grabber filter; S_OK with it in Filter(). pcmOnly: the grabber takes only PCM
    // audio, so that intelligent connect puts a decoder in front of it.
    HRESULT Create(bool pcmOnly, std::string& what);
    IBaseFilter* Filter() const { return m_pFilter.Get(); }
    ProbeRecord Record();
    ~CBufferProbe();

private:
    class CCallback;
    ComPtr<IBaseFilter> m_pFilter;
    CCallback* m_pCallback = nullptr;
};

// "183 buffers of 7056 bytes, the last of 3528", or "40 buffers of 512 to 4608 bytes" when
// they vary.
std::string DescribeBuffers(const std::vector<long>& sizes);
// The hash as 16 hexadecimal digits.
std::string HashText(uint64_t hash);
