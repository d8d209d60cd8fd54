// COM identity of the filter and its pins, aggregation, pin lookup and enumeration, and the
// filter's own state, graph, clock and setup.
#include "support.h"

#include <string>

namespace {

// These tests treat a single unconnected filter as a COM client would, and check results, out
// parameters and reference counts. The fixture creates a new filter for each test and drops it in
// ReleaseAll(). The pins keep no count of their own: a reference on a pin shows up on the filter
// or, under aggregation, on the outer object. Most checks therefore read a count, make a call, and
// expect a difference of exactly one until the matching Release(). Out parameters often start with
// a recognisable wrong value, so that a null or zero found afterwards must have been written by
// the call.
class FilterComTest : public ComTest {
protected:
    void SetUp() override
    {
        ComTest::SetUp();
        pFilter = CNullInPlace::Create();
        ASSERT_NE(pFilter, nullptr);
        filter.Attach(pFilter->Base());
    }
    void ReleaseAll() override { filter.Reset(); }

    ComPtr<IBaseFilter> filter;
    // A plain pointer to the object that `filter` holds; it must not be used once `filter` has
    // been reset.
    CNullInPlace* pFilter = nullptr;
};

struct IidName {
    const IID* iid;
    const char* name;
};

// Refusal is only tested for interfaces listed here, so a new one belongs in this table as well as
// in the lists of the tests that support it.
const IidName kAll[] = {
    {&IID_IUnknown, "IUnknown"},
    {&IID_IBaseFilter, "IBaseFilter"},
    {&IID_IMediaFilter, "IMediaFilter"},
    {&IID_IPersist, "IPersist"},
    {&IID_IAMovieSetup, "IAMovieSetup"},
    {&IID_IPin, "IPin"},
    {&IID_IQualityControl, "IQualityControl"},
    {&IID_IMemInputPin, "IMemInputPin"},
    {&IID_IMediaSeeking, "IMediaSeeking"},
    {&IID_IMediaPosition, "IMediaPosition"},
    {&IID_IDispatch, "IDispatch"},
    {&IID_IPersistStream, "IPersistStream"},
};

// Every interface an object answers: one reference added per query, the same IUnknown from
// each, each reachable from every other, and everything else refused with a null pointer.
void CheckInterfaces(IUnknown* pObject, IUnknown* pCounted, const std::vector<const IID*>& supported)
{
    // COM compares objects by their IUnknown pointer; this one is the reference for the
    // comparisons below.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(pObject->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddressOf()), S_OK);
    EXPECT_EQ(pObject->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    for (const IidName& a : kAll) {
        bool bSupported = false;
        for (const IID* s : supported)
            bSupported = bSupported || *s == *a.iid;
        // The count is read from pCounted, not from pObject, because a pin's references are kept
        // by its filter.
        const LONG before = RefCount(pCounted);
        // Starts as a non-null dummy, so the null expected after a refusal must come from
        // QueryInterface.
        IUnknown* p = reinterpret_cast<IUnknown*>(0x1);
        const HRESULT hr = pObject->QueryInterface(*a.iid, reinterpret_cast<void**>(&p));
        if (!bSupported) {
            EXPECT_EQ(hr, E_NOINTERFACE) << a.name;
            EXPECT_EQ(p, nullptr) << a.name;
            EXPECT_EQ(RefCount(pCounted), before) << a.name;
            continue;
        }
        // Fatal, since p is called through below and would still be the dummy after a failure.
        ASSERT_EQ(hr, S_OK) << a.name;
        EXPECT_EQ(RefCount(pCounted), before + 1) << a.name;
        // From interface a to b and from b back to IUnknown, for each supported pair. q and back
        // release their references at the end of each turn, so after p->Release() the count must
        // be where it started.
        for (const IID* b : supported) {
            ComPtr<IUnknown> q;
            EXPECT_EQ(p->QueryInterface(*b, q.ReleaseAndGetVoidAddressOf()), S_OK) << a.name;
            ComPtr<IUnknown> back;
            ASSERT_EQ(q->QueryInterface(IID_IUnknown, back.ReleaseAndGetVoidAddressOf()), S_OK);
            EXPECT_EQ(back.Get(), identity.Get()) << a.name;
        }
        p->Release();
        EXPECT_EQ(RefCount(pCounted), before) << a.name;
    }
}

TEST_F(FilterComTest, InterfacesOfFilterAndPins)
{
    CheckInterfaces(filter.Get(), filter.Get(),
                    {&IID_IUnknown, &IID_IBaseFilter, &IID_IMediaFilter, &IID_IPersist, &IID_IAMovieSetup});
    // For both pins the filter is passed as the counted object.
    CheckInterfaces(pFilter->Input(), filter.Get(),
                    {&IID_IUnknown, &IID_IPin, &IID_IQualityControl, &IID_IMemInputPin});
    CheckInterfaces(pFilter->Output(), filter.Get(),
                    {&IID_IUnknown, &IID_IPin, &IID_IQualityControl, &IID_IMediaSeeking, &IID_IMediaPosition});
}

// An outer object that hands every interface but IUnknown to its inner filter.
class Outer : public IUnknown {
public:
    // IUnknown is answered here to keep the outer identity. Everything else goes to the inner
    // non-delegating IUnknown, whose interfaces then count on this object.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return m_pInner->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // Only counts and never deletes, since the object lives on the test's stack.
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    ULONG m_cRef = 1;
    IUnknown* m_pInner = nullptr;
};

TEST_F(FilterComTest, AggregatedInterfacesDelegateToTheOuterObject)
{
    Outer outer;
    CNullInPlace* pInner = CNullInPlace::Create(&outer);
    ASSERT_NE(pInner, nullptr);
    // The cast relies on INonDelegatingUnknown having its three methods in the same vtable order
    // as IUnknown. Through this pointer the calls reach the inner object's own count instead of
    // being passed to the outer one.
    outer.m_pInner = reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(pInner));
    EXPECT_EQ(outer.m_cRef, 1u) << "the inner object holds no reference on the outer one";

    // The inner IUnknown manages the inner object only.
    const LONG cInner = pInner->Refs();
    outer.m_pInner->AddRef();
    EXPECT_EQ(pInner->Refs(), cInner + 1);
    EXPECT_EQ(outer.m_cRef, 1u);
    outer.m_pInner->Release();

    // The outer count goes from 1 to 2 with the filter interface and to 3 with the IUnknown, which
    // must be the outer object's. The two releases bring it back to 1.
    IBaseFilter* pBase = nullptr;
    ASSERT_EQ(outer.m_pInner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&pBase)), S_OK);
    EXPECT_EQ(outer.m_cRef, 2u);
    IUnknown* pUnk = nullptr;
    ASSERT_EQ(pBase->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
    EXPECT_EQ(pUnk, static_cast<IUnknown*>(&outer));
    pUnk->Release();
    pBase->Release();
    EXPECT_EQ(outer.m_cRef, 1u);

    // A pin's references are the filter's, so the outer object's.
    IPin* pPin = nullptr;
    ASSERT_EQ(pInner->FindPin(L"Out", &pPin), S_OK);
    EXPECT_EQ(outer.m_cRef, 2u);
    IMediaSeeking* pSeeking = nullptr;
    ASSERT_EQ(pPin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking)), S_OK);
    EXPECT_EQ(outer.m_cRef, 3u);
    pSeeking->Release();
    pPin->Release();
    EXPECT_EQ(outer.m_cRef, 1u);
    // The pin and seeking references went to the outer object alone, so the inner count has not
    // moved.
    EXPECT_EQ(pInner->Refs(), cInner);

    // The outer object's Release() never reaches the inner one, so the inner reference is dropped
    // here by hand.
    outer.m_pInner->Release();
}

