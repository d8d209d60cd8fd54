// Shared fixtures of the filter tests: generated WAV files, graphs of Wine's own filters
// around ours, a Sample Grabber recorder and white-box access to the filter's state.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MetaOrloFilter.h"
#include "PreAnalyser.h"

// Wine's DirectShow filters used around ours.
extern const CLSID CLSID_WaveParserFilter;
extern const CLSID CLSID_SampleGrabberFilter;
extern const CLSID CLSID_NullRendererFilter;

struct MetaOrloFilterProbe {
    static PreAnalyser* Engine(MetaOrloFilter* f) { return f->m_pPreAnalyser; }
    static const WCHAR* TrackKey(MetaOrloFilter* f) { return f->m_szTrackKey; }
    static LONG Duration(MetaOrloFilter* f) { return f->m_nDuration; }
    static LONG SampleRate(MetaOrloFilter* f) { return f->m_nSampleRate; }
    static LONG BitsPerSample(MetaOrloFilter* f) { return f->m_nBitsPerSample; }
    static LONG Channels(MetaOrloFilter* f) { return f->m_nChannels; }
    static IPin* InputPin(MetaOrloFilter* f) { return f->m_pInput; }
    static IPin* OutputPin(MetaOrloFilter* f) { return f->m_pOutput; }
};

// A filter made through its create function, as the class factory makes it; owns one
// reference on the filter's non-delegating side.
class FilterRef {
public:
    explicit FilterRef(LPUNKNOWN pOuter = nullptr);
    ~FilterRef();
    FilterRef(const FilterRef&) = delete;
    FilterRef& operator=(const FilterRef&) = delete;

    MetaOrloFilter* operator->() const { return m_pFilter; }
    MetaOrloFilter* Get() const { return m_pFilter; }
    CUnknown* Inner() const { return m_pInner; }
    IBaseFilter* Base() const;  // no added reference
    HRESULT CreateResult() const { return m_hrCreate; }

private:
    CUnknown* m_pInner = nullptr;
    MetaOrloFilter* m_pFilter = nullptr;
    HRESULT m_hrCreate = E_FAIL;
};

// Initialises COM for one test and checks on the way out that every base-layer object of
// the test is gone again.
class ComTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    LONG m_cObjectsAtStart = 0;
};

// PCM content of a generated track.
struct PcmSpec {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    WORD wBitsPerSample;
    DWORD cFrames;
};

enum class Signal { Varied, FullScaleSine1k };

std::vector<uint8_t> MakePcm(const PcmSpec& pcm, Signal signal);
// Writes a RIFF WAVE file (16-byte fmt chunk, or 40-byte extensible when wFormatTag is 0xFFFE).
std::wstring WriteWav(const std::wstring& name, const PcmSpec& pcm, const std::vector<uint8_t>& data);
std::wstring TempPath(const std::wstring& name);

// Records every sample that reaches the Sample Grabber: its length and bytes.
class SampleRecorder : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double time, IMediaSample* pSample) override;
    STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    std::vector<std::vector<uint8_t>> buffers;
    std::vector<uint8_t> Concatenated() const;
};

IPin* FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir);  // first pin of dir, with a reference

// File Source (Async.) -> WAVE Parser (or a source of the test's) -> [middle] -> [Sample Grabber] -> [Null Renderer],
// no sync source. Each stage is optional after the parser.
class TestGraph {
public:
    ~TestGraph();
    HRESULT Build(const std::wstring& wavPath, IBaseFilter* pMiddle, SampleRecorder* pRecorder,
                  bool bRenderer = true);
    // The same chain after a source filter of the test's own.
    HRESULT BuildFrom(IBaseFilter* pSource, IBaseFilter* pMiddle, SampleRecorder* pRecorder);
    // Runs to EC_COMPLETE and stops.
    HRESULT Play();
    HRESULT Pause();
    // bWait false: do not wait for the renderer to preroll (a source of the test's sends later).
    HRESULT Run(bool bWait = true);
    HRESULT Stop();
    HRESULT WaitComplete();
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
    HRESULT Chain(IBaseFilter* pLast, IBaseFilter* pMiddle, SampleRecorder* pRecorder, bool bRenderer);
};

// What a fresh engine measures from the same bytes, fed in the same buffers.
LevelProfile ReferenceProfile(const std::vector<std::vector<uint8_t>>& buffers, LONG rate, LONG channels,
                              LONG bits, LONG duration);
// Finishes the filter's engine and copies out its profile; fails the test if there is no engine.
LevelProfile FinishedProfile(MetaOrloFilter* pFilter, int32_t* pFinishResult = nullptr);
