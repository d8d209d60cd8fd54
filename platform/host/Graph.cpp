/*
 * Plays one WAV file through a hand-built DirectShow chain: file source, WAVE parser, an optional
 * filter, Null Renderer. Build starts with Clear, so one object can take file after file, and Play
 * needs a graph that Build has finished. A Build that fails leaves its partial graph in m_pGraph
 * until the next Clear. Each failing step returns its HRESULT and puts the reason in what, so
 * callers can pass both on unchanged.
 */
#include "Graph.h"

#include "HostText.h"

namespace {

// Neither is in the mingw-w64 import libraries' headers under these names.
// {D51BD5A1-7548-11CF-A520-0080C77EF58A}
const CLSID CLSID_WaveParserFilter = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
// {C1F400A4-3F08-11D3-9F0B-006008039E37}
const CLSID CLSID_NullRendererFilter = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// The first pin of the given direction that is not connected yet.
HRESULT FindFreePin(IBaseFilter* pFilter, PIN_DIRECTION direction, ComPtr<IPin>& pin)
{
    ComPtr<IEnumPins> pEnum;
    RETURN_IF_FAILED(pFilter->EnumPins(pEnum.ReleaseAndGetAddressOf()));
    for (;;) {
        ComPtr<IPin> candidate;
        // The end of the list and a failed enumeration both end here as VFW_E_NOT_FOUND.
        if (pEnum->Next(1, candidate.ReleaseAndGetAddressOf(), nullptr) != S_OK)
            return VFW_E_NOT_FOUND;
        PIN_DIRECTION d;
        RETURN_IF_FAILED(candidate->QueryDirection(&d));
        if (d != direction)
            continue;
        ComPtr<IPin> peer;
        // Only VFW_E_NOT_CONNECTED marks a pin as free. A connected pin, or one that fails the
        // query in another way, is passed over, and peer drops its reference at the end of the
        // round.
        if (candidate->ConnectedTo(peer.ReleaseAndGetAddressOf()) == VFW_E_NOT_CONNECTED) {
            pin = candidate;
            return S_OK;
        }
    }
}

}  // namespace

// The graph takes its own reference in AddFilter, while filter keeps one for the caller to connect
// with. When only AddFilter fails, filter is still set.
HRESULT CPlaybackGraph::Add(REFCLSID clsid, LPCWSTR name, ComPtr<IBaseFilter>& filter, std::string& what)
{
    HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.ReleaseAndGetVoidAddressOf());
    if (SUCCEEDED(hr))
        hr = m_pGraph->AddFilter(filter.Get(), name);
    if (FAILED(hr))
        what = "cannot add " + Utf8(name) + " to the graph";
    return hr;
}

// Both filters must be in the graph already. Each call takes the first free pin on either side, so
// a filter with several outputs is linked through the first one it lists.
HRESULT CPlaybackGraph::Connect(IBaseFilter* pUp, IBaseFilter* pDown, const char* names, std::string& what)
{
    ComPtr<IPin> out, in;
    HRESULT hr = FindFreePin(pUp, PINDIR_OUTPUT, out);
    if (SUCCEEDED(hr))
        hr = FindFreePin(pDown, PINDIR_INPUT, in);
    // ConnectDirect never puts another filter in between. Pins that share no media type fail here
    // instead of getting a converter, and the null type leaves the choice of format to the two
    // pins.
    if (SUCCEEDED(hr))
        hr = m_pGraph->ConnectDirect(out.Get(), in.Get(), nullptr);
    if (FAILED(hr))
        what = std::string("cannot connect ") + names;
    return hr;
}

