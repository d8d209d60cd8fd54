// The delivered MetaOrlo.ax, loaded from dist/win32 by its full path, with its four exports.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "MetaDataAcquirer.h"

// Gives host tests the module from the dist folder with its entry points bound and COM initialised
// on the test's thread as a single-threaded apartment. SetUp starts COM, loads the module and then
// binds; TearDown goes the opposite way, after checking that nothing in the module is still alive.
// Tests derive from the fixture and must release their objects before they end.
inline std::wstring DistFile(const wchar_t* name) { return std::wstring(L"" ORLO_DIST_DIR_WIN) + L"\\" + name; }

inline std::wstring GuidText(REFGUID guid)
{
    // The braced text is 38 characters and a terminator, so 40 is enough.
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

class RealModuleTest : public ::testing::Test {
protected:
    typedef HRESULT(STDAPICALLTYPE* PFN_DllGetClassObject)(REFCLSID, REFIID, void**);
    typedef HRESULT(STDAPICALLTYPE* PFN_DllVoid)();

    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // Set only after success, S_FALSE included, because each successful initialisation needs
        // one CoUninitialize and a failed one must have none.
        m_bCom = true;
        m_path = DistFile(L"MetaOrlo.ax");
        m_hModule = LoadLibraryExW(m_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(m_hModule, nullptr) << "cannot load " << std::string(m_path.begin(), m_path.end()) << ", error "
                                      << GetLastError();
        Bind(m_pfnGetClassObject, "DllGetClassObject");
        Bind(m_pfnCanUnloadNow, "DllCanUnloadNow");
        Bind(m_pfnRegister, "DllRegisterServer");
        Bind(m_pfnUnregister, "DllUnregisterServer");
    }

    void TearDown() override
    {
        if (m_hModule) {
            if (m_pfnCanUnloadNow) {
                EXPECT_EQ(m_pfnCanUnloadNow(), S_OK) << "objects or locks of the module left alive";
            }
            FreeLibrary(m_hModule);
        }
        if (m_bCom)
            CoUninitialize();
    }

    template <class F>
    void Bind(F& pfn, const char* name)
    {
        pfn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m_hModule, name)));
        // A fatal assertion in a helper leaves only the helper, so SetUp goes on and reports every
        // missing export; the test body is then skipped.
        ASSERT_NE(pfn, nullptr) << name << " is not exported";
    }

    // The module's own full path as the loader has it, which registration must write.
    std::wstring LoadedPath() const
    {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(m_hModule, path, MAX_PATH);
        return path;
    }

    bool m_bCom = false;
    std::wstring m_path;
    HMODULE m_hModule = nullptr;
    PFN_DllGetClassObject m_pfnGetClassObject = nullptr;
    PFN_DllVoid m_pfnCanUnloadNow = nullptr;
    PFN_DllVoid m_pfnRegister = nullptr;
    PFN_DllVoid m_pfnUnregister = nullptr;
};
