// The playback graph: File Source (Async.) -> WAVE Parser -> [filter] -> Null Renderer,
// connected pin by pin, run with no clock so it plays as fast as it can.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>

#include "combase.h"

class CPlaybackGraph {
public:
    // Builds the graph for path; pFilter (may be null), called name, goes between parser and
    // renderer. On failure, what names the step that failed.
    HRESULT Build(const std::wstring& path, IBaseFilter* pFilter, LPCWSTR name, std::string& what);
    // Runs to the end of the stream and stops. S_FALSE when completion did not come in time;
    // code is the completion event (EC_COMPLETE when all went well).
    HRESULT Play(DWORD timeoutMs, long& code, std::string& what);
    // Releases every filter of the graph.
    void Clear();
    ~CPlaybackGraph() { Clear(); }

private:
    HRESULT Add(REFCLSID clsid, LPCWSTR name, ComPtr<IBaseFilter>& filter, std::string& what);
    HRESULT Connect(IBaseFilter* pUp, IBaseFilter* pDown, const char* names, std::string& what);

    ComPtr<IGraphBuilder> m_pGraph;
};
