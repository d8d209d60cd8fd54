#include "FilterSupport.h"

#include <cmath>
#include <cstring>
#include <cstdio>

#include <mmreg.h>

#include "combase.h"

// {D51BD5A1-7548-11CF-A520-0080C77EF58A}
const CLSID CLSID_WaveParserFilter = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
// {C1F400A0-3F08-11D3-9F0B-006008039E37}
const CLSID CLSID_SampleGrabberFilter = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
// {C1F400A4-3F08-11D3-9F0B-006008039E37}
const CLSID CLSID_NullRendererFilter = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

FilterRef::FilterRef(LPUNKNOWN pOuter)
{
    m_hrCreate = S_OK;
    m_pInner = MetaOrloFilter::CreateInstance(pOuter, &m_hrCreate);
    if (m_pInner) {
        m_pInner->NonDelegatingAddRef();
        m_pFilter = static_cast<MetaOrloFilter*>(m_pInner);
    }
}

FilterRef::~FilterRef()
{
    if (m_pInner)
        m_pInner->NonDelegatingRelease();
}

IBaseFilter* FilterRef::Base() const
{
    return static_cast<IBaseFilter*>(m_pFilter);
}

void ComTest::SetUp()
{
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    m_cObjectsAtStart = CBaseObject::ObjectsActive();
}

void ComTest::TearDown()
{
    EXPECT_EQ(m_cObjectsAtStart, CBaseObject::ObjectsActive()) << "base-layer objects left alive";
    CoUninitialize();
}

namespace {

// Deterministic noise in [-1, 1).
struct Lcg {
    uint32_t state = 12345;
    double Next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

void PutSample(std::vector<uint8_t>& out, WORD bits, double v)
{
    if (v > 1.0) v = 1.0;
    if (v < -1.0) v = -1.0;
    if (bits == 8) {
        out.push_back(static_cast<uint8_t>(std::lround(128.0 + v * 127.0)));
        return;
    }
    const long s = std::lround(v * 32767.0);
    const size_t cb = bits / 8;
    // Little-endian, the value in the top bytes for 24/32 bits.
    const int64_t scaled = static_cast<int64_t>(s) << (bits - 16);
    for (size_t i = 0; i < cb; i++)
        out.push_back(static_cast<uint8_t>(scaled >> (8 * i)));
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

std::vector<uint8_t> MakePcm(const PcmSpec& pcm, Signal signal)
{
    std::vector<uint8_t> out;
    Lcg lcg;
    const double kPi = 3.14159265358979323846;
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

std::wstring WriteWav(const std::wstring& name, const PcmSpec& pcm, const std::vector<uint8_t>& data)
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
        Put16(fmt, 22);
        Put16(fmt, pcm.wBitsPerSample);
        Put32(fmt, pcm.nChannels == 2 ? 3 : 4);
        // KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
        const uint8_t subtype[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71};
        fmt.insert(fmt.end(), subtype, subtype + 16);
    }

    std::vector<uint8_t> file;
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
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

STDMETHODIMP SampleRecorder::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
        *ppv = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP SampleRecorder::SampleCB(double, IMediaSample* pSample)
{
    BYTE* pb = nullptr;
    if (FAILED(pSample->GetPointer(&pb)))
        return S_OK;
    const long cb = pSample->GetActualDataLength();
    buffers.emplace_back(pb, pb + (cb > 0 ? cb : 0));
    return S_OK;
}

std::vector<uint8_t> SampleRecorder::Concatenated() const
{
    std::vector<uint8_t> all;
    for (const auto& b : buffers)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

IPin* FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir)
{
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum)))
        return nullptr;
    IPin* pPin = nullptr;
    IPin* pFound = nullptr;
    while (!pFound && pEnum->Next(1, &pPin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir)
            pFound = pPin;
        else
            pPin->Release();
    }
    pEnum->Release();
    return pFound;
}

TestGraph::~TestGraph()
{
    Teardown();
}

void TestGraph::Teardown()
{
    if (graph)
        Stop();
    for (IBaseFilter** pp : {&renderer, &grabber, &parser, &source}) {
        if (*pp) {
            (*pp)->Release();
            *pp = nullptr;
        }
    }
    if (graph) {
        graph->Release();
        graph = nullptr;
    }
}

HRESULT TestGraph::Add(REFCLSID clsid, const wchar_t* name, IBaseFilter** ppFilter)
{
    RETURN_IF_FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      reinterpret_cast<void**>(ppFilter)));
    return graph->AddFilter(*ppFilter, name);
}

HRESULT TestGraph::Connect(IBaseFilter* pFrom, IBaseFilter* pTo)
{
    IPin* pOut = FindPin(pFrom, PINDIR_OUTPUT);
    IPin* pIn = FindPin(pTo, PINDIR_INPUT);
    HRESULT hr = (pOut && pIn) ? graph->ConnectDirect(pOut, pIn, nullptr) : E_FAIL;
    if (FAILED(hr)) {
        FILTER_INFO from = {}, to = {};
        pFrom->QueryFilterInfo(&from);
        pTo->QueryFilterInfo(&to);
        if (from.pGraph) from.pGraph->Release();
        if (to.pGraph) to.pGraph->Release();
        testing::Message msg;
        msg << "connecting " << std::wstring(from.achName) << " to " << std::wstring(to.achName) << ": 0x"
            << std::hex << static_cast<unsigned long>(hr);
        lastFailure = msg.GetString();
    }
    if (pOut) pOut->Release();
    if (pIn) pIn->Release();
    return hr;
}

