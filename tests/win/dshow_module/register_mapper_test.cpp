// Registration against a scripted filter mapper: what it is handed, and how its failures travel.
#include "module_fixture.h"
#include "Registry.h"

#include <dshow.h>

#include <string>
#include <vector>

namespace {

// One recorded call. The flags note which optional arguments were null, so the tests can check
// them without keeping the pointers.
struct MapperCall {
    std::string op;  // "unregister" or "register"
    CLSID clsid;
    bool bNoCategory;
    bool bNoInstance;
    bool bNoMoniker;
    std::wstring name;
    // A shallow copy: rgPins still points at the caller's array, which must outlive the checks
    // that read it.
    REGFILTER2 rf2;
};

// Plays the filter mapper 2 with scripted results, recording every call; also its own factory.
class CScriptedMapper : public IFilterMapper2, public IClassFactory {
public:
    // The scripted results are returned after the call is recorded, so failing calls are counted
    // too.
    HRESULT m_hrUnregister = S_OK;
    HRESULT m_hrRegister = S_OK;
    std::vector<MapperCall> m_calls;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        // Both bases derive from IUnknown, so each answer needs its own cast. IUnknown is answered
        // through the mapper side every time, which keeps the object's identity constant.
        if (riid == IID_IUnknown || riid == IID_IFilterMapper2)
            *ppv = static_cast<IFilterMapper2*>(this);
        else if (riid == IID_IClassFactory)
            *ppv = static_cast<IClassFactory*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    // Counts without deleting, because the mapper is a member of the fixture; TearDown uses the
    // count to find leaks.
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_cRef); }

    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override
    {
        if (pOuter) {
            *ppv = nullptr;
            return CLASS_E_NOAGGREGATION;
        }
        // Creation returns this same object, so the test's script and call list apply whichever
        // way the module obtains the mapper.
        return QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

    STDMETHODIMP CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP UnregisterFilter(const CLSID* pCategory, LPCOLESTR szInstance, REFCLSID clsid) override
    {
        // Unregistering has no moniker, name or filter record, so those fields get fixed fillers.
        m_calls.push_back({"unregister", clsid, pCategory == nullptr, szInstance == nullptr, true, L"", {}});
        return m_hrUnregister;
    }
    STDMETHODIMP RegisterFilter(REFCLSID clsid, LPCWSTR pName, IMoniker** ppMoniker, const CLSID* pCategory,
                                LPCOLESTR szInstance, const REGFILTER2* prf2) override
    {
        m_calls.push_back({"register", clsid, pCategory == nullptr, szInstance == nullptr, ppMoniker == nullptr,
                           pName ? pName : L"", prf2 ? *prf2 : REGFILTER2{}});
        return m_hrRegister;
    }
    STDMETHODIMP EnumMatchingFilters(IEnumMoniker**, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*, const REGPINMEDIUM*,
                                     const CLSID*, BOOL, BOOL, DWORD, const GUID*, const REGPINMEDIUM*,
                                     const CLSID*) override
    {
        return E_NOTIMPL;
    }

    LONG m_cRef = 1;
};

class MapperScriptTest : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        m_bComInit = true;
        // With this class object registered, a request for the filter mapper in this process
        // reaches the scripted one instead of the one in the registry.
        ASSERT_EQ(CoRegisterClassObject(CLSID_FilterMapper2, static_cast<IClassFactory*>(&m_mapper),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_dwCookie),
                  S_OK);
    }

    void TearDown() override
    {
        // Revoking comes first: it lets the cleanup below reach the real mapper and drops COM's
        // reference before the count is checked. A zero cookie means that nothing was registered.
        if (m_dwCookie)
            CoRevokeClassObject(m_dwCookie);
        // The pointer is null if loading the module failed, and then there is nothing to clean up.
        if (m_pfnUnregister) {
            // Clean up through the real mapper.
            EXPECT_EQ(m_pfnUnregister(), S_OK);
            EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloTestFilter)));
            EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloTestPlain)));
        }
        EXPECT_EQ(m_mapper.m_cRef, 1) << "the mapper was not released";
        // Must come after the calls above that need COM, and is skipped when CoInitialize was not
        // reached or failed.
        if (m_bComInit)
            CoUninitialize();
        ModuleTest::TearDown();
    }

    CScriptedMapper m_mapper;
    DWORD m_dwCookie = 0;
    bool m_bComInit = false;
};

