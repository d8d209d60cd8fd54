// In-process object creation through MVCreateInstance.
#include "MVIntrfu.h"

#include <gtest/gtest.h>
#include <dshow.h>

namespace {

// {6A1F0E52-3B7C-4D2E-9F10-2C4B8E7A9DFF}: registered nowhere.
const CLSID kUnknownClass = {0x6a1f0e52, 0x3b7c, 0x4d2e, {0x9f, 0x10, 0x2c, 0x4b, 0x8e, 0x7a, 0x9d, 0xff}};

class CreateInstance : public ::testing::Test {
protected:
    // SUCCEEDED also accepts S_FALSE, given when COM is already initialized on this thread; that
    // too needs its matching CoUninitialize.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(CreateInstance, ContextZeroCreatesInProcess)
{
    IGraphBuilder* pGraph = nullptr;
    ASSERT_EQ(MVI_OK,
              MVCreateInstance(CLSID_FilterGraph, nullptr, 0, IID_IGraphBuilder, reinterpret_cast<void**>(&pGraph)));
    ASSERT_NE(nullptr, pGraph);
    // A count of zero shows that the caller held the sole reference: MVCreateInstance has kept
    // none for itself.
    EXPECT_EQ(0u, pGraph->Release());

    IMemAllocator* pAlloc = nullptr;
    ASSERT_EQ(MVI_OK, MVCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                       reinterpret_cast<void**>(&pAlloc)));
    ASSERT_NE(nullptr, pAlloc);
    EXPECT_EQ(0u, pAlloc->Release());
}

TEST_F(CreateInstance, FailureLeavesNullObject)
{
    // The references bind to constants at namespace scope, so they stay valid for the whole loop.
    struct Case {
        const char* what;
        const CLSID& clsid;
        const IID& iid;
    } cases[] = {
        {"unknown class", kUnknownClass, IID_IUnknown},
        {"unsupported interface", CLSID_MemoryAllocator, IID_IGraphBuilder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null junk pointer, so finding null afterwards proves that the failing
        // call wrote it.
        void* pv = reinterpret_cast<void*>(0x1234);
        EXPECT_NE(MVI_OK, MVCreateInstance(c.clsid, nullptr, 0, c.iid, &pv));
        EXPECT_EQ(nullptr, pv);
    }
    // With nowhere to put the object the call is refused as a bad argument, although the class
    // itself can be created, as the test above shows.
    EXPECT_EQ(MVI_E_ARG, MVCreateInstance(CLSID_FilterGraph, nullptr, 0, IID_IUnknown, nullptr));
}

}  // namespace
