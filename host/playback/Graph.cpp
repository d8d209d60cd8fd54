/*
 * Builds a DirectShow filter graph that plays a file through the caller's filters into a Null
 * Renderer, and drives it. Build clears the former graph, creates a new one, adds the source,
 * connects the stages in order, optionally removes the clock, then records the filter names. Each
 * step returns an HRESULT and, on failure, a fault code and a sentence for the user. The run, seek
 * and wait methods ask the graph for the interface they need on each call, so they require a graph
 * to have been created first.
 */
#include "Graph.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "HostText.h"

namespace {

std::atomic<long> g_graphsCreated{0};

// {C1F400A4-3F08-11D3-9F0B-006008039E37}, not in the mingw-w64 headers under this name.
const CLSID CLSID_NullRendererFilter = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// The first pin of the given direction that is not connected yet.
HRESULT FindFreePin(IBaseFilter* pFilter, PIN_DIRECTION direction, ComPtr<IPin>& pin)
{
    // Next returns S_FALSE once the pins run out, so anything but S_OK is taken as no free pin. A
    // pin counts as free only on VFW_E_NOT_CONNECTED; another error from ConnectedTo passes it
    // over.
    ComPtr<IEnumPins> pEnum;
    RETURN_IF_FAILED(pFilter->EnumPins(pEnum.ReleaseAndGetAddressOf()));
    for (;;) {
        ComPtr<IPin> candidate;
        if (pEnum->Next(1, candidate.ReleaseAndGetAddressOf(), nullptr) != S_OK)
            return VFW_E_NOT_FOUND;
        PIN_DIRECTION d;
        RETURN_IF_FAILED(candidate->QueryDirection(&d));
        if (d != direction)
            continue;
        ComPtr<IPin> peer;
        if (candidate->ConnectedTo(peer.ReleaseAndGetAddressOf()) == VFW_E_NOT_CONNECTED) {
            pin = candidate;
            return S_OK;
        }
    }
}

std::wstring FilterName(IBaseFilter* pFilter)
{
    FILTER_INFO info = {};
    if (FAILED(pFilter->QueryFilterInfo(&info)))
        return L"?";
    // QueryFilterInfo adds a reference to the graph it returns. Without this release each name
    // lookup would keep the graph alive after Clear.
    if (info.pGraph)
        info.pGraph->Release();
    return info.achName;
}

}  // namespace

std::timed_mutex& ApartmentLock()
{
    // Made on first use and shared by the whole process, since the clash it prevents is between
    // threads, not between graph objects.
    static std::timed_mutex lock;
    return lock;
}

HRESULT CPlaybackGraph::AddNamed(IBaseFilter* pFilter, LPCWSTR name, std::string& what)
{
    // Only failure codes stop the build: AddFilter reports a name it had to alter with a success
    // code, which is passed on.
    const HRESULT hr = m_pGraph->AddFilter(pFilter, name);
    if (FAILED(hr))
        what = "cannot add " + Utf8(name) + " to the graph";
    return hr;
}

// Intelligent connect: the graph may put filters of its own between the two.
HRESULT CPlaybackGraph::ConnectDown(IBaseFilter* pUp, IBaseFilter* pDown, std::string& what)
{
    ComPtr<IPin> out, in;
    HRESULT hr = FindFreePin(pUp, PINDIR_OUTPUT, out);
    if (SUCCEEDED(hr))
        hr = FindFreePin(pDown, PINDIR_INPUT, in);
    if (SUCCEEDED(hr))
        hr = m_pGraph->Connect(out.Get(), in.Get());
    if (FAILED(hr))
        what = "cannot connect " + Utf8(FilterName(pUp)) + " to " + Utf8(FilterName(pDown));
    return hr;
}

HRESULT CPlaybackGraph::CreateGraph(std::string& what)
{
    HRESULT hr;
    {
        // Waits at most 30 seconds, so a thread stuck while holding the lock yields RPC_E_TIMEOUT
        // here instead of a second hang. The inner block releases the lock as soon as the graph
        // exists, leaving connection and playback outside it.
        std::unique_lock<std::timed_mutex> lock(ApartmentLock(), std::chrono::seconds(30));
        hr = lock ? CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     m_pGraph.ReleaseAndGetVoidAddressOf())
                  : RPC_E_TIMEOUT;
    }
    if (FAILED(hr))
        what = "cannot create the filter graph";
    return hr;
}

