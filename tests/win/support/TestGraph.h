// Wine's real filter graph around a filter under test: File Source (Async.) -> WAVE Parser (or a
// source of the test's) -> [filter] -> [Sample Grabber] -> [Null Renderer], with no clock.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <cstdint>
#include <string>
#include <vector>

#include "combase.h"

// Wine's DirectShow filters used around ours.
extern const CLSID CLSID_WaveParserFilter;
extern const CLSID CLSID_SampleGrabberFilter;
extern const CLSID CLSID_NullRendererFilter;

// Records every sample that reaches the Sample Grabber, on the streaming thread.
class SampleRecorder : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double time, IMediaSample* pSample) override;
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    std::vector<std::vector<uint8_t>> buffers;  // each sample's bytes
    std::vector<BYTE*> pointers;                // where each sample's buffer was: tells in place from copied
    std::vector<uint8_t> Concatenated() const;
};

// The first pin of a filter in that direction, or null.
ComPtr<IPin> FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir);

// Where the Sample Grabber stands against the filter under test. Before it, the grabber notifies
// the filter of no allocator.
enum class GrabberAt { AfterMiddle, BeforeMiddle };

// Each stage is optional after the parser.
class TestGraph {
public:
    ~TestGraph();
    HRESULT Build(const std::wstring& wavPath, IBaseFilter* pMiddle, SampleRecorder* pRecorder, bool bRenderer = true,
                  GrabberAt at = GrabberAt::AfterMiddle);
    // The same chain after a source filter of the test's own.
    HRESULT BuildFrom(IBaseFilter* pSource, IBaseFilter* pMiddle, SampleRecorder* pRecorder);
    // Runs to EC_COMPLETE and stops.
    HRESULT Play();
    HRESULT Pause();
    // bWait false: do not wait for the renderer to preroll (a source of the test's sends later).
    HRESULT Run(bool bWait = true);
    HRESULT Stop();
    HRESULT WaitComplete();
    // Stops the graph and lets go of it; a recorder keeps what it saw.
    void Teardown();

    IGraphBuilder* graph = nullptr;
    IBaseFilter* source = nullptr;
    IBaseFilter* parser = nullptr;
    IBaseFilter* grabber = nullptr;
    IBaseFilter* renderer = nullptr;
    std::string lastFailure;  // which connection failed, for the test's message

private:
    HRESULT Add(REFCLSID clsid, const wchar_t* name, IBaseFilter** ppFilter);
    HRESULT Connect(IBaseFilter* pFrom, IBaseFilter* pTo);
    HRESULT AddGrabber(IBaseFilter** ppLast, SampleRecorder* pRecorder);
    HRESULT Chain(IBaseFilter* pLast, IBaseFilter* pMiddle, SampleRecorder* pRecorder, bool bRenderer, GrabberAt at);
};
