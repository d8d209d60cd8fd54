// Acquire while the stream is held downstream, end to end: Wine's graphs whose Null Renderer
// holds a sample, paused or running with a clock.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "EndToEndFixture.h"
#include "PushSource.h"

namespace {

// Counts the samples that reach the grabber, safely across threads.
class CountingRecorder : public SampleRecorder {
public:
    STDMETHODIMP SampleCB(double time, IMediaSample* pSample) override
    {
        const HRESULT hr = SampleRecorder::SampleCB(time, pSample);
        InterlockedIncrement(&m_cSamples);
        return hr;
    }
    LONG Count() { return InterlockedCompareExchange(&m_cSamples, 0, 0); }
    bool WaitFor(LONG n, DWORD dwTimeoutMs)
    {
        const ULONGLONG tEnd = GetTickCount64() + dwTimeoutMs;
        while (Count() < n) {
            if (GetTickCount64() > tEnd)
                return false;
            Sleep(1);
        }
        return true;
    }

private:
    volatile LONG m_cSamples = 0;
};

// Stops the graph if the test's call has not returned in time, so that a call that waits on the
// stream fails the test instead of hanging it.
class Watchdog {
public:
    Watchdog(IGraphBuilder* pGraph, DWORD dwTimeoutMs) : m_hDone(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        pGraph->QueryInterface(IID_IMediaControl, m_pControl.ReleaseAndGetVoidAddressOf());
        m_thread = std::thread([this, dwTimeoutMs] {
            if (WaitForSingleObject(m_hDone, dwTimeoutMs) == WAIT_TIMEOUT && m_pControl) {
                m_bFired = true;
                m_pControl->Stop();
            }
        });
    }
    // Returns whether it had to stop the graph.
    bool Disarm()
    {
        SetEvent(m_hDone);
        if (m_thread.joinable())
            m_thread.join();
        return m_bFired;
    }
    ~Watchdog()
    {
        Disarm();
        CloseHandle(m_hDone);
    }

private:
    HANDLE m_hDone;
    ComPtr<IMediaControl> m_pControl;
    std::thread m_thread;
    bool m_bFired = false;
};

// Acquire on a graph whose renderer holds a sample, timed, with a watchdog that stops the graph
// should Acquire wait on the stream.
struct HeldAcquire {
    LONG result = -1;
    double ms = 0;
    bool bGraphStopped = false;
};

HeldAcquire AcquireWhileHeld(IMetaDataAcquirer* pAcquirer, IGraphBuilder* pGraph)
{
    HeldAcquire a;
    LARGE_INTEGER frequency, t0, t1;
    QueryPerformanceFrequency(&frequency);
    Watchdog watchdog(pGraph, 5000);
    QueryPerformanceCounter(&t0);
    a.result = pAcquirer->Acquire();
    QueryPerformanceCounter(&t1);
    a.bGraphStopped = watchdog.Disarm();
    a.ms = 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(frequency.QuadPart);
    return a;
}

// The goal is 100 ms, the time of one Feed and a commit. An Acquire that waits on the stream
// waits for ever while paused and for the two seconds the running test holds its sample; the
// bound lies between, five times the goal, so that a loaded machine does not fail the tests.
const double kHeldAcquireBoundMs = 500.0;

void ExpectPromptCommit(const HeldAcquire& a, const char* what)
{
    EXPECT_FALSE(a.bGraphStopped) << "Acquire waited until the graph was stopped";
    EXPECT_EQ(1, a.result);
    EXPECT_LT(a.ms, kHeldAcquireBoundMs) << "Acquire waited on the stream";
    std::printf("Acquire while %s: %.1f ms\n", what, a.ms);
}

// The profile of the first cFed buffers, as a fresh engine measures them.
std::vector<BYTE> ProfileOfFirst(const std::vector<std::vector<uint8_t>>& buffers, size_t cFed, LONG seconds)
{
    const std::vector<std::vector<uint8_t>> fed(buffers.begin(), buffers.begin() + std::min(cFed, buffers.size()));
    return Bytes(ReferenceProfile(fed, 44100, 2, 16, seconds));
}

}  // namespace