// The caller's stages, then the Null Renderer, each connected to the one before it.
HRESULT CPlaybackGraph::ConnectStages(IBaseFilter* pSource, const GraphStages& stages, GraphFault& fault,
                                      std::string& what)
{
    ComPtr<IBaseFilter> renderer;
    HRESULT hr = CoCreateInstance(CLSID_NullRendererFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  renderer.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        fault = GraphFault::NoGraph;
        what = "cannot create the Null Renderer";
        return hr;
    }
    // The renderer goes on the end of a copy, so the loop treats it like any other stage and the
    // caller's list stays unchanged. GraphStage holds a plain pointer; the local ComPtr keeps the
    // renderer alive until the graph has its own reference.
    GraphStages chain = stages;
    chain.push_back(GraphStage{renderer.Get(), L"Null Renderer"});
    IBaseFilter* last = pSource;
    for (const GraphStage& stage : chain) {
        // Set again on each pass, so a failed add or a later connection reports Other. With one
        // stage A, source to A failing gives NoDecoder, while A to the Null Renderer failing gives
        // Other. With no stages the renderer is the first link, and its failure gives NoDecoder.
        fault = GraphFault::Other;
        // Both filters must be in the graph before Connect can join their pins, hence add first,
        // connect second.
        RETURN_IF_FAILED(AddNamed(stage.pFilter, stage.name.c_str(), what));
        hr = ConnectDown(last, stage.pFilter, what);
        if (FAILED(hr)) {
            if (last == pSource)
                fault = GraphFault::NoDecoder;
            return hr;
        }
        last = stage.pFilter;
    }
    fault = GraphFault::None;
    return S_OK;
}

// No reference clock: samples are rendered as soon as they arrive.
HRESULT CPlaybackGraph::TakeClockOff(std::string& what)
{
    ComPtr<IMediaFilter> pMediaFilter;
    HRESULT hr = m_pGraph.As(&pMediaFilter);
    if (SUCCEEDED(hr))
        hr = pMediaFilter->SetSyncSource(nullptr);
    // One message covers both a graph without IMediaFilter and a refused SetSyncSource; hr tells
    // them apart.
    if (FAILED(hr))
        what = "cannot take the clock off the graph";
    return hr;
}

long GraphsCreated() { return g_graphsCreated.load(); }

HRESULT CPlaybackGraph::Build(const std::wstring& path, const GraphStages& stages, bool realtime, GraphFault& fault,
                              std::string& what)
{
    Clear();
    // Set before the step it describes, so the early return from CreateGraph already carries the
    // right fault.
    fault = GraphFault::NoGraph;
    RETURN_IF_FAILED(CreateGraph(what));
    // Counted once creation succeeds, even if a later step of this build fails.
    ++g_graphsCreated;
    ComPtr<IBaseFilter> source;
    HRESULT hr = m_pGraph->AddSourceFilter(path.c_str(), L"Source", source.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        fault = GraphFault::NoSource;
        what = "the platform has no source filter that opens the file";
        return hr;
    }
    RETURN_IF_FAILED(ConnectStages(source.Get(), stages, fault, what));
    if (!realtime) {
        fault = GraphFault::Other;
        RETURN_IF_FAILED(TakeClockOff(what));
    }
    fault = GraphFault::None;
    RecordNames(source.Get());
    return S_OK;
}

