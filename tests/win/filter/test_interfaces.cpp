// The filter's COM identity and the plug-in interfaces' own operations.
#include <cwchar>
#include <string>

#include <shlwapi.h>

#include "ComTest.h"
#include "FilterHolder.h"
#include "TestGraph.h"
#include "WavFiles.h"

namespace {

class Interfaces : public ComTest {};

ULONG RefCount(IUnknown* p)
{
    // Release returns the count that remains, so a matching AddRef and Release read the count and
    // leave it as it was.
    p->AddRef();
    return p->Release();
}

TEST_F(Interfaces, LookupRulesAndIdentity)
{
    FilterHolder f;
    ASSERT_HRESULT_SUCCEEDED(f.CreateResult());
    IUnknown* pUnk = nullptr;
    // Asks past any outer object for the filter's own IUnknown, the pointer against which identity
    // and reference counts are checked below.
    ASSERT_EQ(S_OK, f.Inner()->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)));

    EXPECT_EQ(E_POINTER, pUnk->QueryInterface(IID_IMetaDataAcquirer, nullptr));
    // Starts as a non-null value, to show that a refused request sets the pointer to null as COM
    // requires.
    void* pBogus = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(E_NOINTERFACE, pUnk->QueryInterface(IID_IMediaSeeking, &pBogus));
    EXPECT_EQ(nullptr, pBogus);

    const ULONG cBefore = RefCount(pUnk);
    IMetaDataAcquirer* pAcq = nullptr;
    ASSERT_EQ(S_OK, pUnk->QueryInterface(IID_IMetaDataAcquirer, reinterpret_cast<void**>(&pAcq)));
    // The count is read through pUnk although the reference was taken through pAcq, which shows
    // that the plug-in interface shares the object's one count.
    EXPECT_EQ(cBefore + 1, RefCount(pUnk));
    IMetaDataAcquirerInfo* pInfo = nullptr;
    ASSERT_EQ(S_OK, pAcq->QueryInterface(__uuidof(IMetaDataAcquirerInfo), reinterpret_cast<void**>(&pInfo)));
    IMetaDataAcquirer* pAcq2 = nullptr;
    ASSERT_EQ(S_OK, pInfo->QueryInterface(IID_IMetaDataAcquirer, reinterpret_cast<void**>(&pAcq2)));
    // Going from one plug-in interface to the other and back gives the same pointer, while the two
    // interfaces themselves are distinct pointers.
    EXPECT_EQ(pAcq, pAcq2);
    EXPECT_NE(static_cast<void*>(pAcq), static_cast<void*>(pInfo));

    // Every interface leads back to one IUnknown, and the filter's own interfaces stay reachable.
    for (IUnknown* p : {static_cast<IUnknown*>(pAcq), static_cast<IUnknown*>(pInfo)}) {
        IUnknown* pId = nullptr;
        ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pId)));
        EXPECT_EQ(pUnk, pId);
        pId->Release();
        IBaseFilter* pBase = nullptr;
        ASSERT_EQ(S_OK, p->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&pBase)));
        EXPECT_EQ(f.Base(), pBase);
        pBase->Release();
    }
    IAMovieSetup* pSetup = nullptr;
    ASSERT_EQ(S_OK, pInfo->QueryInterface(IID_IAMovieSetup, reinterpret_cast<void**>(&pSetup)));
    pSetup->Release();
    CLSID clsid = {};
    EXPECT_EQ(S_OK, f.Base()->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_OrloMetadata, clsid));

    pAcq2->Release();
    pInfo->Release();
    pAcq->Release();
    // Each interface obtained since cBefore was read has been released, so a leaked or surplus
    // reference shows here. pUnk goes last because its own reference is part of cBefore.
    EXPECT_EQ(cBefore, RefCount(pUnk));
    pUnk->Release();
}

// A minimal outer object: counts its references and answers IUnknown only.
class Outer : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown)
            return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // Only counts and never deletes, because the object lives on the test's stack. The count
    // starts at 1 for the test's own reference.
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    ULONG m_cRef = 1;
};

