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

#include "Graph.h"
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
    // The start time of the last sample, in 100-ns units; E_PENDING before the first.
    HRESULT LastStart(LONGLONG& start);
    // The format of the audio the grabber is connected with; false when it is not PCM audio.
    bool ConnectedFormat(WAVEFORMATEX& format);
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

// The PCM format a decoder of the platform gives for the file, whatever its sample size and
// channel count; false when there is none.
bool DecodedFormat(const std::wstring& path, WAVEFORMATEX& format);

// What reaches the renderer of a file played once with no clock, through pFilter when given.
struct StreamFacts {
    bool measured = false;  // the stream was played to its end
    WAVEFORMATEX format{};
    uint64_t bytes = 0;
};
// Plays the file within timeoutMs; false when it cannot be built or did not end in time.
bool MeasureStream(const std::wstring& path, const GraphStage& filter, DWORD timeoutMs, StreamFacts& facts);