// The old entry is removed before the new one is written, and a missing old entry must not stop
// the registration.
TEST_F(MapperScriptTest, RegistrationHandsTheSetupRecordToTheMapper)
{
    m_mapper.m_hrUnregister = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);  // nothing there yet
    ASSERT_EQ(m_pfnRegister(), S_OK);

    ASSERT_EQ(m_mapper.m_calls.size(), 2u) << "only the template with a setup record is mapped";
    const MapperCall& un = m_mapper.m_calls[0];
    EXPECT_EQ(un.op, "unregister");
    EXPECT_TRUE(IsEqualCLSID(un.clsid, CLSID_OrloTestFilter));
    EXPECT_TRUE(un.bNoCategory && un.bNoInstance);

    const MapperCall& reg = m_mapper.m_calls[1];
    EXPECT_EQ(reg.op, "register");
    EXPECT_TRUE(IsEqualCLSID(reg.clsid, CLSID_OrloTestFilter));
    EXPECT_EQ(reg.name, ORLO_TEST_FILTER_NAME);
    EXPECT_TRUE(reg.bNoCategory && reg.bNoInstance && reg.bNoMoniker);
    // The version tells which form of pin list the record carries; version 1 is the one with cPins
    // and rgPins read below.
    EXPECT_EQ(reg.rf2.dwVersion, 1u);
    EXPECT_EQ(reg.rf2.dwMerit, static_cast<DWORD>(ORLO_TEST_FILTER_MERIT));
    ASSERT_EQ(reg.rf2.cPins, 2u);
    ASSERT_NE(reg.rf2.rgPins, nullptr);
    EXPECT_STREQ(reg.rf2.rgPins[0].strName, L"Input");
    EXPECT_FALSE(reg.rf2.rgPins[0].bOutput);
    EXPECT_STREQ(reg.rf2.rgPins[1].strName, L"Output");
    EXPECT_TRUE(reg.rf2.rgPins[1].bOutput);
    EXPECT_TRUE(IsEqualGUID(*reg.rf2.rgPins[1].lpMediaType[0].clsMajorType, MEDIATYPE_Audio));
}

// Each case scripts the mapper's two results, then checks the returned code, how many mapper calls
// were made and whether the server keys remain.
TEST_F(MapperScriptTest, MapperFailuresAreReturned)
{
    const HRESULT hrNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    struct Case {
        const char* what;
        BOOL bRegister;
        HRESULT hrUnregister, hrRegister;
        HRESULT hrExpected;
        size_t nCalls;
        bool bKeysAfter;
    } cases[] = {
        // A failed filter entry leaves the server keys written before it.
        {"register fails", TRUE, S_OK, E_ACCESSDENIED, E_ACCESSDENIED, 2, true},
        {"old entry cannot go", TRUE, E_ACCESSDENIED, S_OK, E_ACCESSDENIED, 1, true},
        {"register reports not found", TRUE, S_OK, hrNotFound, S_OK, 2, true},
        // Unregistering keeps the server keys unless the mapper entry went.
        {"unregister fails", FALSE, E_FAIL, S_OK, E_FAIL, 1, true},
        {"unregister finds nothing", FALSE, hrNotFound, S_OK, S_OK, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Registering starts from nothing, unregistering from a full registration.
        m_mapper.m_hrUnregister = m_mapper.m_hrRegister = S_OK;
        // The opposite operation runs first with a mapper that succeeds, to set up the starting
        // state: no keys before registering, full keys before unregistering.
        ASSERT_EQ(c.bRegister ? m_pfnUnregister() : m_pfnRegister(), S_OK);
        ASSERT_EQ(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloTestFilter)), !c.bRegister);
        // Drops the calls made by that preparation, so that the count below covers the tested
        // operation alone.
        m_mapper.m_calls.clear();

        m_mapper.m_hrUnregister = c.hrUnregister;
        m_mapper.m_hrRegister = c.hrRegister;
        EXPECT_EQ(c.bRegister ? m_pfnRegister() : m_pfnUnregister(), c.hrExpected);
        // Registering makes two calls, unregister and then register, but stops after one if the
        // old entry cannot be removed. Unregistering makes one.
        EXPECT_EQ(m_mapper.m_calls.size(), c.nCalls);
        EXPECT_EQ(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloTestFilter)), c.bKeysAfter);
        // The plain class has no mapper entry, yet its keys must stay or go together with the
        // filter's.
        EXPECT_EQ(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloTestPlain)), c.bKeysAfter);
    }
}

}  // namespace
