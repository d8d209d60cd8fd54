// Self-registration of a module built on the base layer, against Wine's real registry, COM
// runtime and filter mappers, with a scripted mapper where a real one cannot fail on request.
#include "module_fixture.h"
#include "Registry.h"

#include <dshow.h>

#include <string>
#include <thread>

namespace {

std::wstring PropertyString(IPropertyBag* pBag, LPCWSTR pName)
{
    VARIANT var;
    VariantInit(&var);
    std::wstring s;
    if (SUCCEEDED(pBag->Read(pName, &var, nullptr)) && var.vt == VT_BSTR)
        s = var.bstrVal;
    VariantClear(&var);
    return s;
}

// How many DirectShow filter entries the real mapper holds for clsid at or above dwMerit with an
// audio input pin; pName receives the entry's friendly name.
int MapperEntries(REFCLSID clsid, DWORD dwMerit, std::wstring* pName = nullptr)
{
    IFilterMapper2* pMapper = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&pMapper))))
        return -1;
    const GUID types[2] = {MEDIATYPE_Audio, GUID_NULL};
    IEnumMoniker* pEnum = nullptr;
    int n = 0;
    if (SUCCEEDED(pMapper->EnumMatchingFilters(&pEnum, 0, FALSE, dwMerit, TRUE, 1, types, nullptr, nullptr, FALSE,
                                               FALSE, 0, nullptr, nullptr, nullptr)) &&
        pEnum) {
        IMoniker* pMoniker = nullptr;
        while (pEnum->Next(1, &pMoniker, nullptr) == S_OK) {
            IPropertyBag* pBag = nullptr;
            if (SUCCEEDED(
                    pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&pBag)))) {
                CLSID found = GUID_NULL;
                const std::wstring s = PropertyString(pBag, L"CLSID");
                if (SUCCEEDED(CLSIDFromString(const_cast<LPOLESTR>(s.c_str()), &found)) && IsEqualCLSID(found, clsid)) {
                    n++;
                    if (pName)
                        *pName = PropertyString(pBag, L"FriendlyName");
                }
                pBag->Release();
            }
            pMoniker->Release();
        }
        pEnum->Release();
    }
    pMapper->Release();
    return n;
}

// The older mapper keeps its entries in the registry: a "Filter" key and pins under the class key.
std::wstring OldMapperKey(REFCLSID clsid)
{
    WCHAR sz[39];
    StringFromGUID2(clsid, sz, 39);
    return std::wstring(L"Filter\\") + sz;
}

class RegisterTest : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        m_bComInit = true;
        // Start from a clean prefix even after an aborted run.
        ASSERT_EQ(m_pfnUnregister(), S_OK);
    }

    void TearDown() override
    {
        if (m_pfnUnregister) {
            EXPECT_EQ(m_pfnUnregister(), S_OK);
            ExpectNothingRegistered();
        }
        if (m_bComInit)
            CoUninitialize();
        ModuleTest::TearDown();
    }

    void ExpectServerKeys(REFCLSID clsid, LPCWSTR pName)
    {
        const std::wstring key = ClassKey(clsid);
        EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key, nullptr), pName);
        EXPECT_EQ(
            _wcsicmp(RegString(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", nullptr).c_str(), ModulePath().c_str()), 0)
            << "server path "
            << testing::PrintToString(RegString(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", nullptr));
        EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel"), L"Both");
    }

    void ExpectNothingRegistered()
    {
        EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloTestFilter)));
        EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloTestPlain)));
        EXPECT_EQ(MapperEntries(CLSID_OrloTestFilter, 0), 0);
        EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, OldMapperKey(CLSID_OrloTestFilter)));
    }

    bool m_bComInit = false;
};

TEST_F(RegisterTest, RegisterWritesServerKeysAndFilterEntry)
{
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first registration" : "registered again");
        ASSERT_EQ(m_pfnRegister(), S_OK);
        ExpectServerKeys(CLSID_OrloTestFilter, ORLO_TEST_FILTER_NAME);
        ExpectServerKeys(CLSID_OrloTestPlain, ORLO_TEST_PLAIN_NAME);

        std::wstring name;
        EXPECT_EQ(MapperEntries(CLSID_OrloTestFilter, ORLO_TEST_FILTER_MERIT, &name), 1);
        EXPECT_EQ(name, ORLO_TEST_FILTER_NAME);
        EXPECT_EQ(MapperEntries(CLSID_OrloTestFilter, ORLO_TEST_FILTER_MERIT + 1), 0) << "merit too high";
        EXPECT_EQ(MapperEntries(CLSID_OrloTestPlain, 0), 0) << "no setup record, no filter entry";
    }
}