HRESULT TestGraph::Build(const std::wstring& wavPath, IBaseFilter* pMiddle, SampleRecorder* pRecorder,
                         bool bRenderer)
{
    RETURN_IF_FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                      reinterpret_cast<void**>(&graph)));
    RETURN_IF_FAILED(Add(CLSID_AsyncReader, L"File Source", &source));
    IFileSourceFilter* pLoad = nullptr;
    RETURN_IF_FAILED(source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pLoad)));
    const HRESULT hrLoad = pLoad->Load(wavPath.c_str(), nullptr);
    pLoad->Release();
    RETURN_IF_FAILED(hrLoad);
    RETURN_IF_FAILED(Add(CLSID_WaveParserFilter, L"WAVE Parser", &parser));
    RETURN_IF_FAILED(Connect(source, parser));
    return Chain(parser, pMiddle, pRecorder, bRenderer);
}

HRESULT TestGraph::BuildFrom(IBaseFilter* pSource, IBaseFilter* pMiddle, SampleRecorder* pRecorder)
{
    RETURN_IF_FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                      reinterpret_cast<void**>(&graph)));
    RETURN_IF_FAILED(graph->AddFilter(pSource, L"Push source"));
    return Chain(pSource, pMiddle, pRecorder, true);
}

HRESULT TestGraph::Chain(IBaseFilter* pLast, IBaseFilter* pMiddle, SampleRecorder* pRecorder, bool bRenderer)
{
    if (pMiddle) {
        RETURN_IF_FAILED(graph->AddFilter(pMiddle, L"Orlo Metadata"));
        RETURN_IF_FAILED(Connect(pLast, pMiddle));
        pLast = pMiddle;
    }
    if (pRecorder) {
        RETURN_IF_FAILED(Add(CLSID_SampleGrabberFilter, L"Sample Grabber", &grabber));
        ISampleGrabber* pGrab = nullptr;
        RETURN_IF_FAILED(grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&pGrab)));
        HRESULT hr = pGrab->SetCallback(pRecorder, 0);
        if (SUCCEEDED(hr))
            hr = pGrab->SetBufferSamples(FALSE);
        pGrab->Release();
        RETURN_IF_FAILED(hr);
        RETURN_IF_FAILED(Connect(pLast, grabber));
        pLast = grabber;
    }
    if (bRenderer) {
        RETURN_IF_FAILED(Add(CLSID_NullRendererFilter, L"Null Renderer", &renderer));
        RETURN_IF_FAILED(Connect(pLast, renderer));
    }

    // As fast as the data flows: no reference clock.
    IMediaFilter* pMediaFilter = nullptr;
    RETURN_IF_FAILED(graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&pMediaFilter)));
    const HRESULT hr = pMediaFilter->SetSyncSource(nullptr);
    pMediaFilter->Release();
    return hr;
}

static HRESULT Control(IGraphBuilder* pGraph, HRESULT (STDMETHODCALLTYPE IMediaControl::*pfn)(), bool bWait = true)
{
    IMediaControl* pControl = nullptr;
    RETURN_IF_FAILED(pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&pControl)));
    HRESULT hr = (pControl->*pfn)();
    if (hr == S_FALSE && bWait) {
        // Let the transition finish so that the state we test is the state asked for.
        OAFilterState state;
        hr = pControl->GetState(10000, &state);
    }
    pControl->Release();
    return hr;
}

HRESULT TestGraph::Pause() { return Control(graph, &IMediaControl::Pause); }
HRESULT TestGraph::Run(bool bWait) { return Control(graph, &IMediaControl::Run, bWait); }
HRESULT TestGraph::Stop() { return Control(graph, &IMediaControl::Stop); }

HRESULT TestGraph::WaitComplete()
{
    IMediaEvent* pEvent = nullptr;
    RETURN_IF_FAILED(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&pEvent)));
    long code = 0;
    HRESULT hr = pEvent->WaitForCompletion(60000, &code);
    pEvent->Release();
    RETURN_IF_FAILED(hr);
    return code == EC_COMPLETE ? S_OK : E_FAIL;
}

HRESULT TestGraph::Play()
{
    RETURN_IF_FAILED(Run());
    RETURN_IF_FAILED(WaitComplete());
    return Stop();
}

LevelProfile ReferenceProfile(const std::vector<std::vector<uint8_t>>& buffers, LONG rate, LONG channels,
                              LONG bits, LONG duration)
{
    PreAnalyser engine;
    EXPECT_EQ(PA_OK, engine.Configure(rate, channels, bits, duration));
    for (const auto& b : buffers)
        engine.Feed(b.data(), static_cast<int32_t>(b.size()));
    EXPECT_EQ(PA_OK, engine.Finish());
    LevelProfile profile;
    memset(&profile, 0xEE, sizeof profile);
    engine.CopyProfile(&profile, sizeof profile);
    return profile;
}

LevelProfile FinishedProfile(MetaOrloFilter* pFilter, int32_t* pFinishResult)
{
    LevelProfile profile;
    memset(&profile, 0, sizeof profile);
    PreAnalyser* pEngine = MetaOrloFilterProbe::Engine(pFilter);
    EXPECT_NE(nullptr, pEngine);
    if (!pEngine)
        return profile;
    const int32_t result = pEngine->Finish();
    if (pFinishResult)
        *pFinishResult = result;
    pEngine->CopyProfile(&profile, sizeof profile);
    return profile;
}
