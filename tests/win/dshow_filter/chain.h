// The test filter between a fake source and a fake sink, for what real neighbours cannot show.
#pragma once

#include "fakes.h"
#include "support.h"

class ChainTest : public ComTest {
protected:
    void SetUp() override
    {
        ComTest::SetUp();
        pFilter = CNullInPlace::Create(nullptr, bModifiesData);
        ASSERT_NE(pFilter, nullptr);
        filter.Attach(pFilter->Base());
        source = new FakeSource(PcmType(1, 8000, 16));
        sink = new FakeSink();
    }

    void ReleaseAll() override
    {
        if (!filter)
            return;
        filter->Stop();
        sink->ReleaseHeld();
        pFilter->Input()->Disconnect();
        source->Disconnect();
        pFilter->Output()->Disconnect();
        sink->Disconnect();
        // Nothing of ours keeps a fake alive once disconnected.
        EXPECT_EQ(source->Refs(), 1);
        EXPECT_EQ(sink->Refs(), 1);
        source->Release();
        sink->Release();
        filter.Reset();
    }

    HRESULT ConnectInput() { return source->ConnectTo(pFilter->Input()); }
    HRESULT ConnectOutput(const AM_MEDIA_TYPE* pmt = nullptr) { return pFilter->Output()->Connect(sink, pmt); }

    bool bModifiesData = true;
    ComPtr<IBaseFilter> filter;
    CNullInPlace* pFilter = nullptr;
    FakeSource* source = nullptr;
    FakeSink* sink = nullptr;
};