TEST_F(Interfaces, AggregatedPluginInterfacesDelegateToTheOuterObject)
{
    Outer outer;
    {
        // The inner scope destroys the filter while the outer object still exists, so the count
        // can be checked once more afterwards.
        FilterHolder f(&outer);
        ASSERT_HRESULT_SUCCEEDED(f.CreateResult());
        EXPECT_EQ(1u, outer.m_cRef) << "the inner object holds no reference on the outer one";

        IMetaDataAcquirer* pAcq = nullptr;
        // The request goes to the inner object, but the reference on the interface it hands out is
        // counted on the outer one, whose count goes from 1 to 2.
        ASSERT_EQ(S_OK, f.Inner()->NonDelegatingQueryInterface(IID_IMetaDataAcquirer, reinterpret_cast<void**>(&pAcq)));
        EXPECT_EQ(2u, outer.m_cRef);
        IUnknown* pId = nullptr;
        ASSERT_EQ(S_OK, pAcq->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pId)));
        // Asked for IUnknown, an aggregated interface must lead to the outer object and not to the
        // filter's own IUnknown.
        EXPECT_EQ(static_cast<IUnknown*>(&outer), pId);
        pId->Release();
        // The outer object answers only IUnknown, so the plug-in interfaces are not reachable through it.
        IMetaDataAcquirerInfo* pInfo = reinterpret_cast<IMetaDataAcquirerInfo*>(0x1);
        EXPECT_EQ(E_NOINTERFACE, pAcq->QueryInterface(IID_IMetaDataAcquirerInfo, reinterpret_cast<void**>(&pInfo)));
        EXPECT_EQ(nullptr, pInfo);
        pAcq->Release();
        EXPECT_EQ(1u, outer.m_cRef);
    }
    EXPECT_EQ(1u, outer.m_cRef);
}

TEST_F(Interfaces, SetPropertyTable)
{
    // The two lengths on either side of the limit: 259 characters are kept whole, while 260 are
    // refused and not cut short.
    const std::wstring key259(259, L'k');
    const std::wstring key260(260, L'x');
    LONG zero = 0, d240 = 240, dMinus5 = -5;
    WCHAR shortKey[] = L"track-7";
    struct Row {
        const char* name;
        LONG kind;
        // What this points to depends on kind: zero-terminated text for 1, a LONG for 2.
        void* value;
        LONG result;
        std::wstring key;  // what the key is afterwards
        LONG duration;     // what the duration is afterwards
    };
    const std::wstring prevKey = L"previous";
    const LONG prevDuration = 77;
    // The result is 1 when a value was stored and 0 otherwise, but 0 does not mean that nothing
    // changed: a null or overlong key and a null or zero duration also clear the old value. A
    // negative duration counts as stored.
    const Row rows[] = {
        {"key", 1, shortKey, 1, L"track-7", prevDuration},
        {"key of 259 characters kept whole", 1, const_cast<wchar_t*>(key259.c_str()), 1, key259, prevDuration},
        {"key of 260 characters refused and cleared", 1, const_cast<wchar_t*>(key260.c_str()), 0, L"", prevDuration},
        {"null key clears", 1, nullptr, 0, L"", prevDuration},
        {"duration 240", 2, &d240, 1, prevKey, 240},
        {"negative duration stored", 2, &dMinus5, 1, prevKey, -5},
        {"duration 0 clears", 2, &zero, 0, prevKey, 0},
        {"null duration clears", 2, nullptr, 0, prevKey, 0},
        {"kind 0 changes nothing", 0, &d240, 0, prevKey, prevDuration},
        {"kind 3 changes nothing", 3, shortKey, 0, prevKey, prevDuration},
    };
    FilterHolder f;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LONG d = prevDuration;
        // One filter serves all rows, so both properties are set again before each. Every row then
        // starts from "previous" and 77, and the property it does not touch is checked as well.
        ASSERT_EQ(1, f->SetProperty(MDA_PROPERTY_TRACKKEY, const_cast<wchar_t*>(prevKey.c_str())));
        ASSERT_EQ(1, f->SetProperty(MDA_PROPERTY_DURATION, &d));
        EXPECT_EQ(row.result, f->SetProperty(row.kind, row.value));
        EXPECT_EQ(row.key, std::wstring(MetaOrloFilterProbe::TrackKey(f.Get())));
        EXPECT_EQ(row.duration, MetaOrloFilterProbe::Duration(f.Get()));
    }
}