// The chain from the source down, following each filter's first connected output.
void CPlaybackGraph::RecordNames(IBaseFilter* pSource)
{
    m_names.clear();
    ComPtr<IBaseFilter> filter(pSource);
    // The walk ends at a filter with no connected output, normally the renderer, because next then
    // stays empty. The limit of 16 filters keeps a loop in the connections from running forever.
    for (int guard = 0; filter && guard < 16; ++guard) {
        m_names += (m_names.empty() ? L"" : L", ") + FilterName(filter.Get());
        ComPtr<IBaseFilter> next;
        ComPtr<IEnumPins> pEnum;
        if (FAILED(filter->EnumPins(pEnum.ReleaseAndGetAddressOf())))
            break;
        for (;;) {
            ComPtr<IPin> pin, peer;
            if (pEnum->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) != S_OK)
                break;
            PIN_DIRECTION d;
            if (FAILED(pin->QueryDirection(&d)) || d != PINDIR_OUTPUT ||
                FAILED(pin->ConnectedTo(peer.ReleaseAndGetAddressOf())))
                continue;
            PIN_INFO info = {};
            if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
                // QueryPinInfo returns the filter with a reference already added. Attach takes
                // that one over; a plain assignment would add another and leak it.
                next.Attach(info.pFilter);
                break;
            }
        }
        filter = next;
    }
}

HRESULT CPlaybackGraph::Duration(LONGLONG& duration)
{
    // Zeroed first, so a graph without IMediaSeeking leaves 0 and not the caller's old value.
    // Three seconds read as 30000000.
    duration = 0;
    ComPtr<IMediaSeeking> pSeeking;
    RETURN_IF_FAILED(m_pGraph.As(&pSeeking));
    return pSeeking->GetDuration(&duration);
}

HRESULT CPlaybackGraph::Run()
{
    ComPtr<IMediaControl> pControl;
    RETURN_IF_FAILED(m_pGraph.As(&pControl));
    return pControl->Run();
}

HRESULT CPlaybackGraph::Pause()
{
    ComPtr<IMediaControl> pControl;
    RETURN_IF_FAILED(m_pGraph.As(&pControl));
    return pControl->Pause();
}

HRESULT CPlaybackGraph::Stop()
{
    ComPtr<IMediaControl> pControl;
    RETURN_IF_FAILED(m_pGraph.As(&pControl));
    return pControl->Stop();
}

HRESULT CPlaybackGraph::WaitForCompletion(DWORD timeoutMs, long& code)
{
    code = 0;
    ComPtr<IMediaEvent> pEvent;
    RETURN_IF_FAILED(m_pGraph->QueryInterface(IID_IMediaEvent, pEvent.ReleaseAndGetVoidAddressOf()));
    // The cast turns INFINITE (0xFFFFFFFF) into -1, which is how this interface expresses a wait
    // without limit.
    return pEvent->WaitForCompletion(static_cast<long>(timeoutMs), &code);
}

HRESULT CPlaybackGraph::Position(LONGLONG& position)
{
    position = 0;
    ComPtr<IMediaSeeking> pSeeking;
    RETURN_IF_FAILED(m_pGraph.As(&pSeeking));
    return pSeeking->GetCurrentPosition(&position);
}

HRESULT CPlaybackGraph::SeekTo(LONGLONG position)
{
    ComPtr<IMediaSeeking> pSeeking;
    RETURN_IF_FAILED(m_pGraph.As(&pSeeking));
    // Only the current position moves; NoPositioning leaves the stop position as it was, so the
    // null pointer for it is not used.
    return pSeeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

void CPlaybackGraph::Clear()
{
    // Makes repeated calls harmless, which matters because both Build and the destructor call
    // this.
    if (!m_pGraph)
        return;
    Stop();
    // Take the filters out so that none outlives the graph through a reference cycle.
    ComPtr<IEnumFilters> pEnum;
    if (SUCCEEDED(m_pGraph->EnumFilters(pEnum.ReleaseAndGetAddressOf()))) {
        for (;;) {
            ComPtr<IBaseFilter> filter;
            if (pEnum->Next(1, filter.ReleaseAndGetAddressOf(), nullptr) != S_OK)
                break;
            m_pGraph->RemoveFilter(filter.Get());
            // Removing a filter puts the enumerator out of step with the graph, and its next call
            // would fail and end the loop early. After Reset it starts again from the filters that
            // remain, until none are left.
            pEnum->Reset();
        }
    }
    m_pGraph.Reset();
}
