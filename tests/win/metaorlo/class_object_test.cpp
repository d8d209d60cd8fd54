// The delivered module's class object and server lifetime, called through its exports.
#include "MetaOrloTest.h"

namespace {

// {0B0D56AA-6569-4105-94AD-95C632020A54}: a real class, but not this module's.
const CLSID CLSID_Other = {0x0b0d56aa, 0x6569, 0x4105, {0x94, 0xad, 0x95, 0xc6, 0x32, 0x02, 0x0a, 0x54}};

// A minimal outer object for aggregated creation.
class COuter : public IUnknown {
public:
    // Answers for IUnknown alone, which is enough to recognise the outer object by its address in
    // the aggregation test.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    // Only counts and never deletes, because the object lives on the test's stack.
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_cRef); }
    // The first reference is the test's own, so a count of 1 means that nothing else holds the
    // object.
    LONG m_cRef = 1;
};

using ClassObjectTest = MetaOrloTest;

// The class object must offer its own interfaces and refuse those of the filter it makes, which
// are reached through CreateInstance.
TEST_F(ClassObjectTest, GetClassObjectChecksInterfaceAndClass)
{
    struct Case {
        const char* what;
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    };
    // The last row is wrong in both class and interface and expects E_NOINTERFACE, which fixes the
    // order of the checks: the interface is judged before the class.
    const Case cases[] = {
        {"our class, IClassFactory", &CLSID_OrloMetadata, &IID_IClassFactory, S_OK},
        {"our class, IUnknown", &CLSID_OrloMetadata, &IID_IUnknown, S_OK},
        {"other class, IClassFactory", &CLSID_Other, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"null class, IClassFactory", &GUID_NULL, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"our class, IBaseFilter", &CLSID_OrloMetadata, &IID_IBaseFilter, E_NOINTERFACE},
        {"our class, IMetaDataAcquirer", &CLSID_OrloMetadata, &IID_IMetaDataAcquirer, E_NOINTERFACE},
        {"other class, IBaseFilter", &CLSID_Other, &IID_IBaseFilter, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-null start value shows whether a failing call really clears the pointer; a null
        // one would pass even if left untouched.
        IUnknown* p = reinterpret_cast<IUnknown*>(0x1);
        const HRESULT hr = m_pfnGetClassObject(*c.clsid, *c.iid, reinterpret_cast<void**>(&p));
        EXPECT_EQ(hr, c.expected);
        if (SUCCEEDED(hr)) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->Release(), 0u) << "the class object was handed out with one reference";
        } else {
            EXPECT_EQ(p, nullptr) << "the out-pointer must be cleared on failure";
        }
    }
}

// The pins are looked up by id. A missing one is recorded without ending the test, so the other is
// still tried and the filter is released.
TEST_F(ClassObjectTest, MakesTheOrloMetadataFilterWithItsTwoPins)
{
    IBaseFilter* pFilter = CreateFilter();
    ASSERT_NE(nullptr, pFilter);
    CLSID clsid = {};
    EXPECT_EQ(S_OK, pFilter->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_OrloMetadata, clsid));
    for (const wchar_t* id : {L"In", L"Out"}) {
        IPin* pPin = nullptr;
        EXPECT_EQ(S_OK, pFilter->FindPin(id, &pPin)) << testing::PrintToString(std::wstring(id));
        if (pPin)
            pPin->Release();
    }
    pFilter->Release();
}

// COM lets an aggregated object be asked only for IUnknown at creation, since the outer object
// needs the inner one's own IUnknown to control its lifetime.
TEST_F(ClassObjectTest, AggregatedCreationGivesOnlyIUnknown)
{
    IClassFactory* pFactory = nullptr;
    ASSERT_EQ(m_pfnGetClassObject(CLSID_OrloMetadata, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
    COuter outer;
    for (const IID* iid : {&IID_IBaseFilter, &IID_IMetaDataAcquirer, &IID_IMetaDataAcquirerInfo, &IID_IClassFactory}) {
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(pFactory->CreateInstance(&outer, *iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(outer.m_cRef, 1) << "a refused creation must not hold on to the outer object";

    IUnknown* pInner = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&pInner)), S_OK);
    ASSERT_NE(pInner, nullptr);
    // The inner object's other interfaces speak for the outer object.
    IMetaDataAcquirer* pAcquirer = nullptr;
    // pInner is the inner object's own IUnknown, so this query reaches the inner object. The
    // interface it returns counts on the outer one: 1 becomes 2 here and 3 with pOwner, and the
    // two releases bring it back to 1.
    ASSERT_EQ(pInner->QueryInterface(IID_IMetaDataAcquirer, reinterpret_cast<void**>(&pAcquirer)), S_OK);
    IUnknown* pOwner = nullptr;
    ASSERT_EQ(pAcquirer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pOwner)), S_OK);
    EXPECT_EQ(pOwner, static_cast<IUnknown*>(&outer));
    pOwner->Release();
    pAcquirer->Release();
    EXPECT_EQ(outer.m_cRef, 1);
    // The inner object has a separate count, untouched by the references above, so this release is
    // its last. It goes while the outer object still exists.
    EXPECT_EQ(pInner->Release(), 0u);
    EXPECT_EQ(pFactory->Release(), 0u);
}

// Each reason to stay loaded is tested by itself: the previous holder is released before the next
// answer is read, so S_FALSE can come only from the one named.
TEST_F(ClassObjectTest, LockServerAndLiveObjectsKeepTheModule)
{
    EXPECT_EQ(m_pfnCanUnloadNow(), S_OK);
    IClassFactory* pFactory = nullptr;
    ASSERT_EQ(m_pfnGetClassObject(CLSID_OrloMetadata, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
    EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE) << "a class object is alive";

    EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
    EXPECT_EQ(pFactory->Release(), 0u);
    EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE) << "the server is locked";

    ASSERT_EQ(m_pfnGetClassObject(CLSID_OrloMetadata, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
    // The lock is undone through a different class object from the one that set it, so the count
    // has to belong to the module, not to the object.
    EXPECT_EQ(pFactory->LockServer(FALSE), S_OK);
    IBaseFilter* pFilter = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)), S_OK);
    EXPECT_EQ(pFactory->Release(), 0u);
    EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE) << "a filter is alive";
    IPin* pPin = nullptr;
    ASSERT_EQ(pFilter->FindPin(L"In", &pPin), S_OK);
    // The filter's own reference goes while the pin is still held. The pin must keep the module
    // loaded, because its code would otherwise vanish under a caller; releasing it is what finally
    // allows S_OK.
    pFilter->Release();
    EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE) << "a pin is alive";
    EXPECT_EQ(pPin->Release(), 0u);
    EXPECT_EQ(m_pfnCanUnloadNow(), S_OK);
}

}  // namespace
