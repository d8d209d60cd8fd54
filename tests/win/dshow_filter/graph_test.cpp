// The layer under Wine's own filter graph manager, WAVE Parser, Sample Grabber and Null Renderer.
#include <vector>

#include "TestGraph.h"
#include "WavFiles.h"
#include "support.h"

namespace {

enum class Topology {
    FilterOnly,         // parser -> filter, output unconnected
    FilterThenGrabber,  // parser -> filter -> grabber -> renderer
    GrabberThenFilter,  // parser -> grabber -> filter -> renderer: the grabber notifies us of no allocator
};

class GraphTest : public ComTest {
protected:
    void ReleaseAll() override
    {
        pControl.Reset();
        graph.Teardown();
        filter.Reset();
    }

    void Make(const wchar_t* name, WORD nChannels, DWORD nRate, WORD nBits, DWORD cFrames, Topology topology)
    {
        const PcmTrack format = {WAVE_FORMAT_PCM, nChannels, nRate, nBits, cFrames};
        pcm = MakePcm(format, Signal::Scrambled);
        CNullInPlace* p = CNullInPlace::Create();
        ASSERT_NE(p, nullptr);
        filter.Attach(p->Base());
        pFilter = p;
        const std::wstring wav = WriteWav(name, format, pcm);
        ASSERT_FALSE(wav.empty());
        const bool bGrabber = topology != Topology::FilterOnly;
        const GrabberAt at = topology == Topology::GrabberThenFilter ? GrabberAt::BeforeMiddle : GrabberAt::AfterMiddle;
        ASSERT_EQ(graph.Build(wav, p->Base(), bGrabber ? &recorder : nullptr, bGrabber, at), S_OK) << graph.lastFailure;
        ASSERT_HRESULT_SUCCEEDED(graph.graph->QueryInterface(IID_IMediaControl, pControl.ReleaseAndGetVoidAddressOf()));
    }

