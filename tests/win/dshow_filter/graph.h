// Wine's real filter graph around the test filter: File Source (Async.) -> WAVE Parser -> filter
// -> Sample Grabber -> Null Renderer, playing a WAV written for the test.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <string>
#include <vector>

#include "combase.h"
#include "support.h"

// 8- or 16-bit PCM of varied content (so a lost, repeated or altered byte shows).
std::vector<BYTE> MakePcm(WORD nChannels, WORD wBitsPerSample, DWORD cFrames);
// A RIFF WAVE file in the temp folder; returns its path.
std::wstring WriteWav(const wchar_t* name, WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample,
                      const std::vector<BYTE>& data);

// Collects what the Sample Grabber sees, on the streaming thread.
class GrabberRecorder : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double SampleTime, IMediaSample* pSample) override;
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    std::vector<BYTE> m_Bytes;
    std::vector<BYTE*> m_Buffers;
};

enum class Topology {
    FilterOnly,          // parser -> filter, output unconnected
    FilterThenGrabber,   // parser -> filter -> grabber -> renderer
    GrabberThenFilter,   // parser -> grabber -> filter -> renderer: the grabber notifies us of no allocator
};

struct WineGraph {
    ComPtr<IGraphBuilder> pGraph;
    ComPtr<IMediaControl> pControl;
    ComPtr<IBaseFilter> pSource, pParser, pGrabber, pRenderer;
    GrabberRecorder recorder;

    // Failures are reported through gtest (check HasFatalFailure).
    void Build(const std::wstring& wavPath, IBaseFilter* pFilter, Topology topology);
    // Stops the graph and lets go of it; the recorder keeps what it saw.
    void Release();
};

// The first pin of a filter in that direction (referenced), or null.
ComPtr<IPin> FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir);
