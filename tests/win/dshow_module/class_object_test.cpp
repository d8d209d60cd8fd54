// Class objects, creation, aggregation, server lifetime and the entry point of a module built
// on the base layer, through the module's real exports.
#include <initguid.h>

#include "module_fixture.h"

#include <objbase.h>

namespace {

// Put into out pointers before a call, so that a failing callee which leaves the pointer alone is
// told apart from one that sets it to null.
void* const GARBAGE = reinterpret_cast<void*>(0xdeadbeef);

// An outer object that aggregates the test object and hands out its IPersist.
class COuter : public IUnknown {
public:
    // Starts at one for the test, which keeps the object on its stack. Release just counts and
    // deletes nothing, so the tests can read this field at any point.
    LONG m_cRef = 1;
    IUnknown* m_pInner = nullptr;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        // The outer object answers for IUnknown itself, since the aggregate must have a single
        // identity.
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // The inner object fills in the pointer and takes the reference, which by the aggregation
        // rules lands on this object's count.
        if (riid == IID_IPersist && m_pInner)
            return m_pInner->QueryInterface(riid, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
};

// Release returns what is left after the pair, which is the count as it was before the call.
ULONG RefCount(IUnknown* p)
{
    p->AddRef();
    return p->Release();
}

class ClassObjectTest : public ModuleTest {
protected:
    // The caller owns the returned reference. A failure is recorded without ending the test, so
    // callers check the result for null.
    IClassFactory* GetFactory(REFCLSID clsid = CLSID_OrloTestFilter)
    {
        IClassFactory* pCF = nullptr;
        EXPECT_EQ(m_pfnGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&pCF)), S_OK);
        return pCF;
    }
};

TEST_F(ClassObjectTest, GetClassObjectChecksInterfaceThenClass)
{
    const GUID unknownClsid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    struct Case {
        const CLSID* clsid;
        const IID* iid;
        HRESULT hr;
    } cases[] = {
        {&CLSID_OrloTestFilter, &IID_IClassFactory, S_OK},
        {&CLSID_OrloTestPlain, &IID_IUnknown, S_OK},
        {&unknownClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&unknownClsid, &IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {&CLSID_OrloTestFilter, &IID_IPersist, E_NOINTERFACE},
        {&unknownClsid, &IID_IPersist, E_NOINTERFACE},
    };
    // The rows with an unknown class and IID_IPersist fix the order of the checks: both are wrong,
    // and E_NOINTERFACE shows that the interface is looked at first.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        void* pv = GARBAGE;
        EXPECT_EQ(m_pfnGetClassObject(*c.clsid, *c.iid, &pv), c.hr);
        if (SUCCEEDED(c.hr)) {
            ASSERT_NE(pv, nullptr);
            EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE) << "a class object is alive";
            // Dropping to zero ends the class object, so the next case starts with none left over.
            EXPECT_EQ(static_cast<IUnknown*>(pv)->Release(), 0u);
        } else {
            EXPECT_EQ(pv, nullptr);
        }
    }
    EXPECT_EQ(m_pfnGetClassObject(CLSID_OrloTestFilter, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ClassObjectTest, ClassObjectAnswersOnlyItsInterfaces)
{
    IClassFactory* pCF = GetFactory();
    ASSERT_NE(pCF, nullptr);
    EXPECT_EQ(pCF->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    void* pv = GARBAGE;
    EXPECT_EQ(pCF->QueryInterface(IID_IPersist, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);

    IUnknown* pUnk = nullptr;
    ASSERT_EQ(pCF->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
    IClassFactory* pCF2 = nullptr;
    ASSERT_EQ(pUnk->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&pCF2)), S_OK);
    EXPECT_EQ(pCF2, pCF);
    // One reference each for pCF, pUnk and pCF2, which are the same object.
    EXPECT_EQ(RefCount(pCF), 3u);
    pCF2->Release();
    pUnk->Release();
    EXPECT_EQ(pCF->Release(), 0u);
}

TEST_F(ClassObjectTest, CreateInstanceHandsOutTheRequestedInterface)
{
    IClassFactory* pCF = GetFactory();
    ASSERT_NE(pCF, nullptr);
    EXPECT_EQ(pCF->CreateInstance(nullptr, IID_IPersist, nullptr), E_POINTER);

    IPersist* pPersist = nullptr;
    ASSERT_EQ(pCF->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&pPersist)), S_OK);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(pPersist->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_OrloTestFilter));
    // A count of one shows that the factory kept no reference, so the object can outlive it.
    EXPECT_EQ(RefCount(pPersist), 1u);
    EXPECT_EQ(pCF->Release(), 0u);
    // The object alone keeps the module in use.
    EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE);
    EXPECT_EQ(pPersist->Release(), 0u);
    EXPECT_EQ(m_pfnCanUnloadNow(), S_OK);
}

