// Self-registration of a module built on the base layer, against Wine's real registry, COM
// runtime and filter mappers, with a scripted mapper where a real one cannot fail on request.
#include "module_fixture.h"
#include "Mapper.h"
#include "Registry.h"

#include <dshow.h>

#include <string>
#include <thread>

namespace {

// The mapper's entries for clsid at or above dwMerit with an audio input pin; pName receives the
// entry's friendly name.
int MapperEntries(REFCLSID clsid, DWORD dwMerit, std::wstring* pName = nullptr)
{
    MapperEntry entry;
    const int n = MapperEntries(clsid, dwMerit, MEDIATYPE_Audio, nullptr, &entry);
    if (pName)
        *pName = entry.friendlyName;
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

TEST_F(RegisterTest, FallsBackToTheOlderMapper)
{
    // No newer mapper can be made, so that registration falls back to the older one.
    CRefusingFactory factory(REGDB_E_CLASSNOTREG);
    CClassOverride override(CLSID_FilterMapper2, &factory);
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
