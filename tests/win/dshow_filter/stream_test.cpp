// Streaming through the in-place filter between fake neighbours: in place or copied, stream
// events, refusals, and stop waking a Receive that waits for a buffer.
#include "chain.h"

#include <process.h>

namespace {

std::vector<BYTE> Bytes(BYTE first, size_t n)
{
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<BYTE>(first + i * 7);
    return v;
}

class StreamTest : public ChainTest {
protected:
    // Connects source -> filter -> sink and pauses.
    void Start(BOOL bReadOnly)
    {
        source->m_bReadOnly = bReadOnly;
        ASSERT_EQ(ConnectInput(), S_OK);
        ASSERT_EQ(ConnectOutput(), S_OK);
        // Upstream commits its allocator when it starts; the filter commits its output's.
        ASSERT_EQ(source->m_pAlloc->Commit(), S_OK);
        ASSERT_EQ(filter->Pause(), S_OK);
        ASSERT_EQ(pFilter->m_cStart, 1);
    }
};

TEST_F(StreamTest, WritableUpstreamBuffersGoOnInPlace)
{
    ASSERT_NO_FATAL_FAILURE(Start(FALSE));
    for (int i = 0; i < 3; i++) {
        const std::vector<BYTE> data = Bytes(static_cast<BYTE>(i * 40), 1000 + i);
        BYTE* pb = nullptr;
        ASSERT_EQ(source->Push(data, &pb), S_OK);
        ASSERT_EQ(sink->m_Received.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(pFilter->m_Buffers[i], pb) << "Transform sees the upstream buffer";
        EXPECT_EQ(sink->m_Received[i].pBuffer, pb) << "downstream gets the same buffer";
        EXPECT_EQ(sink->m_Received[i].data, data);
    }
    EXPECT_EQ(pFilter->m_cTransform, 3);
}

TEST_F(StreamTest, ReadOnlyUpstreamBuffersAreCopiedUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(Start(TRUE));
    const std::vector<BYTE> data = Bytes(3, 4000);
    IMediaSample* pSample = nullptr;
    ASSERT_EQ(source->MakeSample(data, &pSample, 5000, 9000, false, true), S_OK);
    BYTE* pb = nullptr;
    pSample->GetPointer(&pb);
    ASSERT_EQ(pFilter->MemInput()->Receive(pSample), S_OK);
    pSample->Release();

    ASSERT_EQ(sink->m_Received.size(), 1u);
    const FakeSink::Received& r = sink->m_Received[0];
    EXPECT_NE(r.pBuffer, pb);
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(pFilter->m_Buffers.at(0), r.pBuffer) << "Transform works on the copy, not the read-only buffer";
    EXPECT_EQ(r.hrTime, S_OK);
    EXPECT_EQ(r.tStart, 5000);
    EXPECT_EQ(r.tStop, 9000);
    EXPECT_FALSE(r.bSyncPoint);
    EXPECT_TRUE(r.bDiscontinuity);
}

// The output connected first with buffers sized for nothing; a read-only upstream allocator then
// brings large ones, and the copies need output buffers as large.
TEST_F(StreamTest, CopiesFitAfterTheOutputConnectedFirst)
{
    ASSERT_EQ(ConnectOutput(&source->m_mt), S_OK);
    source->m_bReadOnly = TRUE;
    source->m_bUseOffered = false;
    source->m_Props = {2, 6000, 1, 0};
    ASSERT_EQ(ConnectInput(), S_OK);
    ASSERT_EQ(source->m_pAlloc->Commit(), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
    const std::vector<BYTE> data = Bytes(8, 6000);
    BYTE* pb = nullptr;
    ASSERT_EQ(source->Push(data, &pb), S_OK);
    ASSERT_EQ(sink->m_Received.size(), 1u);
    EXPECT_NE(sink->m_Received[0].pBuffer, pb);
    EXPECT_EQ(sink->m_Received[0].data, data);
}

class NonModifyingStreamTest : public StreamTest {
protected:
    NonModifyingStreamTest() { bModifiesData = false; }
};

// A filter that never writes may pass read-only buffers straight on.
TEST_F(NonModifyingStreamTest, ReadOnlyBuffersGoOnInPlace)
{
    ASSERT_NO_FATAL_FAILURE(Start(TRUE));
    EXPECT_EQ(sink->m_pNotified, source->m_pAlloc);
    EXPECT_EQ(sink->m_bNotifiedReadOnly, TRUE);
    BYTE* pb = nullptr;
    ASSERT_EQ(source->Push(Bytes(1, 64), &pb), S_OK);
    ASSERT_EQ(sink->m_Received.size(), 1u);
    EXPECT_EQ(sink->m_Received[0].pBuffer, pb);
}

TEST_F(StreamTest, StreamEventsPassDownstream)
{
    ASSERT_NO_FATAL_FAILURE(Start(FALSE));
    IPin* in = pFilter->Input();
    ASSERT_EQ(in->NewSegment(1234, 98765, 1.5), S_OK);
    EXPECT_EQ(sink->m_cNewSegment, 1);
    EXPECT_EQ(sink->m_tSegStart, 1234);
    EXPECT_EQ(sink->m_tSegStop, 98765);
    EXPECT_EQ(sink->m_dSegRate, 1.5);

    ASSERT_EQ(in->BeginFlush(), S_OK);
    EXPECT_EQ(sink->m_cBeginFlush, 1);
    EXPECT_EQ(source->Push(Bytes(0, 10)), S_FALSE);
    EXPECT_EQ(in->EndOfStream(), S_FALSE);
    EXPECT_EQ(pFilter->m_cTransform, 0) << "nothing is transformed during a flush";
    EXPECT_EQ(sink->m_cEndOfStream, 0);
    ASSERT_EQ(in->EndFlush(), S_OK);
    EXPECT_EQ(sink->m_cEndFlush, 1);

    ASSERT_EQ(source->Push(Bytes(0, 10)), S_OK);
    EXPECT_EQ(pFilter->m_cTransform, 1);
    ASSERT_EQ(in->EndOfStream(), S_OK);
    EXPECT_EQ(sink->m_cEndOfStream, 1);
    EXPECT_EQ(sink->m_Received.size(), 1u);

    // Output pins take no stream events.
    IPin* out = pFilter->Output();
    EXPECT_EQ(out->BeginFlush(), E_UNEXPECTED);
    EXPECT_EQ(out->EndFlush(), E_UNEXPECTED);
    EXPECT_EQ(out->EndOfStream(), E_UNEXPECTED);
    EXPECT_EQ(sink->m_cBeginFlush, 1);
    EXPECT_EQ(sink->m_cEndOfStream, 1);
}

// A stop ends a flush that upstream never ended: the next run takes samples and passes its end
// of stream on, instead of refusing everything (and leaving the graph waiting for completion).
TEST_F(StreamTest, StopEndsAFlushLeftOpen)
{
    ASSERT_NO_FATAL_FAILURE(Start(FALSE));
    IPin* in = pFilter->Input();
    ASSERT_EQ(in->BeginFlush(), S_OK);
    ASSERT_EQ(filter->Stop(), S_OK);
    sink->m_bFlushing = false;  // the downstream filter's own stop ends its flush
    ASSERT_EQ(source->m_pAlloc->Commit(), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
    EXPECT_EQ(source->Push(Bytes(5, 10)), S_OK);
    EXPECT_EQ(in->EndOfStream(), S_OK);
    EXPECT_EQ(pFilter->m_cTransform, 1);
    EXPECT_EQ(sink->m_Received.size(), 1u);
    EXPECT_EQ(sink->m_cEndOfStream, 1);
}

TEST_F(StreamTest, ReceiveRefusedWhenStoppedOrWithNowhereToGo)
{
    // Input only: the filter pauses but has nowhere to deliver.
    ASSERT_EQ(ConnectInput(), S_OK);
    ASSERT_EQ(source->m_pAlloc->Commit(), S_OK);
    IMediaSample* pSample = nullptr;
    ASSERT_EQ(source->MakeSample(Bytes(0, 16), &pSample), S_OK);
    EXPECT_EQ(pFilter->MemInput()->Receive(pSample), VFW_E_WRONG_STATE);
    EXPECT_EQ(pFilter->Input()->EndOfStream(), VFW_E_WRONG_STATE);
    ASSERT_EQ(filter->Pause(), S_OK);
    EXPECT_EQ(pFilter->MemInput()->Receive(pSample), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(pFilter->MemInput()->ReceiveCanBlock(), S_FALSE);
    ASSERT_EQ(filter->Stop(), S_OK);

    ASSERT_EQ(ConnectOutput(), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
    ASSERT_EQ(pFilter->MemInput()->Receive(pSample), S_OK);
    ASSERT_EQ(filter->Stop(), S_OK);
    EXPECT_EQ(pFilter->MemInput()->Receive(pSample), VFW_E_WRONG_STATE);
    pSample->Release();
    EXPECT_EQ(pFilter->m_cTransform, 1);
    EXPECT_EQ(pFilter->m_cStart, 1);
    EXPECT_EQ(pFilter->m_cStop, 1);
}

TEST_F(StreamTest, ReceiveCanBlockAndReceiveMultiple)
{
    ASSERT_NO_FATAL_FAILURE(Start(FALSE));
    for (HRESULT hr : {S_OK, S_FALSE}) {
        sink->m_hrCanBlock = hr;
        EXPECT_EQ(pFilter->MemInput()->ReceiveCanBlock(), hr);
    }
    IMediaSample* samples[3] = {};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(source->MakeSample(Bytes(static_cast<BYTE>(i), 8), &samples[i]), S_OK);
    long n = -1;
    EXPECT_EQ(pFilter->MemInput()->ReceiveMultiple(samples, 3, &n), S_OK);
    EXPECT_EQ(n, 3);
    for (IMediaSample* p : samples)
        p->Release();
    ASSERT_EQ(sink->m_Received.size(), 3u);
    EXPECT_EQ(sink->m_Received[2].data, Bytes(2, 8));
}

TEST_F(StreamTest, OtherStreamsBypassTransform)
{
    ASSERT_NO_FATAL_FAILURE(Start(FALSE));
    IMediaSample* pSample = nullptr;
    ASSERT_EQ(source->MakeSample(Bytes(9, 32), &pSample), S_OK);
    ComPtr<IMediaSample2> pSample2;
    ASSERT_EQ(pSample->QueryInterface(IID_IMediaSample2, pSample2.ReleaseAndGetVoidAddressOf()), S_OK);
    AM_SAMPLE2_PROPERTIES props = {};
    ASSERT_EQ(pSample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    props.dwStreamId = AM_STREAM_CONTROL;
    ASSERT_EQ(pSample2->SetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    ASSERT_EQ(pFilter->MemInput()->Receive(pSample), S_OK);
    pSample->Release();
    EXPECT_EQ(pFilter->m_cTransform, 0);
    ASSERT_EQ(sink->m_Received.size(), 1u);
    EXPECT_EQ(sink->m_Received[0].data, Bytes(9, 32));
}

// A format change carried on a sample must be one the pins accept; it is never fatal.
TEST_F(StreamTest, TypeOnASampleIsChecked)
{
    ASSERT_NO_FATAL_FAILURE(Start(FALSE));
    struct Case {
        CMediaType mt;
        HRESULT hr;
    };
    CMediaType video(&MEDIATYPE_Video);
    for (const Case& c : {Case{PcmType(1, 8000, 8), S_OK}, Case{video, VFW_E_INVALIDMEDIATYPE}}) {
        IMediaSample* pSample = nullptr;
        ASSERT_EQ(source->MakeSample(Bytes(1, 20), &pSample), S_OK);
        ASSERT_EQ(pSample->SetMediaType(const_cast<CMediaType*>(&c.mt)), S_OK);
        EXPECT_EQ(pFilter->MemInput()->Receive(pSample), c.hr);
        pSample->Release();
    }
    EXPECT_EQ(pFilter->m_cTransform, 1);
    EXPECT_EQ(sink->m_Received.size(), 1u);
}

// Nothing can ever arrive on an unconnected input: downstream is told the stream has ended.
TEST_F(StreamTest, PauseWithInputUnconnectedEndsTheStreamDownstream)
{
    ASSERT_EQ(ConnectOutput(&source->m_mt), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
    EXPECT_EQ(sink->m_cEndOfStream, 1);
    ASSERT_EQ(filter->Run(0), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
    EXPECT_EQ(sink->m_cEndOfStream, 1) << "once per run";
    ASSERT_EQ(filter->Stop(), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
    EXPECT_EQ(sink->m_cEndOfStream, 2);
    EXPECT_EQ(pFilter->m_cStart, 0);
}

struct PushJob {
    FakeSource* source;
    std::vector<BYTE> data;
    HRESULT hr;
};

unsigned __stdcall PushThread(void* p)
{
    auto* job = static_cast<PushJob*>(p);
    job->hr = job->source->Push(job->data);
    return 0;
}

// Copying needs an output buffer; with the only one held downstream, Receive waits until the
// stop decommits the allocator.
TEST_F(StreamTest, StopWakesAReceiveWaitingForABuffer)
{
    source->m_Props.cBuffers = 1;
    sink->m_bHold = true;
    ASSERT_NO_FATAL_FAILURE(Start(TRUE));
    ASSERT_EQ(source->Push(Bytes(1, 100)), S_OK);
    ASSERT_EQ(sink->m_Held.size(), 1u);

    PushJob job = {source, Bytes(2, 100), E_PENDING};
    HANDLE hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, PushThread, &job, 0, nullptr));
    ASSERT_NE(hThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(hThread, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "Receive did not wait";
    EXPECT_EQ(filter->Stop(), S_OK);
    // A hang guard, not a speed target: the stop must end the wait at all.
    const DWORD wait = WaitForSingleObject(hThread, 20000);
    EXPECT_EQ(wait, static_cast<DWORD>(WAIT_OBJECT_0)) << "stop left Receive waiting";
    if (wait != WAIT_OBJECT_0) {
        sink->ReleaseHeld();
        WaitForSingleObject(hThread, INFINITE);
    }
    CloseHandle(hThread);
    EXPECT_TRUE(FAILED(job.hr));
    EXPECT_EQ(sink->m_Received.size(), 1u);
    EXPECT_EQ(pFilter->m_cStop, 1);
}

}  // namespace

namespace {

unsigned __stdcall StopThread(void* p)
{
    static_cast<IBaseFilter*>(p)->Stop();
    return 0;
}

// A downstream filter may call back into us from inside Receive while another thread stops the
// filter (holding the filter lock, waiting for Receive): none of those calls may wait for the
// filter lock.
TEST_F(StreamTest, CallsBackFromInsideReceiveDuringStop)
{
    ASSERT_NO_FATAL_FAILURE(Start(FALSE));
    HANDLE hEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    IBaseFilter* pBase = filter.Get();
    IPin* pOut = pFilter->Output();
    int cCallbacks = 0;
    sink->m_OnReceive = [&] {
        SetEvent(hEntered);
        // Give the stop time to take the filter lock and wait for us.
        Sleep(300);
        FILTER_STATE state;
        pBase->GetState(0, &state);
        IReferenceClock* pClock = nullptr;
        if (SUCCEEDED(pBase->GetSyncSource(&pClock)) && pClock)
            pClock->Release();
        FILTER_INFO info = {};
        if (SUCCEEDED(pBase->QueryFilterInfo(&info)) && info.pGraph)
            info.pGraph->Release();
        PIN_INFO pin = {};
        if (SUCCEEDED(pOut->QueryPinInfo(&pin)))
            pin.pFilter->Release();
        IPin* pPeer = nullptr;
        if (SUCCEEDED(pOut->ConnectedTo(&pPeer)))
            pPeer->Release();
        AM_MEDIA_TYPE mt;
        if (SUCCEEDED(pOut->ConnectionMediaType(&mt)))
            FreeMediaType(mt);
        pOut->QueryAccept(&source->m_mt);
        IMediaSeeking* pSeeking = nullptr;
        if (SUCCEEDED(pOut->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking)))) {
            LONGLONG duration;
            pSeeking->GetDuration(&duration);
            pSeeking->Release();
        }
        IQualityControl* pQuality = nullptr;
        if (SUCCEEDED(pOut->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&pQuality)))) {
            pQuality->Notify(pBase, Quality{Famine, 900, 0, 0});
            pQuality->Release();
        }
        cCallbacks++;
    };
    PushJob job = {source, Bytes(4, 50), E_PENDING};
    HANDLE hPush = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, PushThread, &job, 0, nullptr));
    ASSERT_NE(hPush, nullptr);
    ASSERT_EQ(WaitForSingleObject(hEntered, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    HANDLE hStop = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, StopThread, pBase, 0, nullptr));
    ASSERT_NE(hStop, nullptr);
    HANDLE both[] = {hPush, hStop};
    // A hang guard: a deadlock cannot be undone, so it ends the program with the failure.
    if (WaitForMultipleObjects(2, both, TRUE, 20000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "Receive and Stop deadlocked";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(hPush);
    CloseHandle(hStop);
    CloseHandle(hEntered);
    sink->m_OnReceive = nullptr;
    EXPECT_EQ(job.hr, S_OK);
    EXPECT_EQ(cCallbacks, 1);
    EXPECT_EQ(pFilter->m_cStop, 1);
}

}  // namespace
