// The playback graph, built as the media library builds it: the file's source filter, then
// intelligent connect from the source's output to the filter's input (the platform inserts the
// parser and decoder that give a type the filter takes), then on to the Null Renderer. Without
// a filter the platform renders the source to the same point.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <mutex>
#include <string>
#include <vector>

#include "combase.h"

// Wine 8 deadlocks when one thread enters or leaves a single-threaded apartment while another
// creates a filter graph: both take this lock.
std::timed_mutex& ApartmentLock();

// A filter of the caller's in the graph, with the name it is added under.
struct GraphStage {
    IBaseFilter* pFilter = nullptr;
    std::wstring name;
};
// What the graph plays between the platform's chain and the Null Renderer, upstream first.
using GraphStages = std::vector<GraphStage>;

// Why a graph could not be built.
enum class GraphFault {
    None,
    NoGraph,    // the filter graph or the Null Renderer could not be created
    NoSource,   // the platform has no source filter for the file
    NoDecoder,  // nothing the platform has connects the source to the first stage
    Other,      // a later connection or a setting failed
};

// How many filter graphs this process has created, for --timing.
long GraphsCreated();

class CPlaybackGraph {
public:
    // realtime: the graph keeps the reference clock it chooses, so the renderer plays at the
    // speed of the clock; otherwise no clock, as fast as the data flows. On failure, what says
    // why: fault says which step failed, what says it in words.
    HRESULT Build(const std::wstring& path, const GraphStages& stages, bool realtime, GraphFault& fault,
                  std::string& what);
    // The track's length in 100-ns units, as the platform's parser reports it.
    HRESULT Duration(LONGLONG& duration);
    bool Built() const { return static_cast<bool>(m_pGraph); }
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
    HRESULT CreateGraph(std::string& what);
    HRESULT ConnectStages(IBaseFilter* pSource, const GraphStages& stages, GraphFault& fault, std::string& what);
    HRESULT TakeClockOff(std::string& what);
    HRESULT AddNamed(IBaseFilter* pFilter, LPCWSTR name, std::string& what);
    HRESULT ConnectDown(IBaseFilter* pUp, IBaseFilter* pDown, std::string& what);
    void RecordNames(IBaseFilter* pSource);

    ComPtr<IGraphBuilder> m_pGraph;
    std::wstring m_names;
};