TEST_F(FilterComTest, PinsAreFoundByIdAndDescribeThemselves)
{
    struct Case {
        const wchar_t* id;
        const wchar_t* name;
        PIN_DIRECTION dir;
    };
    for (const Case& c : {Case{L"In", L"Input", PINDIR_INPUT}, Case{L"Out", L"Output", PINDIR_OUTPUT}}) {
        ComPtr<IPin> pin;
        ASSERT_EQ(filter->FindPin(c.id, pin.ReleaseAndGetAddressOf()), S_OK);
        EXPECT_EQ(pin.Get(), c.dir == PINDIR_INPUT ? pFilter->Input() : pFilter->Output());
        PIN_INFO info = {};
        ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
        EXPECT_EQ(info.pFilter, filter.Get());
        EXPECT_EQ(std::wstring(info.achName), c.name);
        EXPECT_EQ(info.dir, c.dir);
        // QueryPinInfo hands out a counted filter pointer that the caller has to release.
        info.pFilter->Release();
        LPWSTR id = nullptr;
        ASSERT_EQ(pin->QueryId(&id), S_OK);
        EXPECT_EQ(std::wstring(id), c.id);
        // The id string is allocated for the caller, who frees it with CoTaskMemFree.
        CoTaskMemFree(id);
        PIN_DIRECTION dir;
        ASSERT_EQ(pin->QueryDirection(&dir), S_OK);
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(pin->QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);
    }
    // Names are not ids.
    IPin* pin = reinterpret_cast<IPin*>(0x1);
    EXPECT_EQ(filter->FindPin(L"Input", &pin), VFW_E_NOT_FOUND);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(filter->FindPin(nullptr, &pin), E_POINTER);
    EXPECT_EQ(filter->FindPin(L"In", nullptr), E_POINTER);
}

