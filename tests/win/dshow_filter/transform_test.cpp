// The copy transform the in-place one is built on, and setup through IAMovieSetup.
#include "fakes.h"
#include "support.h"

#include "Registry.h"
#include "setup.h"

#include <stdexcept>
#include <string>

namespace {

// {5C1E0E0B-6A55-4F0B-9E7C-3A4F2D1B8C02}
const CLSID CLSID_Invert = {0x5c1e0e0b, 0x6a55, 0x4f0b, {0x9e, 0x7c, 0x3a, 0x4f, 0x2d, 0x1b, 0x8c, 0x02}};
// {5C1E0E0B-6A55-4F0B-9E7C-3A4F2D1B8C03}
const CLSID CLSID_Registered = {0x5c1e0e0b, 0x6a55, 0x4f0b, {0x9e, 0x7c, 0x3a, 0x4f, 0x2d, 0x1b, 0x8c, 0x03}};

// Inverts every byte into a buffer of its own: a transform that cannot work in place.
class CInvert : public CTransformFilter {
public:
    // Takes the first reference here, so that a smart pointer can attach to the new object without
    // adding another.
    CInvert() : CTransformFilter(L"Invert", nullptr, CLSID_Invert) { NonDelegatingAddRef(); }

    HRESULT CheckInputType(const CMediaType* pmt) override
    {
        return *pmt->Type() == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Offers one output type, the input's current one, at position 0. Any later position ends the
    // enumeration and a negative one is an error.
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override
    {
        if (iPosition < 0)
            return E_INVALIDARG;
        if (iPosition > 0)
            return VFW_S_NO_MORE_ITEMS;
        return pmt->Set(m_pInput->CurrentMediaType());
    }
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override
    {
        BYTE* pbIn = nullptr;
        BYTE* pbOut = nullptr;
        RETURN_IF_FAILED(pIn->GetPointer(&pbIn));
        RETURN_IF_FAILED(pOut->GetPointer(&pbOut));
        // Just the valid bytes are inverted, and the output gets the same length so that the
        // receiver does not read a stale tail.
        const long cb = pIn->GetActualDataLength();
        for (long i = 0; i < cb; i++)
            pbOut[i] = static_cast<BYTE>(~pbIn[i]);
        return pOut->SetActualDataLength(cb);
    }

    // The copy transform's pins are made on first use.
    IPin* Input() { return static_cast<CTransformInputPin*>(GetPin(0)); }
    IPin* Output() { return static_cast<CTransformOutputPin*>(GetPin(1)); }
    IMemInputPin* MemInput() { return static_cast<CTransformInputPin*>(GetPin(0)); }
    // Reads the member directly and makes no pin, so Output() must have been called first.
    IMemAllocator* OutputAllocator() const { return m_pOutput->PeekAllocator(); }
};

class TransformTest : public ComTest {};

// Sends one sample through the copy transform and checks that it arrives inverted in another
// buffer, with its times and sync point carried over.
TEST_F(TransformTest, CopyTransformDeliversNewBuffers)
{
    CInvert* pInvert = new CInvert();
    ComPtr<IBaseFilter> filter;
    filter.Attach(pInvert);
    FakeSource* source = new FakeSource(PcmType(2, 16000, 16));
    FakeSink* sink = new FakeSink();
    {
        // The output's types come from the input's connection.
        EXPECT_FALSE(SUCCEEDED(pInvert->Output()->Connect(sink, nullptr)));
        ASSERT_EQ(source->ConnectTo(pInvert->Input()), S_OK);
        ASSERT_EQ(pInvert->Output()->Connect(sink, nullptr), S_OK);
        EXPECT_TRUE(sink->m_mt == source->m_mt);
        // The two sides must use different allocators, and the sink must have been told of the
        // output side's one; a shared allocator would mean the filter was working in place.
        EXPECT_NE(pInvert->OutputAllocator(), source->m_pAlloc);
        EXPECT_EQ(sink->m_pNotified, pInvert->OutputAllocator());

        // An uncommitted allocator hands out no buffers, so this has to come before MakeSample.
        ASSERT_EQ(source->m_pAlloc->Commit(), S_OK);
        ASSERT_EQ(filter->Pause(), S_OK);
        // 300 bytes make the pattern wrap: data[299] is 299 - 256 = 43 (0x2B), so its inverse is
        // 0xD4. data[0] is 0 and becomes 0xFF.
        std::vector<BYTE> data(300);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<BYTE>(i);
        IMediaSample* pSample = nullptr;
        ASSERT_EQ(source->MakeSample(data, &pSample, 100, 200, true, false), S_OK);
        // The address is kept for the comparison below and is not read through once the sample is
        // released.
        BYTE* pb = nullptr;
        pSample->GetPointer(&pb);
        ASSERT_EQ(pInvert->MemInput()->Receive(pSample), S_OK);
        pSample->Release();

        ASSERT_EQ(sink->m_Received.size(), 1u);
        const FakeSink::Received& r = sink->m_Received[0];
        EXPECT_NE(r.pBuffer, pb);
        ASSERT_EQ(r.data.size(), data.size());
        EXPECT_EQ(r.data[0], 0xFF);
        EXPECT_EQ(r.data[299], static_cast<BYTE>(~data[299]));
        EXPECT_EQ(r.tStart, 100);
        EXPECT_EQ(r.tStop, 200);
        EXPECT_TRUE(r.bSyncPoint);

        // Pins can be disconnected only while the filter is stopped. Disconnect clears one end of
        // a connection, so both ends of both connections are told.
        ASSERT_EQ(filter->Stop(), S_OK);
        pInvert->Input()->Disconnect();
        source->Disconnect();
        pInvert->Output()->Disconnect();
        sink->Disconnect();
    }
    // Just the test's own reference may be left; a higher count means that a pin or the filter
    // still holds on to its former peer.
    EXPECT_EQ(source->Refs(), 1);
    EXPECT_EQ(sink->Refs(), 1);
    source->Release();
    sink->Release();
}

// A filter that has setup data registers itself through the filter mapper.
class CRegistered : public CTransInPlaceFilter {
public:
    explicit CRegistered(HRESULT* phr) : CTransInPlaceFilter(L"Registered", nullptr, CLSID_Registered, phr)
    {
        NonDelegatingAddRef();
    }
    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    using CTransInPlaceFilter::Transform;
    HRESULT Transform(IMediaSample*) override { return S_OK; }
    // The record and everything it points to are static, so the returned pointer stays valid after
    // the call.
    const AMOVIESETUP_FILTER* GetSetupData() override
    {
        static const AMOVIESETUP_MEDIATYPE type = {&MEDIATYPE_Audio, &GUID_NULL};
        static const AMOVIESETUP_PIN pins[] = {
            {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, L"Output", 1, &type},
            {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, L"Input", 1, &type},
        };
        // The pin count must match the array above. The second flag in each pin entry is what
        // marks the output.
        static const AMOVIESETUP_FILTER filter = {&CLSID_Registered, L"Orlo base layer test", 0x200000, 2, pins};
        return &filter;
    }
};

// Looks for the mapper's own entry, filed by class id under the filter category's Instance key;
// the class's server key is not examined.
bool InstanceKeyExists()
{
    return RegKeyExists(HKEY_CLASSES_ROOT,
                        L"CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance\\" + GuidText(CLSID_Registered));
}

// The steps share one registry state, so their order matters: register, register over the existing
// entry, remove it, then remove what is no longer there.
TEST_F(TransformTest, SetupDataRegistersAndUnregisters)
{
    HRESULT hr = S_OK;
    CRegistered* pFilter = new CRegistered(&hr);
    ASSERT_EQ(hr, S_OK);
    ComPtr<IBaseFilter> filter;
    filter.Attach(pFilter);
    ComPtr<IAMovieSetup> setup;
    ASSERT_HRESULT_SUCCEEDED(filter->QueryInterface(IID_IAMovieSetup, setup.ReleaseAndGetVoidAddressOf()));
    ASSERT_EQ(setup->Register(), S_OK);
    EXPECT_TRUE(InstanceKeyExists());
    ASSERT_EQ(setup->Register(), S_OK) << "registering again replaces the entry";
    ASSERT_EQ(setup->Unregister(), S_OK);
    EXPECT_FALSE(InstanceKeyExists());
    EXPECT_EQ(setup->Unregister(), S_OK) << "nothing to remove counts as removed";
}

// A filter whose own code throws: no exception may leave a COM method.
class CThrowing : public CTransInPlaceFilter {
public:
    explicit CThrowing(HRESULT* phr) : CTransInPlaceFilter(L"Throwing", nullptr, CLSID_Invert, phr)
    {
        NonDelegatingAddRef();
    }
    // Throws for video alone, so the same filter can refuse one connection by exception and later
    // accept an audio one.
    HRESULT CheckInputType(const CMediaType* pmt) override
    {
        if (*pmt->Type() == MEDIATYPE_Video)
            throw std::runtime_error("type");
        return S_OK;
    }
    HRESULT StartStreaming() override
    {
        if (m_bThrowOnStart)
            throw std::runtime_error("start");
        return S_OK;
    }
    using CTransInPlaceFilter::Transform;
    HRESULT Transform(IMediaSample*) override { throw std::bad_alloc(); }
    IPin* Input() const { return m_pInput.get(); }
    IPin* Output() const { return m_pOutput.get(); }
    IMemInputPin* MemInput() const { return m_pInput.get(); }
    // Starts out true so that the first Pause fails; the test clears it to show that the filter
    // can still be started afterwards.
    bool m_bThrowOnStart = true;
};

// Makes a type check, a streaming start and a transform throw in turn, and expects a failure code
// from the COM call each time, with the filter still usable.
TEST_F(TransformTest, ExceptionsBecomeFailureResults)
{
    HRESULT hr = S_OK;
    CThrowing* pFilter = new CThrowing(&hr);
    ASSERT_EQ(hr, S_OK);
    ComPtr<IBaseFilter> filter;
    filter.Attach(pFilter);
    FakeSource* source = new FakeSource(PcmType(1, 8000, 8));
    FakeSink* sink = new FakeSink();
    {
        CMediaType video(&MEDIATYPE_Video);
        // QueryAccept may refuse with S_FALSE, which is a success code, so the result is compared
        // with S_OK and not tested with FAILED.
        EXPECT_NE(pFilter->Input()->QueryAccept(&video), S_OK);
        EXPECT_TRUE(FAILED(pFilter->Input()->ReceiveConnection(source, &video)));
        EXPECT_TRUE(FAILED(pFilter->Output()->Connect(sink, &video)));
        IPin* pPeer = nullptr;
        EXPECT_EQ(pFilter->Output()->ConnectedTo(&pPeer), VFW_E_NOT_CONNECTED)
            << "a throwing check leaves no half connection";
        // The sink's count is back at the test's own reference, so the failed attempt kept none.
        EXPECT_EQ(sink->Refs(), 1);
        // The pins that just failed are used again, now with audio: an exception must not leave
        // them unable to connect.
        ASSERT_EQ(source->ConnectTo(pFilter->Input()), S_OK);
        ASSERT_EQ(pFilter->Output()->Connect(sink, nullptr), S_OK);
        ASSERT_EQ(source->m_pAlloc->Commit(), S_OK);

        EXPECT_TRUE(FAILED(filter->Pause()));
        FILTER_STATE state;
        ASSERT_EQ(filter->GetState(0, &state), S_OK);
        EXPECT_EQ(state, State_Stopped) << "a failed start leaves the filter stopped";
        pFilter->m_bThrowOnStart = false;
        ASSERT_EQ(filter->Pause(), S_OK);
        // The bad_alloc from Transform has to come back as E_OUTOFMEMORY in particular, and the
        // sample must not reach the sink.
        EXPECT_EQ(source->Push(std::vector<BYTE>(16, 1)), E_OUTOFMEMORY);
        EXPECT_TRUE(sink->m_Received.empty());

        ASSERT_EQ(filter->Stop(), S_OK);
        pFilter->Input()->Disconnect();
        source->Disconnect();
        pFilter->Output()->Disconnect();
        sink->Disconnect();
    }
    source->Release();
    sink->Release();
}

}  // namespace