// Runs each way a creation can go wrong through one factory, and expects the right code, a null
// pointer and no leaked object.
TEST_F(ClassObjectTest, FailedCreationLeavesNoObject)
{
    struct Case {
        TestCreateMode mode;
        const IID* iid;
        HRESULT hr;
    } cases[] = {
        {CREATE_OK, &IID_IClassFactory, E_NOINTERFACE},  // lookup fails: the object goes
        {CREATE_OBJECT_WITH_FAILURE, &IID_IPersist, E_ACCESSDENIED},
        {CREATE_NULL_WITH_FAILURE, &IID_IPersist, E_INVALIDARG},
        {CREATE_NULL_WITH_SUCCESS, &IID_IPersist, E_OUTOFMEMORY},
        {CREATE_THROWS_BAD_ALLOC, &IID_IPersist, E_OUTOFMEMORY},
        {CREATE_THROWS_OTHER, &IID_IPersist, E_UNEXPECTED},
    };
    IClassFactory* pCF = GetFactory();
    ASSERT_NE(pCF, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "create mode " << c.mode);
        // The mode belongs to the module and stays until it is set again; the fixture puts it back
        // to CREATE_OK for the next test.
        m_pfnSetCreateMode(c.mode);
        void* pv = GARBAGE;
        // A failure code from the create function is passed on even if it returned an object,
        // while a null object reported as success turns into E_OUTOFMEMORY.
        EXPECT_EQ(pCF->CreateInstance(nullptr, *c.iid, &pv), c.hr);
        EXPECT_EQ(pv, nullptr);
        EXPECT_EQ(m_pfnObjectsActive(), 1) << "only the class object may be alive";
    }
    EXPECT_EQ(pCF->Release(), 0u);
}

TEST_F(ClassObjectTest, AggregatedCreationDelegatesToTheOuterObject)
{
    IClassFactory* pCF = GetFactory();
    ASSERT_NE(pCF, nullptr);
    COuter outer;

    void* pv = GARBAGE;
    // An aggregating caller may ask for IUnknown alone, as it needs the inner object's own
    // IUnknown to control its lifetime.
    EXPECT_EQ(pCF->CreateInstance(&outer, IID_IPersist, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(m_pfnObjectsActive(), 1);

    // The result is the inner object's private IUnknown. It goes straight into the outer object,
    // which forwards IPersist requests to it.
    ASSERT_EQ(pCF->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.m_pInner)), S_OK);
    EXPECT_EQ(outer.m_cRef, 1) << "the inner object holds no reference on the outer one";
    IUnknown* pInner = outer.m_pInner;

    // The inner IUnknown counts the inner object only.
    EXPECT_EQ(pInner->AddRef(), 2u);
    EXPECT_EQ(pInner->Release(), 1u);
    EXPECT_EQ(outer.m_cRef, 1);

    IPersist* pPersist = nullptr;
    ASSERT_EQ(pInner->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&pPersist)), S_OK);
    EXPECT_EQ(outer.m_cRef, 2) << "an interface's reference goes to the outer object";
    IUnknown* pIdentity = nullptr;
    ASSERT_EQ(pPersist->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity)), S_OK);
    // IUnknown asked of an inner interface must lead to the outer object, or the aggregate would
    // show two identities.
    EXPECT_EQ(pIdentity, static_cast<IUnknown*>(&outer));
    pIdentity->Release();
    pPersist->Release();
    EXPECT_EQ(outer.m_cRef, 1);

    // Asked through the outer object, the interface still comes from the inner one.
    ASSERT_EQ(outer.QueryInterface(IID_IPersist, reinterpret_cast<void**>(&pPersist)), S_OK);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(pPersist->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_OrloTestFilter));
    pPersist->Release();

    // The last private reference destroys the inner object; the pointer is then cleared so that
    // the outer one cannot forward to it.
    EXPECT_EQ(pInner->Release(), 0u);
    outer.m_pInner = nullptr;
    EXPECT_EQ(pCF->Release(), 0u);
}

// Locks are counted for the whole module, not per class object: two taken through one factory are
// undone through two others, going from 2 to 1 to 0.
TEST_F(ClassObjectTest, ServerLockKeepsTheModuleLoaded)
{
    IClassFactory* pCF = GetFactory();
    ASSERT_NE(pCF, nullptr);
    EXPECT_EQ(pCF->LockServer(TRUE), S_OK);
    EXPECT_EQ(pCF->LockServer(TRUE), S_OK);
    EXPECT_EQ(pCF->Release(), 0u);
    // With no object left, the locks alone must make the module refuse to unload.
    EXPECT_EQ(m_pfnObjectsActive(), 0);
    EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE);

    pCF = GetFactory(CLSID_OrloTestPlain);
    ASSERT_NE(pCF, nullptr);
    EXPECT_EQ(pCF->LockServer(FALSE), S_OK);
    EXPECT_EQ(pCF->Release(), 0u);
    EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE) << "one lock is left";

    pCF = GetFactory();
    ASSERT_NE(pCF, nullptr);
    EXPECT_EQ(pCF->LockServer(FALSE), S_OK);
    EXPECT_EQ(pCF->Release(), 0u);
    EXPECT_EQ(m_pfnCanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, EntryPointRecordsInstanceAndCallsInitRoutines)
{
    EXPECT_EQ(m_pfnModuleInstance(), m_hModule);
    // The init routine leaves its mark in the process environment, which can still be read once
    // the module is gone.
    WCHAR sz[16] = L"";
    EXPECT_GT(GetEnvironmentVariableW(ORLO_TEST_INIT_ENV, sz, 16), 0u);
    EXPECT_STREQ(sz, L"load");

    // The plain template has no init routine; unloading must still call the filter's.
    EXPECT_EQ(m_pfnCanUnloadNow(), S_OK);
    // The module's exports must not be called after this point, and the handle is cleared because
    // it is no longer valid.
    FreeLibrary(m_hModule);
    m_hModule = nullptr;
    EXPECT_GT(GetEnvironmentVariableW(ORLO_TEST_INIT_ENV, sz, 16), 0u);
    EXPECT_STREQ(sz, L"unload");
}

}  // namespace