// A paused graph: the Null Renderer holds the first sample. Acquire commits what was fed so far
// without waiting; the graph then runs to its end and stops as usual.
TEST_F(AcquireEndToEnd, AcquireDuringAPausedGraphDoesNotWaitForTheStream)
{
    // 4 s at 44100 Hz are 172 blocks: every whole block fed is analysed, whatever the draw.
    const PcmTrack format = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 4};
    const std::vector<uint8_t> data = MakePcm(format, Signal::Varied);
    FilterHolder filter;
    LONG seconds = 4;
    const ComPtr<IMetaDataAcquirer> acquirer = filter.AcquirerForTrack(L"e2e:paused", seconds);
    ASSERT_TRUE(acquirer);
    CountingRecorder recorder;
    TestGraph graph;
    ASSERT_HRESULT_SUCCEEDED(graph.Build(Wav(L"paused.wav", format, data), filter.Base(), &recorder, true))
        << graph.lastFailure;
    ASSERT_HRESULT_SUCCEEDED(graph.Pause());  // returns once the renderer holds a sample
    const LONG cSeen = recorder.Count();
    ASSERT_GE(cSeen, 1);

    ExpectPromptCommit(AcquireWhileHeld(acquirer.Get(), graph.graph), "paused");
    ASSERT_HRESULT_SUCCEEDED(graph.Run());
    ASSERT_HRESULT_SUCCEEDED(graph.WaitComplete());
    ASSERT_EQ(S_OK, graph.Stop());
    graph.Teardown();
    EXPECT_EQ(data, recorder.Concatenated()) << "the stream did not go on whole";
    ASSERT_GT(recorder.buffers.size(), static_cast<size_t>(cSeen));

    const StoredTrack t = ReadTrack(m_dbPath, L"e2e:paused");
    ASSERT_EQ(MDB_OK, t.profileResult);
    EXPECT_EQ(ProfileOfFirst(recorder.buffers, cSeen, seconds), t.profile)
        << "not the profile of the " << cSeen << " samples fed before Acquire";
}

// A running graph with a clock: the Null Renderer holds the second sample until its time, two
// seconds on, while our filter's delivery waits for it. Acquire does not wait for that.
TEST_F(AcquireEndToEnd, AcquireDuringARunningGraphDoesNotWaitForTheStream)
{
    const long cbSecond = 44100 * 4;
    const std::vector<uint8_t> data = MakePcm({WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 4}, Signal::Varied);
    const CMediaType mt = PcmMediaType(2, 44100, 16);
    PushSourceHolder pSource(mt, cbSecond);
    ASSERT_HRESULT_SUCCEEDED(pSource.CreateResult());
    {
        FilterHolder filter;
        LONG seconds = 4;
        const ComPtr<IMetaDataAcquirer> acquirer = filter.AcquirerForTrack(L"e2e:running", seconds);
        ASSERT_TRUE(acquirer);
        CountingRecorder recorder;
        TestGraph graph;
        ASSERT_HRESULT_SUCCEEDED(graph.BuildFrom(pSource, filter.Base(), &recorder)) << graph.lastFailure;
        ASSERT_HRESULT_SUCCEEDED(graph.graph->SetDefaultSyncSource());
        ASSERT_HRESULT_SUCCEEDED(graph.Run(false));

        // The streaming thread: the first second at once, the rest from two seconds on.
        HRESULT hrStream = E_PENDING;
        std::thread streaming([&] {
            hrStream = S_OK;
            for (long i = 0; i * cbSecond < static_cast<long>(data.size()) && hrStream == S_OK; i++) {
                const REFERENCE_TIME tStart = i == 0 ? 0 : 20000000 + (i - 1) * 100000;
                hrStream = pSource->Push(data.data() + i * cbSecond, cbSecond, tStart, tStart + 100000);
            }
            if (hrStream == S_OK)
                hrStream = pSource->EndOfStream();
        });
        const bool bHeld = recorder.WaitFor(2, 10000);
        const LONG cSeen = recorder.Count();
        HeldAcquire a;
        if (bHeld)
            a = AcquireWhileHeld(acquirer.Get(), graph.graph);
        streaming.join();
        ASSERT_TRUE(bHeld) << "the second sample never reached the renderer";
        ExpectPromptCommit(a, "running");
        ASSERT_EQ(S_OK, hrStream);
        ASSERT_HRESULT_SUCCEEDED(graph.WaitComplete());
        ASSERT_EQ(S_OK, graph.Stop());
        graph.Teardown();
        EXPECT_EQ(data, recorder.Concatenated()) << "the stream did not go on whole";

        const StoredTrack t = ReadTrack(m_dbPath, L"e2e:running");
        ASSERT_EQ(MDB_OK, t.profileResult);
        EXPECT_EQ(ProfileOfFirst(recorder.buffers, cSeen, seconds), t.profile)
            << "not the profile of the " << cSeen << " samples fed before Acquire";
    }
}
