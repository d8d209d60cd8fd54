/*
 * Loads the DLL under test, binds its exports, and on the way out releases objects, asks the DLL
 * whether it may go, frees it and then closes COM.
 */
#include "DllTest.h"

std::wstring DistFile(const wchar_t* name) { return std::wstring(L"" ORLO_DIST_DIR_WIN) + L"\\" + name; }

void DllTest::SetUp()
{
    if (m_coinit != kNoCom) {
        ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, m_coinit));
        m_bComInitialised = true;
    }
    m_hModule = LoadLibraryExW(m_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(m_hModule, nullptr) << "cannot load " << testing::PrintToString(m_path) << ", error " << GetLastError();
    // A missing export fails the test but returns from Bind alone, so the remaining ones are still
    // bound.
    Bind(m_pfnGetClassObject, "DllGetClassObject");
    Bind(m_pfnCanUnloadNow, "DllCanUnloadNow");
    Bind(m_pfnRegister, "DllRegisterServer");
    Bind(m_pfnUnregister, "DllUnregisterServer");
}

void DllTest::TearDown()
{
    ReleaseAll();
    if (m_hModule) {
        // Stays null when the export was not found.
        if (m_pfnCanUnloadNow) {
            EXPECT_EQ(m_pfnCanUnloadNow(), S_OK) << "objects or locks of the DLL left alive";
        }
        FreeLibrary(m_hModule);
        m_hModule = nullptr;
    }
    if (m_bComInitialised)
        CoUninitialize();
}

std::wstring DllTest::LoadedPath() const
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(m_hModule, path, MAX_PATH);
    return path;
}
