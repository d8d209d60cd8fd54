// The playback graph, built as the media library builds it: the file's source filter, then
// intelligent connect from the source's output to the filter's input (the platform inserts the
// parser and decoder that give a type the filter takes), then on to the Null Renderer. Without
// a filter the platform renders the source to the same point.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <mutex>
#include <string>

#include "combase.h"

// Wine 8 deadlocks when one thread enters or leaves a single-threaded apartment while another
// creates a filter graph: both take this lock.
std::timed_mutex& ApartmentLock();

// What the graph plays between the platform's chain and the Null Renderer, in this order.
struct GraphStages {
    IBaseFilter* pBefore = nullptr;  // a filter of the caller's in front of the filter (a probe)
    LPCWSTR beforeName = L"Sample Grabber (upstream)";
    IBaseFilter* pFilter = nullptr;  // the filter under acquisition (may be null)
    LPCWSTR filterName = L"Orlo Metadata";
    IBaseFilter* pExtra = nullptr;  // a filter of the caller's after it, e.g. the buffer probe
    LPCWSTR extraName = L"Sample Grabber";
    IBaseFilter* pExtra2 = nullptr;  // and one more (a test's downstream filter)
    LPCWSTR extra2Name = L"Downstream";
};

class CPlaybackGraph {
public:
    // realtime: the graph keeps the reference clock it chooses, so the renderer plays at the
    // speed of the clock; otherwise no clock, as fast as the data flows. On failure, what says
    // why in words.
    HRESULT Build(const std::wstring& path, const GraphStages& stages, bool realtime, std::string& what);
    // The track's length in 100-ns units, as the platform's parser reports it.
    HRESULT Duration(LONGLONG& duration);
    // Names of the graph's filters, upstream first as added: "File Source, Wave Parser, ..."
    std::wstring FilterNames() const { return m_names; }

    HRESULT Run();
    HRESULT Pause();
    HRESULT Stop();
    // S_OK with the completion event in code; E_ABORT when it did not come in timeoutMs.
    HRESULT WaitForCompletion(DWORD timeoutMs, long& code);
    // Stream position and an absolute seek, in 100-ns units, through the graph's IMediaSeeking.
    HRESULT Position(LONGLONG& position);
    HRESULT SeekTo(LONGLONG position);

    // Takes every filter out of the graph and lets it go; Stop first if it is not stopped.
    void Clear();
    ~CPlaybackGraph() { Clear(); }

private:
    HRESULT AddNamed(IBaseFilter* pFilter, LPCWSTR name, std::string& what);
    HRESULT ConnectDown(IBaseFilter* pUp, IBaseFilter* pDown, std::string& what);
    void RecordNames(IBaseFilter* pSource);

    ComPtr<IGraphBuilder> m_pGraph;
    std::wstring m_names;
};