    // Runs the graph until the renderer reports the end of the stream, then stops it.
    void RunToCompletion()
    {
        ASSERT_HRESULT_SUCCEEDED(pControl->Run());
        ComPtr<IMediaEvent> pEvent;
        // control.h declares no __uuidof for IMediaEvent.
        ASSERT_HRESULT_SUCCEEDED(graph.graph->QueryInterface(IID_IMediaEvent, pEvent.ReleaseAndGetVoidAddressOf()));
        long code = 0;
        ASSERT_EQ(pEvent->WaitForCompletion(20000, &code), S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
        ASSERT_EQ(pControl->Stop(), S_OK);
    }

    // The graph's own state once a change has settled.
    FILTER_STATE GraphState()
    {
        OAFilterState state = -1;
        EXPECT_EQ(pControl->GetState(5000, &state), S_OK);
        return static_cast<FILTER_STATE>(state);
    }

    void Expect(FILTER_STATE want)
    {
        EXPECT_EQ(GraphState(), want);
        FILTER_STATE mine = State_Stopped;
        EXPECT_EQ(pFilter->GetState(0, &mine), S_OK);
        EXPECT_EQ(mine, want);
    }

    std::vector<BYTE> pcm;
    ComPtr<IBaseFilter> filter;
    CNullInPlace* pFilter = nullptr;
    SampleRecorder recorder;
    TestGraph graph;
    ComPtr<IMediaControl> pControl;
};

struct Track {
    const char* what;
    const wchar_t* name;
    WORD nChannels;
    DWORD nRate;
    WORD nBits;
    DWORD cFrames;
    Topology topology;
};

void PrintTo(const Track& t, std::ostream* os) { *os << t.what; }

class GraphPlayback : public GraphTest, public ::testing::WithParamInterface<Track> {};

// Every byte arrives downstream unchanged, in the buffers it came in, one Transform per sample.
TEST_P(GraphPlayback, PlaysToCompletionInPlace)
{
    const Track& t = GetParam();
    ASSERT_NO_FATAL_FAILURE(Make(t.name, t.nChannels, t.nRate, t.nBits, t.cFrames, t.topology));
    // Duration through the graph, the renderer and our output pin's pass-through to the parser.
    ComPtr<IMediaSeeking> pSeeking;
    ASSERT_HRESULT_SUCCEEDED(graph.graph->QueryInterface(IID_IMediaSeeking, pSeeking.ReleaseAndGetVoidAddressOf()));
    LONGLONG duration = 0;
    ASSERT_EQ(pSeeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, static_cast<LONGLONG>(t.cFrames) * 10000000 / t.nRate);

    ASSERT_NO_FATAL_FAILURE(RunToCompletion());

    const std::vector<BYTE> got = recorder.Concatenated();
    EXPECT_TRUE(got == pcm) << "got " << got.size() << " of " << pcm.size();
    // Buffers of one second: more than one sample for each of these tracks.
    EXPECT_GT(pFilter->m_cTransform, 1);
    EXPECT_EQ(static_cast<size_t>(pFilter->m_cTransform), recorder.pointers.size());
    EXPECT_EQ(pFilter->m_Buffers, recorder.pointers) << "samples were copied on the way";
    if (t.topology == Topology::GrabberThenFilter) {
        EXPECT_EQ(pFilter->InputAllocator(), nullptr) << "the case of a peer that notifies no allocator";
    }
    EXPECT_EQ(pFilter->m_cStart, 1);
    EXPECT_EQ(pFilter->m_cStop, 1);
}

// After the grabber the filter is never told of an allocator: samples still go on in place.
INSTANTIATE_TEST_SUITE_P(
    Wav, GraphPlayback,
    ::testing::Values(Track{"8-bit mono", L"orlo-dshow-8m.wav", 1, 11025, 8, 27000, Topology::FilterThenGrabber},
                      Track{"16-bit stereo", L"orlo-dshow-16s.wav", 2, 44100, 16, 100000, Topology::FilterThenGrabber},
                      Track{"16-bit stereo after the grabber", L"orlo-dshow-16a.wav", 2, 22050, 16, 50000,
                            Topology::GrabberThenFilter}));

// Pausing a running graph or running a paused one keeps the streaming run; only leaving the
// stopped state starts one.
TEST_F(GraphTest, OneStreamingRunPerStart)
{
    ASSERT_NO_FATAL_FAILURE(Make(L"orlo-dshow-runs.wav", 1, 8000, 16, 40000, Topology::FilterThenGrabber));
    ASSERT_HRESULT_SUCCEEDED(pControl->Pause());
    Expect(State_Paused);
    ASSERT_HRESULT_SUCCEEDED(pControl->Run());
    Expect(State_Running);
    ASSERT_HRESULT_SUCCEEDED(pControl->Pause());
    Expect(State_Paused);
    ASSERT_HRESULT_SUCCEEDED(pControl->Run());
    Expect(State_Running);
    EXPECT_EQ(pFilter->m_cStart, 1);
    EXPECT_EQ(pFilter->m_cStop, 0);

    ASSERT_EQ(pControl->Stop(), S_OK);
    Expect(State_Stopped);
    EXPECT_EQ(pFilter->m_cStop, 1);
    ASSERT_HRESULT_SUCCEEDED(pControl->Pause());
    Expect(State_Paused);
    EXPECT_EQ(pFilter->m_cStart, 2);
    ASSERT_EQ(pControl->Stop(), S_OK);
    EXPECT_EQ(pFilter->m_cStop, 2);
}

// Wine's Reconnect disconnects and connects again on this thread, with our output connected.
TEST_F(GraphTest, ReconnectedInputStillPlaysInPlace)
{
    ASSERT_NO_FATAL_FAILURE(Make(L"orlo-dshow-re.wav", 1, 16000, 16, 40000, Topology::FilterThenGrabber));
    ASSERT_EQ(graph.graph->Reconnect(pFilter->Input()), S_OK);
    IPin* pPeer = nullptr;
    ASSERT_EQ(pFilter->Input()->ConnectedTo(&pPeer), S_OK);
    pPeer->Release();
    ASSERT_NO_FATAL_FAILURE(RunToCompletion());
    EXPECT_TRUE(recorder.Concatenated() == pcm);
    EXPECT_EQ(pFilter->m_Buffers, recorder.pointers);
}

TEST_F(GraphTest, NoStreamingWithOutputUnconnected)
{
    ASSERT_NO_FATAL_FAILURE(Make(L"orlo-dshow-open.wav", 2, 22050, 16, 30000, Topology::FilterOnly));
    ASSERT_HRESULT_SUCCEEDED(pControl->Pause());
    Expect(State_Paused);
    ASSERT_HRESULT_SUCCEEDED(pControl->Run());
    Expect(State_Running);
    ASSERT_EQ(pControl->Stop(), S_OK);
    Expect(State_Stopped);
    EXPECT_EQ(pFilter->m_cStart, 0);
    EXPECT_EQ(pFilter->m_cStop, 0);
    EXPECT_EQ(pFilter->m_cTransform, 0);
}

}  // namespace