HRESULT CPlaybackGraph::Build(const std::wstring& path, IBaseFilter* pFilter, LPCWSTR name, std::string& what)
{
    Clear();
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  m_pGraph.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        what = "cannot create the filter graph";
        return hr;
    }
    ComPtr<IBaseFilter> source, parser, renderer;
    RETURN_IF_FAILED(Add(CLSID_AsyncReader, L"File Source (Async.)", source, what));
    ComPtr<IFileSourceFilter> pLoad;
    hr = source.As(&pLoad);
    // The file must be loaded before Connect runs, because the source has no output pin until it
    // knows its file.
    if (SUCCEEDED(hr))
        hr = pLoad->Load(path.c_str(), nullptr);
    if (FAILED(hr)) {
        what = "the file source cannot open the file";
        return hr;
    }
    RETURN_IF_FAILED(Add(CLSID_WaveParserFilter, L"WAVE Parser", parser, what));
    RETURN_IF_FAILED(Add(CLSID_NullRendererFilter, L"Null Renderer", renderer, what));
    // Links are made from the source downwards: the parser offers its output pin only once its
    // input is connected and it has seen the stream's format.
    RETURN_IF_FAILED(Connect(source.Get(), parser.Get(), "File Source to WAVE Parser", what));
    if (pFilter) {
        const std::string middle = Utf8(name);
        hr = m_pGraph->AddFilter(pFilter, name);
        if (FAILED(hr)) {
            what = "cannot add " + middle + " to the graph";
            return hr;
        }
        RETURN_IF_FAILED(Connect(parser.Get(), pFilter, ("WAVE Parser to " + middle).c_str(), what));
        RETURN_IF_FAILED(Connect(pFilter, renderer.Get(), (middle + " to Null Renderer").c_str(), what));
    } else {
        RETURN_IF_FAILED(Connect(parser.Get(), renderer.Get(), "WAVE Parser to Null Renderer", what));
    }

    // No reference clock: samples are rendered as soon as they arrive.
    ComPtr<IMediaFilter> pMediaFilter;
    hr = m_pGraph.As(&pMediaFilter);
    if (SUCCEEDED(hr))
        hr = pMediaFilter->SetSyncSource(nullptr);
    if (FAILED(hr))
        what = "cannot take the clock off the graph";
    return hr;
}

// Returns S_OK with the completion event in code, or S_FALSE when the time ran out. S_FALSE passes
// SUCCEEDED and leaves what untouched, so a caller must test for it by name.
HRESULT CPlaybackGraph::Play(DWORD timeoutMs, long& code, std::string& what)
{
    code = 0;
    ComPtr<IMediaControl> pControl;
    ComPtr<IMediaEvent> pEvent;
    HRESULT hr = m_pGraph.As(&pControl);
    if (SUCCEEDED(hr))
        hr = m_pGraph->QueryInterface(IID_IMediaEvent, pEvent.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        what = "the graph has no media control";
        return hr;
    }
    hr = pControl->Run();
    if (FAILED(hr)) {
        // A failed Run can leave some filters already started, so the graph is stopped before the
        // error goes back.
        what = "cannot run the graph";
        pControl->Stop();
        return hr;
    }
    // The event interface takes a signed long: INFINITE becomes -1, which it also reads as no
    // limit.
    const HRESULT waited = pEvent->WaitForCompletion(static_cast<long>(timeoutMs), &code);
    // Stopping comes before waited is examined, so the graph is stopped after a timeout or a
    // failed wait too. A failed wait takes precedence over a failed stop in the result.
    hr = pControl->Stop();
    if (waited == E_ABORT)
        return S_FALSE;
    if (FAILED(waited)) {
        what = "waiting for the end of the stream failed";
        return waited;
    }
    if (FAILED(hr))
        what = "cannot stop the graph";
    return hr;
}

// Does nothing without a graph, so it can be called repeatedly. Filters are removed only after the
// stop.
void CPlaybackGraph::Clear()
{
    if (!m_pGraph)
        return;
    ComPtr<IMediaControl> pControl;
    if (SUCCEEDED(m_pGraph.As(&pControl)))
        pControl->Stop();
    // Take the filters out so that none outlives the graph through a reference cycle.
    ComPtr<IEnumFilters> pEnum;
    if (SUCCEEDED(m_pGraph->EnumFilters(pEnum.ReleaseAndGetAddressOf()))) {
        for (;;) {
            ComPtr<IBaseFilter> filter;
            if (pEnum->Next(1, filter.ReleaseAndGetAddressOf(), nullptr) != S_OK)
                break;
            m_pGraph->RemoveFilter(filter.Get());
            // Removing a filter puts the enumerator out of sync with the graph, and Next would
            // then fail with filters still left. Reset starts again from the first remaining one
            // until the list is empty.
            pEnum->Reset();
        }
    }
    m_pGraph.Reset();
}