TEST_F(FilterComTest, EnumPinsEdgeCases)
{
    const LONG cBase = RefCount(filter.Get());
    ComPtr<IEnumPins> e;
    ASSERT_EQ(filter->EnumPins(e.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(RefCount(filter.Get()), cBase + 1) << "the enumerator keeps the filter";
    EXPECT_EQ(filter->EnumPins(nullptr), E_POINTER);

    IPin* pins[3] = {};
    // Starts at 99, so the 1 and 0 expected below must have been written by Next().
    ULONG n = 99;
    ASSERT_EQ(e->Next(1, pins, nullptr), S_OK);
    EXPECT_EQ(pins[0], pFilter->Input());
    pins[0]->Release();
    ASSERT_EQ(e->Next(1, pins, &n), S_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(pins[0], pFilter->Output());
    pins[0]->Release();
    // At the end the result is S_FALSE, and the fetched count is still set, to 0.
    EXPECT_EQ(e->Next(1, pins, &n), S_FALSE);
    EXPECT_EQ(n, 0u);

    ASSERT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Next(2, pins, nullptr), E_POINTER) << "a count of more than one needs pcFetched";
    EXPECT_EQ(e->Next(1, nullptr, &n), E_POINTER);
    // The two refused calls must not have moved the position: asking for 3 now yields both pins
    // from the first on, with S_FALSE because 2 is less than 3.
    ASSERT_EQ(e->Next(3, pins, &n), S_FALSE);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(pins[0], pFilter->Input());
    EXPECT_EQ(pins[1], pFilter->Output());
    pins[0]->Release();
    pins[1]->Release();

    ASSERT_EQ(e->Reset(), S_OK);
    // The position is now 1, so a clone starts at the output pin. Reading from the clone leaves
    // the original at 1.
    EXPECT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumPins> clone;
    ASSERT_EQ(e->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
    ASSERT_EQ(clone->Next(1, pins, nullptr), S_OK) << "the clone starts where the original is";
    EXPECT_EQ(pins[0], pFilter->Output());
    pins[0]->Release();
    // One pin is left, so skipping two falls short; the position then stands at the end, as the
    // next call shows. Skipping zero still succeeds there.
    EXPECT_EQ(e->Skip(2), S_FALSE);
    EXPECT_EQ(e->Next(1, pins, &n), S_FALSE);
    EXPECT_EQ(e->Skip(0), S_OK);

    // Both enumerators have to go before the filter's count can be back at its starting value.
    clone.Reset();
    e.Reset();
    EXPECT_EQ(RefCount(filter.Get()), cBase);
}

TEST_F(FilterComTest, StateChangesWhileUnconnected)
{
    // Starts as running, so the stopped state must have been written by GetState().
    FILTER_STATE state = State_Running;
    ASSERT_EQ(filter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_EQ(filter->GetState(0, nullptr), E_POINTER);
    struct Step {
        HRESULT (*go)(IBaseFilter*);
        FILTER_STATE want;
    };
    // Besides the usual order, this covers running straight from stopped, stopping straight from
    // running, and a second Stop() on a stopped filter, which also has to return S_OK.
    const Step steps[] = {
        {[](IBaseFilter* f) { return f->Pause(); }, State_Paused},
        {[](IBaseFilter* f) { return f->Run(0); }, State_Running},
        {[](IBaseFilter* f) { return f->Pause(); }, State_Paused},
        {[](IBaseFilter* f) { return f->Stop(); }, State_Stopped},
        {[](IBaseFilter* f) { return f->Run(0); }, State_Running},
        {[](IBaseFilter* f) { return f->Stop(); }, State_Stopped},
        {[](IBaseFilter* f) { return f->Stop(); }, State_Stopped},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(s.go(filter.Get()), S_OK);
        ASSERT_EQ(filter->GetState(0, &state), S_OK);
        EXPECT_EQ(state, s.want);
    }
    // Six state changes and one repeated Stop() leave both counters at zero while no pin is
    // connected.
    EXPECT_EQ(pFilter->m_cStart, 0);
    EXPECT_EQ(pFilter->m_cStop, 0);
}

TEST_F(FilterComTest, GraphClockClassAndSetup)
{
    FILTER_INFO info = {};
    ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.achName[0], L'\0');
    EXPECT_EQ(info.pGraph, nullptr);

    ComPtr<IFilterGraph> graph;
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph,
                                              graph.ReleaseAndGetVoidAddressOf()));
    const LONG cGraph = RefCount(graph.Get());
    ASSERT_EQ(filter->JoinFilterGraph(graph.Get(), L"Joined"), S_OK);
    EXPECT_EQ(RefCount(graph.Get()), cGraph) << "the graph owns the filter, not the reverse";
    ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.achName), L"Joined");
    EXPECT_EQ(info.pGraph, graph.Get());
    EXPECT_EQ(RefCount(graph.Get()), cGraph + 1);
    // QueryFilterInfo returns a counted graph pointer; left unreleased, it would keep the graph
    // alive.
    info.pGraph->Release();
    // A null graph means leaving: the pointer and the name are both cleared. The filter holds no
    // reference, so it has to leave before the graph goes away.
    ASSERT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
    ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_EQ(info.achName[0], L'\0');
    EXPECT_EQ(filter->QueryFilterInfo(nullptr), E_POINTER);

    ComPtr<IReferenceClock> clock;
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                                              clock.ReleaseAndGetVoidAddressOf()));
    const LONG cClock = RefCount(clock.Get());
    ASSERT_EQ(filter->SetSyncSource(clock.Get()), S_OK);
    // Unlike the graph, the clock is held with a reference until it is replaced by null.
    EXPECT_EQ(RefCount(clock.Get()), cClock + 1);
    IReferenceClock* pGot = nullptr;
    ASSERT_EQ(filter->GetSyncSource(&pGot), S_OK);
    EXPECT_EQ(pGot, clock.Get());
    pGot->Release();
    REFERENCE_TIME t = -1;
    // Stream time needs a clock but not a running filter: the call succeeds here while stopped and
    // fails below once the clock is gone.
    EXPECT_EQ(pFilter->StreamTime(t), S_OK);
    ASSERT_EQ(filter->SetSyncSource(nullptr), S_OK);
    EXPECT_EQ(RefCount(clock.Get()), cClock);
    ASSERT_EQ(filter->GetSyncSource(&pGot), S_OK);
    // pGot still held the old clock's address, so the null was written by the call.
    EXPECT_EQ(pGot, nullptr);
    EXPECT_EQ(pFilter->StreamTime(t), VFW_E_NO_CLOCK);

    CLSID clsid = {};
    ASSERT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_NullInPlace);
    EXPECT_EQ(filter->GetClassID(nullptr), E_POINTER);

    // No setup data: an instance registers nothing.
    ComPtr<IAMovieSetup> setup;
    ASSERT_HRESULT_SUCCEEDED(filter.As(&setup));
    EXPECT_EQ(setup->Register(), S_FALSE);
    EXPECT_EQ(setup->Unregister(), S_FALSE);

    LPWSTR vendor = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(filter->QueryVendorInfo(&vendor), E_NOTIMPL);
    EXPECT_EQ(vendor, nullptr);
}

}  // namespace
