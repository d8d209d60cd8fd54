/*
 * Builds a DirectShow graph around the filter under test, runs it and records the samples that
 * pass. Build starts from a WAV file and BuildFrom from a source the caller made; both then go
 * through Chain, which adds the filter, the grabber and the renderer and connects them in turn.
 * The graph and the filters made here stay in members until Teardown, while Pause, Run, Stop and
 * WaitComplete drive the built graph through its own interfaces.
 */
#include "TestGraph.h"

#include <gtest/gtest.h>

// {D51BD5A1-7548-11CF-A520-0080C77EF58A}
const CLSID CLSID_WaveParserFilter = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
// {C1F400A0-3F08-11D3-9F0B-006008039E37}
const CLSID CLSID_SampleGrabberFilter = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
// {C1F400A4-3F08-11D3-9F0B-006008039E37}
const CLSID CLSID_NullRendererFilter = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

STDMETHODIMP SampleRecorder::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // No reference is added, so the recorder must be kept alive by its owner for as long as the
    // grabber may call it.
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
    // The bytes are copied because the buffer can be reused after the callback; the address kept
    // beside them is good for comparing, not for reading. Both lists share one index.
    buffers.emplace_back(pb, pb + (cb > 0 ? cb : 0));
    pointers.push_back(pb);
    return S_OK;
}

std::vector<uint8_t> SampleRecorder::Concatenated() const
{
    std::vector<uint8_t> all;
    for (const auto& b : buffers)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// The first pin of that direction is taken whether it is connected or not; the result is null if
// there is none.
ComPtr<IPin> FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir)
{
    ComPtr<IEnumPins> pEnum;
    if (FAILED(pFilter->EnumPins(pEnum.ReleaseAndGetAddressOf())))
        return ComPtr<IPin>();
    for (;;) {
        ComPtr<IPin> pPin;
        if (pEnum->Next(1, pPin.ReleaseAndGetAddressOf(), nullptr) != S_OK)
            return ComPtr<IPin>();
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir)
            return pPin;
    }
}

TestGraph::~TestGraph() { Teardown(); }

void TestGraph::Teardown()
{
    // Stopped first, so that no samples are flowing while the filters are let go. Each pointer is
    // cleared as it is released, which leaves a second call, such as the destructor's after an
    // explicit Teardown, nothing to do.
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
    RETURN_IF_FAILED(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter)));
    return graph->AddFilter(*ppFilter, name);
}

HRESULT TestGraph::Connect(IBaseFilter* pFrom, IBaseFilter* pTo)
{
    const ComPtr<IPin> pOut = FirstPin(pFrom, PINDIR_OUTPUT);
    const ComPtr<IPin> pIn = FirstPin(pTo, PINDIR_INPUT);
    // ConnectDirect puts no other filter in between, and with a null type the two pins settle the
    // format themselves.
    const HRESULT hr = (pOut && pIn) ? graph->ConnectDirect(pOut.Get(), pIn.Get(), nullptr) : E_FAIL;
    if (FAILED(hr)) {
        FILTER_INFO from = {}, to = {};
        pFrom->QueryFilterInfo(&from);
        pTo->QueryFilterInfo(&to);
        // QueryFilterInfo adds a reference on the graph, which would stay alive without this
        // release.
        if (from.pGraph)
            from.pGraph->Release();
        if (to.pGraph)
            to.pGraph->Release();
        testing::Message msg;
        msg << "connecting " << std::wstring(from.achName) << " to " << std::wstring(to.achName) << ": 0x" << std::hex
            << static_cast<unsigned long>(hr);
        lastFailure = msg.GetString();
    }
    return hr;
}

HRESULT TestGraph::Build(const std::wstring& wavPath, IBaseFilter* pMiddle, SampleRecorder* pRecorder, bool bRenderer,
                         GrabberAt at)
{
    RETURN_IF_FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                      reinterpret_cast<void**>(&graph)));
    RETURN_IF_FAILED(Add(CLSID_AsyncReader, L"File Source", &source));
    IFileSourceFilter* pLoad = nullptr;
    RETURN_IF_FAILED(source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pLoad)));
    // The result is held back until pLoad has been released, as an early return would leak it.
    const HRESULT hrLoad = pLoad->Load(wavPath.c_str(), nullptr);
    pLoad->Release();
    RETURN_IF_FAILED(hrLoad);
    RETURN_IF_FAILED(Add(CLSID_WaveParserFilter, L"WAVE Parser", &parser));
    RETURN_IF_FAILED(Connect(source, parser));
    return Chain(parser, pMiddle, pRecorder, bRenderer, at);
}

HRESULT TestGraph::BuildFrom(IBaseFilter* pSource, IBaseFilter* pMiddle, SampleRecorder* pRecorder)
{
    RETURN_IF_FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                      reinterpret_cast<void**>(&graph)));
    // pSource is not stored in the source member, so its reference stays with the caller and
    // Teardown does not touch it.
    RETURN_IF_FAILED(graph->AddFilter(pSource, L"Push source"));
    return Chain(pSource, pMiddle, pRecorder, true, GrabberAt::AfterMiddle);
}

HRESULT TestGraph::AddGrabber(IBaseFilter** ppLast, SampleRecorder* pRecorder)
{
    RETURN_IF_FAILED(Add(CLSID_SampleGrabberFilter, L"Sample Grabber", &grabber));
    ISampleGrabber* pGrab = nullptr;
    RETURN_IF_FAILED(grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&pGrab)));
    HRESULT hr = pGrab->SetCallback(pRecorder, 0);
    if (SUCCEEDED(hr))
        hr = pGrab->SetBufferSamples(FALSE);
    pGrab->Release();
    RETURN_IF_FAILED(hr);
    RETURN_IF_FAILED(Connect(*ppLast, grabber));
    *ppLast = grabber;
    return S_OK;
}

HRESULT TestGraph::Chain(IBaseFilter* pLast, IBaseFilter* pMiddle, SampleRecorder* pRecorder, bool bRenderer,
                         GrabberAt at)
{
    if (pRecorder && at == GrabberAt::BeforeMiddle)
        RETURN_IF_FAILED(AddGrabber(&pLast, pRecorder));
    // pLast moves along as links are made. With the grabber after the middle filter the order is
    // source, pMiddle, grabber, renderer; a null pMiddle or pRecorder simply leaves its link out.
    if (pMiddle) {
        RETURN_IF_FAILED(graph->AddFilter(pMiddle, L"Orlo Metadata"));
        RETURN_IF_FAILED(Connect(pLast, pMiddle));
        pLast = pMiddle;
    }
    if (pRecorder && at == GrabberAt::AfterMiddle)
        RETURN_IF_FAILED(AddGrabber(&pLast, pRecorder));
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
    // S_FALSE means the change of state is still under way; the result is then that of GetState,
    // which waits up to 10 seconds. Without bWait the caller gets S_FALSE at once.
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
    // The wait also ends on an abort by an error or the user, which counts as a failure here.
    return code == EC_COMPLETE ? S_OK : E_FAIL;
}

HRESULT TestGraph::Play()
{
    // A failure to complete leaves the graph running, to be stopped by Teardown.
    RETURN_IF_FAILED(Run());
    RETURN_IF_FAILED(WaitComplete());
    return Stop();
}
