// Loads the test module by its full path for one test and checks on the way out that nothing
// of it is left alive.
#pragma once

#include <windows.h>
#include <cguid.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <string>

#include "test_module.h"

class ModuleTest : public ::testing::Test {
protected:
    typedef HRESULT(STDAPICALLTYPE* PFN_DllGetClassObject)(REFCLSID, REFIID, void**);
    typedef HRESULT(STDAPICALLTYPE* PFN_DllVoid)();

    static std::wstring ModulePath()
    {
        WCHAR sz[MAX_PATH];
        GetModuleFileNameW(nullptr, sz, MAX_PATH);
        PathRemoveFileSpecW(sz);
        PathAppendW(sz, ORLO_TEST_MODULE_FILE);
        return sz;
    }

    void SetUp() override
    {
        // The init routine must set this afresh on this load.
        SetEnvironmentVariableW(ORLO_TEST_INIT_ENV, nullptr);
        m_hModule = LoadLibraryW(ModulePath().c_str());
        ASSERT_NE(m_hModule, nullptr) << "cannot load the test module, error " << GetLastError();
        Bind(m_pfnGetClassObject, "DllGetClassObject");
        Bind(m_pfnCanUnloadNow, "DllCanUnloadNow");
        Bind(m_pfnRegister, "DllRegisterServer");
        Bind(m_pfnUnregister, "DllUnregisterServer");
        Bind(m_pfnSetCreateMode, "TestSetCreateMode");
        Bind(m_pfnObjectsActive, "TestObjectsActive");
        Bind(m_pfnModuleInstance, "TestModuleInstance");
        if (HasFatalFailure())
            return;
        m_pfnSetCreateMode(CREATE_OK);
    }

    void TearDown() override
    {
        if (!m_hModule)
            return;
        if (m_pfnCanUnloadNow) {
            EXPECT_EQ(m_pfnCanUnloadNow(), S_OK) << "objects or locks of the module left alive";
        }
        FreeLibrary(m_hModule);
        m_hModule = nullptr;
    }

    template <class F>
    void Bind(F& pfn, const char* name)
    {
        pfn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m_hModule, name)));
        ASSERT_NE(pfn, nullptr) << name << " is not exported";
    }

    HMODULE m_hModule = nullptr;
    PFN_DllGetClassObject m_pfnGetClassObject = nullptr;
    PFN_DllVoid m_pfnCanUnloadNow = nullptr;
    PFN_DllVoid m_pfnRegister = nullptr;
    PFN_DllVoid m_pfnUnregister = nullptr;
    PFN_TestSetCreateMode m_pfnSetCreateMode = nullptr;
    PFN_TestObjectsActive m_pfnObjectsActive = nullptr;
    PFN_TestModuleInstance m_pfnModuleInstance = nullptr;
};
