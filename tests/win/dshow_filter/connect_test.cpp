// Connection rules of the in-place pins, allocator sharing, and the output pin's seeking.
#include "chain.h"

#include <cstring>

namespace {

// These tests connect the filter's two pins to a fake source and a fake sink, and check which
// types pass, whose allocator is used and what is sent upstream. What one pin accepts or offers
// depends on the peer of the other, so the order of connecting matters and several tests vary it.
// An explicit type is passed when the output is connected first, because there is no upstream type
// to take over yet. The reconnect tests replace the input connection while the output is
// connecting or already connected. The fakes record what they were told, and the checks read those
// members.
class ConnectTest : public ChainTest {};

CMediaType BadType(int which)
{
    CMediaType mt = PcmType(2, 48000, 16);
    // Points into mt's own format block, so the edits below change the type in place. Fields not
    // named there keep their values for 16-bit stereo.
    auto* pwfx = reinterpret_cast<WAVEFORMATEX*>(mt.Format());
    switch (which) {
    case 0:
        pwfx->wBitsPerSample = 24;
        break;
    case 1:
        pwfx->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        pwfx->wBitsPerSample = 32;
        break;
    default:
        mt.SetType(&MEDIATYPE_Video);
        break;
    }
    return mt;
}

TEST_F(ConnectTest, RefusedTypeFailsTheConnectionOnEitherPin)
{
    for (int which = 0; which < 3; which++) {
        const CMediaType bad = BadType(which);
        // Asking about a refused type gives S_FALSE, which SUCCEEDED() would let through; the
        // attempt to connect with it gives a real error.
        EXPECT_EQ(pFilter->Input()->QueryAccept(&bad), S_FALSE) << which;
        EXPECT_EQ(pFilter->Output()->QueryAccept(&bad), S_FALSE) << which;
        EXPECT_EQ(pFilter->Input()->ReceiveConnection(source, &bad), VFW_E_TYPE_NOT_ACCEPTED) << which;
        EXPECT_EQ(ConnectOutput(&bad), VFW_E_TYPE_NOT_ACCEPTED) << which;
        // Offered only by the peer: nothing fits.
        sink->m_Accept = CMediaType();
        // The sink now offers only the bad type, and the filter has to turn it down itself.
        sink->m_Preferred = {bad};
        EXPECT_FALSE(SUCCEEDED(ConnectOutput(nullptr))) << which;
        // A refused attempt must leave neither side with a peer, or the next turn of the loop
        // would find the pins connected.
        EXPECT_EQ(sink->m_pPeer, nullptr) << which;
        IPin* peer = nullptr;
        EXPECT_EQ(pFilter->Input()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
        EXPECT_EQ(pFilter->Output()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    }
    // The counterpart: without an accepted type, a filter that refused everything would pass the
    // loop.
    const CMediaType good = PcmType(1, 8000, 8);
    EXPECT_EQ(pFilter->Input()->QueryAccept(&good), S_OK);
    EXPECT_EQ(pFilter->Output()->QueryAccept(&good), S_OK);
}

TEST_F(ConnectTest, ConnectionRules)
{
    IPin* in = pFilter->Input();
    IPin* out = pFilter->Output();

    // Unconnected.
    AM_MEDIA_TYPE mt;
    // Filled with a pattern, so the empty fields checked next must have been cleared by the
    // failing call.
    std::memset(&mt, 0xA5, sizeof(mt));
    EXPECT_EQ(in->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
    EXPECT_TRUE(mt.majortype == GUID_NULL && mt.pbFormat == nullptr && mt.cbFormat == 0 && mt.pUnk == nullptr);
    IPin* peer = reinterpret_cast<IPin*>(0x1);
    EXPECT_EQ(out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(peer, nullptr);
    IEnumMediaTypes* pEnum = reinterpret_cast<IEnumMediaTypes*>(0x1);
    EXPECT_EQ(in->EnumMediaTypes(&pEnum), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(pEnum, nullptr);
    EXPECT_EQ(out->EnumMediaTypes(&pEnum), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(in->Disconnect(), S_FALSE);

    // A pin of the same direction is refused.
    EXPECT_EQ(in->ReceiveConnection(sink, &source->m_mt), VFW_E_INVALID_DIRECTION);

    ASSERT_EQ(ConnectInput(), S_OK);
    EXPECT_EQ(in->ReceiveConnection(source, &source->m_mt), VFW_E_ALREADY_CONNECTED);
    ASSERT_EQ(in->ConnectionMediaType(&mt), S_OK);
    EXPECT_TRUE(CMediaType(mt) == source->m_mt);
    // mt is a local struct, so only what it points to is freed. The types from the enumerator
    // further down are allocated as a whole and need DeleteMediaType.
    FreeMediaType(mt);
    // The in-place output offers the upstream peer's types; the input still has none to offer.
    ASSERT_EQ(out->EnumMediaTypes(&pEnum), S_OK);
    AM_MEDIA_TYPE* pmt = nullptr;
    ASSERT_EQ(pEnum->Next(1, &pmt, nullptr), S_OK);
    EXPECT_TRUE(CMediaType(*pmt) == source->m_mt);
    DeleteMediaType(pmt);
    pEnum->Release();
    EXPECT_EQ(in->EnumMediaTypes(&pEnum), VFW_E_NOT_CONNECTED);

    // Wildcards: a partial type matching the passed-through one connects, another does not.
    CMediaType video(&MEDIATYPE_Video);
    // The major type differs from the audio type coming through, so the partial type cannot match.
    EXPECT_FALSE(SUCCEEDED(ConnectOutput(&video)));
    CMediaType audio(&MEDIATYPE_Audio);
    ASSERT_EQ(ConnectOutput(&audio), S_OK);
    // The request named only the major type; the sink must still receive the source's complete
    // type.
    EXPECT_TRUE(sink->m_mt == source->m_mt);
    EXPECT_EQ(ConnectOutput(nullptr), VFW_E_ALREADY_CONNECTED);
    // Set after the connection was made, so finding it below shows that the input asks the sink at
    // the time of enumeration.
    sink->m_Preferred = {PcmType(2, 44100, 16)};
    ASSERT_EQ(in->EnumMediaTypes(&pEnum), S_OK);
    ASSERT_EQ(pEnum->Next(1, &pmt, nullptr), S_OK);
    EXPECT_TRUE(CMediaType(*pmt) == sink->m_Preferred[0]);
    DeleteMediaType(pmt);
    pEnum->Release();

    // Not while paused.
    ASSERT_EQ(filter->Pause(), S_OK);
    EXPECT_EQ(in->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_EQ(out->Disconnect(), VFW_E_NOT_STOPPED);
    ASSERT_EQ(filter->Stop(), S_OK);
    ASSERT_EQ(out->Disconnect(), S_OK);
    EXPECT_EQ(out->Disconnect(), S_FALSE);
    // Disconnecting the output clears only our side, so the sink has to be told separately before
    // it can be connected again.
    sink->Disconnect();
    ASSERT_EQ(filter->Pause(), S_OK);
    EXPECT_EQ(ConnectOutput(nullptr), VFW_E_NOT_STOPPED);
    ASSERT_EQ(filter->Stop(), S_OK);
    EXPECT_EQ(ConnectOutput(nullptr), S_OK);
}

// QueryAccept passes only with S_OK: a peer's S_FALSE refuses the type on our other pin.
TEST_F(ConnectTest, PeerTypesOnlyWithItsSOk)
{
    // The output is connected first, so the sink's answer decides what the still unconnected input
    // may accept.
    sink->m_Accept = PcmType(2, 44100, 16);
    ASSERT_EQ(ConnectOutput(&sink->m_Accept), S_OK);
    const CMediaType other = PcmType(1, 8000, 16);
    EXPECT_EQ(pFilter->Input()->QueryAccept(&other), S_FALSE);
    EXPECT_EQ(pFilter->Input()->ReceiveConnection(source, &other), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(pFilter->Input()->QueryAccept(&sink->m_Accept), S_OK);
}

TEST_F(ConnectTest, AllocatorArguments)
{
    EXPECT_EQ(pFilter->MemInput()->NotifyAllocator(nullptr, FALSE), E_POINTER);
    EXPECT_EQ(pFilter->MemInput()->GetAllocator(nullptr), E_POINTER);
    IMemAllocator* pAlloc = reinterpret_cast<IMemAllocator*>(0x1);
    EXPECT_EQ(pFilter->MemInput()->GetAllocator(&pAlloc), VFW_E_NO_ALLOCATOR);
    EXPECT_EQ(pAlloc, nullptr);
    ALLOCATOR_PROPERTIES props = {};
    // With no downstream peer there is nobody to ask, hence E_NOTIMPL. The same call succeeds
    // below once the sink is connected.
    EXPECT_EQ(pFilter->MemInput()->GetAllocatorRequirements(&props), E_NOTIMPL);

    // Downstream requirements reach upstream through us.
    sink->m_bRequirements = true;
    // In order: 3 buffers, 999 bytes each, alignment 1, no prefix.
    sink->m_Requirements = {3, 999, 1, 0};
    ASSERT_EQ(ConnectOutput(&source->m_mt), S_OK);
    ASSERT_EQ(pFilter->MemInput()->GetAllocatorRequirements(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 3);
    EXPECT_EQ(props.cbBuffer, 999);
}

struct AllocCase {
    const char* what;
    bool bOutputFirst;
    BOOL bReadOnly;
    FakeSink::Alloc mode;
    bool bShared;  // one allocator from source to sink
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of AllocCase.
void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.what; }

// ConnectTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class AllocatorSharing : public ConnectTest, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(AllocatorSharing, OneAllocatorWhereItMayBeShared)
{
    const AllocCase& c = GetParam();
    source->m_bReadOnly = c.bReadOnly;
    sink->m_AllocMode = c.mode;
    if (c.bOutputFirst) {
        ASSERT_EQ(ConnectOutput(&source->m_mt), S_OK);
        ASSERT_EQ(ConnectInput(), S_OK);
    } else {
        ASSERT_EQ(ConnectInput(), S_OK);
        ASSERT_EQ(ConnectOutput(nullptr), S_OK);
    }
    ASSERT_NE(source->m_pAlloc, nullptr);
    ASSERT_NE(pFilter->OutputAllocator(), nullptr);
    EXPECT_EQ(pFilter->InputAllocator(), source->m_pAlloc);
    EXPECT_EQ(sink->m_pNotified, pFilter->OutputAllocator()) << "downstream knows the allocator we use";
    // Checked in both directions: where sharing is not allowed, the two allocators must really
    // differ.
    EXPECT_EQ(pFilter->OutputAllocator() == source->m_pAlloc, c.bShared) << c.what;
    if (c.bShared) {
        EXPECT_EQ(sink->m_bNotifiedReadOnly, FALSE);
    }
}

// The fixture creates the filter as one that modifies data. Buffers that upstream marks read-only
// therefore cannot be passed on, and both read-only cases expect a second allocator, whichever pin
// connects first.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatorSharing,
    ::testing::Values(AllocCase{"input first, writable", false, FALSE, FakeSink::Alloc::None, true},
                      AllocCase{"input first, read-only", false, TRUE, FakeSink::Alloc::None, false},
                      AllocCase{"input first, sink insists on its own", false, FALSE, FakeSink::Alloc::InsistOwn,
                                false},
                      AllocCase{"output first, writable", true, FALSE, FakeSink::Alloc::Own, true},
                      AllocCase{"output first, read-only", true, TRUE, FakeSink::Alloc::Own, false},
                      AllocCase{"output first, no downstream allocator", true, FALSE, FakeSink::Alloc::None, true}));

// Wine's Reconnect runs on the calling thread: the input is disconnected and connected again
// from inside the output's SetMediaType, before the output's own connection has finished.
TEST_F(ConnectTest, SynchronousReconnectFromInsideSetMediaType)
{
    FakeGraph* graph = new FakeGraph();
    ASSERT_EQ(filter->JoinFilterGraph(graph, L"Null in-place"), S_OK);
    pFilter->m_bReconnectInput = true;
    const CMediaType a = PcmType(1, 8000, 16);
    const CMediaType b = PcmType(2, 8000, 16);
    // The source prefers mono but can also do stereo, and the sink takes stereo only. The input
    // therefore connects with a first, and connecting the output with b forces one reconnect,
    // after which all three parties must hold b.
    source->m_mt = a;
    source->m_Also = {b};
    sink->m_Accept = b;
    sink->m_Preferred = {b};

    ASSERT_EQ(ConnectInput(), S_OK);
    EXPECT_TRUE(pFilter->InputType() == a);
    ASSERT_EQ(ConnectOutput(nullptr), S_OK);
    EXPECT_EQ(graph->m_cReconnect, 1);
    EXPECT_EQ(graph->m_hrReconnect, S_OK);
    EXPECT_TRUE(source->m_Current == b);
    EXPECT_TRUE(pFilter->InputType() == b);
    EXPECT_TRUE(sink->m_mt == b);
    EXPECT_EQ(sink->m_pNotified, source->m_pAlloc) << "the reconnected upstream allocator is shared";

    // An allocator hands out buffers only while committed, so this comes before the push.
    ASSERT_EQ(source->m_pAlloc->Commit(), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
    BYTE* pb = nullptr;
    ASSERT_EQ(source->Push(std::vector<BYTE>(64, 0x5A), &pb), S_OK);
    ASSERT_EQ(sink->m_Received.size(), 1u);
    // The same address on both sides shows that the sample went through in place, without a copy.
    EXPECT_EQ(sink->m_Received[0].pBuffer, pb);

    ASSERT_EQ(filter->Stop(), S_OK);
    ASSERT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
    // The filter kept no reference on the graph, so the test's own is the last one.
    EXPECT_EQ(graph->Refs(), 1);
    graph->Release();
}

// Upstream connected again with an allocator of its own: it goes on to downstream as well.
TEST_F(ConnectTest, ReconnectedUpstreamAllocatorIsSharedAgain)
{
    ASSERT_EQ(ConnectInput(), S_OK);
    ASSERT_EQ(ConnectOutput(), S_OK);
    // Holding the old allocator keeps its address from being reused, which would make the
    // comparison below meaningless.
    ComPtr<IMemAllocator> first(source->m_pAlloc);
    // From now on the source brings its own allocator instead of taking the offered one.
    source->m_bUseOffered = false;
    FakeGraph* graph = new FakeGraph();
    ASSERT_EQ(graph->Reconnect(pFilter->Input()), S_OK);
    graph->Release();
    ASSERT_NE(source->m_pAlloc, first.Get());
    EXPECT_EQ(pFilter->OutputAllocator(), source->m_pAlloc);
    EXPECT_EQ(sink->m_pNotified, source->m_pAlloc);
    // One notification from the first connection and one from the reconnect, although the output
    // itself stayed connected.
    EXPECT_EQ(sink->m_cNotify, 2);
}

TEST_F(ConnectTest, OutputSeekingAndQualityGoUpstream)
{
    ComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(pFilter->Output()->QueryInterface(IID_IMediaSeeking, seeking.ReleaseAndGetVoidAddressOf()), S_OK);
    ComPtr<IMediaPosition> position;
    ASSERT_EQ(pFilter->Output()->QueryInterface(IID_IMediaPosition, position.ReleaseAndGetVoidAddressOf()), S_OK);
    LONGLONG duration = 0;
    // The interface can be had before there is an upstream peer. The same pointer works once the
    // input is connected, so the peer is looked up per call.
    EXPECT_EQ(seeking->GetDuration(&duration), VFW_E_NOT_CONNECTED);

    ASSERT_EQ(ConnectInput(), S_OK);
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, FakeSource::DURATION);
    LONGLONG current = 1000, stop = 2000;
    ASSERT_EQ(seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_NoPositioning), S_OK);
    EXPECT_EQ(source->m_cSetPositions, 1);
    EXPECT_EQ(source->m_llCurrent, 1000);
    // The stop value and its flags arrive unchanged even though the flags ask for no positioning;
    // the output does not interpret them.
    EXPECT_EQ(source->m_llStop, 2000);
    EXPECT_EQ(source->m_dwCurrentFlags, static_cast<DWORD>(AM_SEEKING_AbsolutePositioning));
    EXPECT_EQ(source->m_dwStopFlags, static_cast<DWORD>(AM_SEEKING_NoPositioning));
    ASSERT_EQ(seeking->SetRate(2.0), S_OK);
    double rate = 0;
    ASSERT_EQ(seeking->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 2.0);
    // The fake source has no IMediaPosition.
    REFTIME length = 0;
    EXPECT_EQ(position->get_Duration(&length), E_NOTIMPL);

    // Quality messages we do not handle go to the upstream pin.
    ComPtr<IQualityControl> quality;
    ASSERT_EQ(pFilter->Output()->QueryInterface(IID_IQualityControl, quality.ReleaseAndGetVoidAddressOf()), S_OK);
    Quality q = {Famine, 800, 0, 0};
    EXPECT_EQ(quality->Notify(pFilter->Base(), q), S_OK);
    EXPECT_EQ(source->m_cQuality, 1);
}

}  // namespace