TEST_F(RegisterTest, UnregisterRemovesKeysWithAllSubkeys)
{
    ASSERT_EQ(m_pfnRegister(), S_OK);
    // Keys someone else left below ours go too.
    HKEY hKey = nullptr;
    const std::wstring deep = ClassKey(CLSID_OrloTestFilter) + L"\\InprocServer32\\Extra\\Deeper";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, deep.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(hKey);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (ClassKey(CLSID_OrloTestPlain) + L"\\Other").c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(hKey);

    EXPECT_EQ(m_pfnUnregister(), S_OK);
    ExpectNothingRegistered();
    // Missing keys and mapper entries count as removed.
    EXPECT_EQ(m_pfnUnregister(), S_OK);
    ExpectNothingRegistered();
}

// Refuses to make the newer mapper, so that registration falls back to the older one.
class CNoMapperFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return REGDB_E_CLASSNOTREG;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// Puts pFactory in place of the real filter mapper 2 for this apartment while it lives.
class CMapperOverride {
public:
    explicit CMapperOverride(IClassFactory* pFactory)
    {
        m_hr =
            CoRegisterClassObject(CLSID_FilterMapper2, pFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_dwCookie);
    }
    ~CMapperOverride()
    {
        if (SUCCEEDED(m_hr))
            CoRevokeClassObject(m_dwCookie);
    }
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
    DWORD m_dwCookie = 0;
};

TEST_F(RegisterTest, FallsBackToTheOlderMapper)
{
    CNoMapperFactory factory;
    CMapperOverride override(&factory);
    ASSERT_EQ(override.Result(), S_OK);
    IFilterMapper2* pMapper = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(&pMapper)),
              REGDB_E_CLASSNOTREG)
        << "the override is not in effect";

    ASSERT_EQ(m_pfnRegister(), S_OK);
    ExpectServerKeys(CLSID_OrloTestFilter, ORLO_TEST_FILTER_NAME);
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, OldMapperKey(CLSID_OrloTestFilter), nullptr), ORLO_TEST_FILTER_NAME);
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, OldMapperKey(CLSID_OrloTestPlain)));
    const std::wstring pins = ClassKey(CLSID_OrloTestFilter) + L"\\Pins";
    EXPECT_EQ(RegDword(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloTestFilter), L"Merit"),
              static_cast<DWORD>(ORLO_TEST_FILTER_MERIT));
    EXPECT_EQ(RegDword(HKEY_CLASSES_ROOT, pins + L"\\Input", L"Direction"), 0u);
    EXPECT_EQ(RegDword(HKEY_CLASSES_ROOT, pins + L"\\Output", L"Direction"), 1u);
    EXPECT_TRUE(RegKeyExists(HKEY_CLASSES_ROOT, pins + L"\\Output\\Types\\{73647561-0000-0010-8000-00AA00389B71}"))
        << "the output pin's audio type";

    // The pins' keys lie several levels below the class key.
    EXPECT_EQ(m_pfnUnregister(), S_OK);
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, OldMapperKey(CLSID_OrloTestFilter)));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloTestFilter)));
}

// Registration from a thread of another apartment must leave that thread's COM as it was.
TEST_F(RegisterTest, CallerInMultithreadedApartmentKeepsCom)
{
    HRESULT hrRegister = E_PENDING, hrUnregister = E_PENDING, hrAfter = E_PENDING;
    std::thread t([&] {
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
            return;
        hrRegister = m_pfnRegister();
        hrUnregister = m_pfnUnregister();
        IUnknown* pUnk = nullptr;
        hrAfter = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&pUnk));
        if (pUnk)
            pUnk->Release();
        CoUninitialize();
    });
    t.join();
    EXPECT_EQ(hrRegister, S_OK);
    EXPECT_EQ(hrUnregister, S_OK);
    EXPECT_EQ(hrAfter, S_OK) << "COM was uninitialised under the caller";
}

}  // namespace
