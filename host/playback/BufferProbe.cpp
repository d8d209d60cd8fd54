/*
 * Taps a DirectShow stream through a Sample Grabber whose callback adds each sample to one record
 * under a lock, so the record can be read while the graph still plays. Create has to come first,
 * because it makes both the callback that holds the record and the filter that goes into the
 * graph. The free functions near the end build a graph around such a probe, either to learn the
 * connected format without playing or to play a file once and count its bytes.
 */
#include "BufferProbe.h"

#include <qedit.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Graph.h"
#include "HostText.h"

namespace {

// {C1F400A0-3F08-11D3-9F0B-006008039E37}
const CLSID CLSID_SampleGrabberFilter = {0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

constexpr uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr uint64_t FNV_PRIME = 1099511628211ull;

}  // namespace

// Lives as long as the probe; the grabber's references do not decide its lifetime.
class CBufferProbe::CCallback final : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: Release never deletes, so the object goes only when the probe's destructor
    // deletes it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP SampleCB(double time, IMediaSample* pSample) override
    {
        // The vectors can throw when memory runs out, and an exception must not cross the COM
        // boundary into the grabber.
        try {
            std::lock_guard<std::mutex> lock(m_lock);
            BYTE* pb = nullptr;
            // A null sample is recorded with size -1, so sizes and starts still gain one entry
            // each and share their indices.
            const long cb = pSample ? pSample->GetActualDataLength() : -1;
            m_record.sizes.push_back(cb);
            m_record.starts.push_back(time);
            if (cb > 0 && pSample->GetPointer(&pb) == S_OK && pb) {
                uint64_t h = m_record.hash;
                // The hash carries on from the previous sample, so it depends on the bytes and
                // their order, not on where the buffers are cut.
                for (long i = 0; i < cb; ++i)
                    h = (h ^ pb[i]) * FNV_PRIME;
                m_record.hash = h;
                m_record.bytes += static_cast<uint64_t>(cb);
            }
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, LONG) override { return E_NOTIMPL; }

    std::mutex m_lock;
    ProbeRecord m_record;
};

uint64_t ProbeRecord::BytesSinceRestart() const
{
    // A later step back replaces an earlier one. With starts 0, 0.5, 1.0, 0, 0.5 and 100 bytes in
    // each sample, from becomes 3 and the total is 200. With no step back everything counts.
    size_t from = 0;
    for (size_t i = 1; i < starts.size(); ++i)
        if (starts[i] < starts[i - 1])
            from = i;
    uint64_t total = 0;
    for (size_t i = from; i < sizes.size(); ++i)
        total += sizes[i] > 0 ? static_cast<uint64_t>(sizes[i]) : 0;
    return total;
}

HRESULT CBufferProbe::Create(bool pcmOnly, std::string& what)
{
    m_pCallback = new (std::nothrow) CCallback;
    if (!m_pCallback)
        return E_OUTOFMEMORY;
    m_pCallback->m_record.hash = FNV_OFFSET;
    HRESULT hr = CoCreateInstance(CLSID_SampleGrabberFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  m_pFilter.ReleaseAndGetVoidAddressOf());
    ComPtr<ISampleGrabber> pGrabber;
    if (SUCCEEDED(hr))
        hr = m_pFilter.As(&pGrabber);
    // Only the three type ids are set; rate, channels and sample size stay open, so any PCM layout
    // can connect. This must be in place before the filter is connected.
    if (SUCCEEDED(hr) && pcmOnly) {
        AM_MEDIA_TYPE mt = {};
        mt.majortype = MEDIATYPE_Audio;
        mt.subtype = MEDIASUBTYPE_PCM;
        mt.formattype = FORMAT_WaveFormatEx;
        hr = pGrabber->SetMediaType(&mt);
    }
    if (SUCCEEDED(hr))
        hr = pGrabber->SetBufferSamples(FALSE);
    // Method 0 selects SampleCB, which gets the sample itself with its time; BufferCB is then not
    // used.
    if (SUCCEEDED(hr))
        hr = pGrabber->SetCallback(m_pCallback, 0);
    if (FAILED(hr))
        what = "cannot set up the Sample Grabber";
    return hr;
}

ProbeRecord CBufferProbe::Record()
{
    std::lock_guard<std::mutex> lock(m_pCallback->m_lock);
    return m_pCallback->m_record;
}

HRESULT CBufferProbe::LastStart(LONGLONG& start)
{
    std::lock_guard<std::mutex> lock(m_pCallback->m_lock);
    if (m_pCallback->m_record.starts.empty())
        return E_PENDING;
    // Seconds to 100-ns units, cut toward zero: 0.5 s gives 5000000.
    start = static_cast<LONGLONG>(m_pCallback->m_record.starts.back() * 10000000.0);
    return S_OK;
}

bool CBufferProbe::ConnectedFormat(WAVEFORMATEX& format)
{
    ComPtr<ISampleGrabber> pGrabber;
    AM_MEDIA_TYPE mt = {};
    if (!m_pFilter || FAILED(m_pFilter.As(&pGrabber)) || FAILED(pGrabber->GetConnectedMediaType(&mt)))
        return false;
    const bool pcm = mt.majortype == MEDIATYPE_Audio && mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat &&
                     mt.cbFormat >= sizeof(WAVEFORMAT);
    if (pcm) {
        format = WAVEFORMATEX{};
        // A 16-byte PCM block leaves cbSize at the zero set above; an extensible format is cut to
        // its leading WAVEFORMATEX.
        std::memcpy(&format, mt.pbFormat, mt.cbFormat < sizeof format ? mt.cbFormat : sizeof format);
    }
    // GetConnectedMediaType hands its allocations to the caller, so they are freed for a refused
    // format too.
    CoTaskMemFree(mt.pbFormat);
    if (mt.pUnk)
        mt.pUnk->Release();
    return pcm;
}

CBufferProbe::~CBufferProbe()
{
    // The grabber must let go of the callback before it goes.
    ComPtr<ISampleGrabber> pGrabber;
    if (m_pFilter && SUCCEEDED(m_pFilter.As(&pGrabber)))
        pGrabber->SetCallback(nullptr, 0);
    // A graph may still hold the filter after this; the callback cleared above is what keeps it
    // from calling deleted memory.
    pGrabber.Reset();
    m_pFilter.Reset();
    delete m_pCallback;
}

std::string DescribeBuffers(const std::vector<long>& sizes)
{
    if (sizes.empty())
        return "no buffers";
    bool uniform = true;
    // The last size is left out, since a stream's tail is often shorter: 7056, 7056, 3528 still
    // counts as uniform. With two sizes the loop does not run, and the second is reported as the
    // last.
    for (size_t i = 1; i + 1 < sizes.size(); ++i)
        uniform = uniform && sizes[i] == sizes[0];
    const std::string count = std::to_string(sizes.size()) + (sizes.size() == 1 ? " buffer" : " buffers");
    if (uniform) {
        std::string text = count + " of " + std::to_string(sizes[0]) + " bytes";
        if (sizes.size() > 1 && sizes.back() != sizes[0])
            text += ", the last of " + std::to_string(sizes.back());
        return text;
    }
    const auto range = std::minmax_element(sizes.begin(), sizes.end());
    return count + " of " + std::to_string(*range.first) + " to " + std::to_string(*range.second) + " bytes";
}

std::string HashText(uint64_t hash)
{
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

namespace {

// The file decoded into a grabber, through filter when it has one, else into PCM of any kind.
HRESULT BuildProbeGraph(const std::wstring& path, const GraphStage& filter, CBufferProbe& probe, CPlaybackGraph& graph)
{
    std::string what;
    // Without a filter the grabber itself must insist on PCM, or it could connect to the undecoded
    // stream.
    RETURN_IF_FAILED(probe.Create(!filter.pFilter, what));
    GraphStages stages;
    if (filter.pFilter)
        stages.push_back(filter);
    stages.push_back(GraphStage{probe.Filter(), L"Sample Grabber"});
    GraphFault fault = GraphFault::None;
    return graph.Build(path, stages, false, fault, what);
}

}  // namespace

bool DecodedFormat(const std::wstring& path, WAVEFORMATEX& format)
{
    // Declared before the graph, so the graph is destroyed first and the callback outlives it.
    CBufferProbe probe;
    CPlaybackGraph graph;
    return SUCCEEDED(BuildProbeGraph(path, GraphStage{}, probe, graph)) && probe.ConnectedFormat(format);
}

bool MeasureStream(const std::wstring& path, const GraphStage& filter, DWORD timeoutMs, StreamFacts& facts)
{
    CBufferProbe probe;
    CPlaybackGraph graph;
    if (FAILED(BuildProbeGraph(path, filter, probe, graph)) || !probe.ConnectedFormat(facts.format))
        return false;
    long code = 0;
    const bool ended = SUCCEEDED(graph.Run()) && graph.WaitForCompletion(timeoutMs, code) == S_OK;
    graph.Clear();
    // Stored even when the run failed or timed out, so the count may be partial; the return value
    // tells whether the end was reached.
    facts.bytes = probe.Record().bytes;
    return ended;
}