TEST_F(Interfaces, GetTypeReportsThree)
{
    FilterHolder f;
    LONG type = -1;
    EXPECT_EQ(1, f->GetType(&type));
    EXPECT_EQ(3, type);
    EXPECT_EQ(0, f->GetType(nullptr));
}

const wchar_t kAttributeId[] = MEDIADB_LEVELGRAM_ID;
// Fills the buffers beforehand, so a code unit that was not written can be told from one set to
// zero.
const WCHAR kSentinel = 0xAAAA;

TEST_F(Interfaces, AttributeIdLengthProtocol)
{
    struct Row {
        ULONG capacity;
        bool bNullBuffer;  // the length query: the host has no buffer yet
        LONG result;
        ULONG countAfter;
        size_t zerosAfterDigits;  // zero code units written after the 32 digits
    };
    // The count afterwards is the larger of the capacity and 32: 31 becomes 32, 40 stays 40. A
    // capacity of exactly 32 is enough, as no terminator is required, and one of 40 has its last 8
    // units set to zero. A null buffer gives 0 whatever the capacity.
    const Row rows[] = {
        {31, false, 0, 32, 0}, {32, false, 1, 32, 0}, {40, false, 1, 40, 8}, {0, true, 0, 32, 0},
        {31, true, 0, 32, 0},  {32, true, 0, 32, 0},  {40, true, 0, 40, 0},
    };
    FilterHolder f;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.capacity << (row.bNullBuffer ? ", null buffer" : ""));
        // Larger than the largest capacity in the table, 40, so the unit just past the capacity
        // can be examined.
        WCHAR buffer[64];
        wmemset(buffer, kSentinel, 64);
        ULONG length = row.capacity;
        EXPECT_EQ(row.result, f->GetInfoString(MDA_INFO_ATTRIBUTE, row.bNullBuffer ? nullptr : buffer, &length));
        EXPECT_EQ(row.countAfter, length);
        if (row.result == 0) {
            EXPECT_EQ(kSentinel, buffer[0]) << "buffer written on a refused call";
            continue;
        }
        // The length is given explicitly because at a capacity of 32 no zero follows the digits.
        EXPECT_EQ(std::wstring(kAttributeId), std::wstring(buffer, 32));
        for (size_t i = 32; i < 32 + row.zerosAfterDigits; i++)
            EXPECT_EQ(0, buffer[i]) << "at " << i;
        EXPECT_EQ(kSentinel, buffer[row.capacity]) << "written past the capacity";
    }
}

TEST_F(Interfaces, RefusedInfoRequestsLeaveBufferAndCountAlone)
{
    // This program has no resource library beside it, so the display texts cannot be had.
    WCHAR szExe[MAX_PATH];
    // Builds the path of the library in the executable's own folder. The assertion makes its
    // absence a precondition, since the name and description requests below are expected to fail
    // for want of it.
    GetModuleFileNameW(nullptr, szExe, MAX_PATH);
    PathRemoveFileSpecW(szExe);
    PathAppendW(szExe, L"MetaOrlou.RSB");
    ASSERT_FALSE(PathFileExistsW(szExe));

    FilterHolder f;
    // 0, 4 and -1 are not valid kinds. The name and the description are, but their texts cannot be
    // loaded here.
    for (LONG kind : {0L, 4L, -1L, static_cast<LONG>(MDA_INFO_NAME), static_cast<LONG>(MDA_INFO_DESCRIPTION)}) {
        SCOPED_TRACE(kind);
        WCHAR buffer[8];
        wmemset(buffer, kSentinel, 8);
        ULONG length = 5;
        EXPECT_EQ(0, f->GetInfoString(kind, buffer, &length));
        EXPECT_EQ(5u, length);
        EXPECT_EQ(kSentinel, buffer[0]);
    }
    WCHAR buffer[40];
    EXPECT_EQ(0, f->GetInfoString(MDA_INFO_ATTRIBUTE, buffer, nullptr));
    ULONG length = 5;
    // An unknown kind is refused before the length protocol applies: the count stays 5, where the
    // attribute request with a null buffer would have raised it to 32.
    EXPECT_EQ(0, f->GetInfoString(4, nullptr, &length));
    EXPECT_EQ(5u, length);
}

}  // namespace
