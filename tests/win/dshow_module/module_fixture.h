// The test module, loaded by its full path for one test, with its test hooks bound; nothing of
// it may be left alive on the way out.
#pragma once

#include <windows.h>
#include <cguid.h>
#include <shlwapi.h>

#include <string>

#include "DllTest.h"
#include "test_module.h"

class ModuleTest : public DllTest {
protected:
    ModuleTest() : DllTest(ModulePath(), kNoCom) {}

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
        DllTest::SetUp();
        if (HasFatalFailure())
            return;
        Bind(m_pfnSetCreateMode, "TestSetCreateMode");
        Bind(m_pfnObjectsActive, "TestObjectsActive");
        Bind(m_pfnModuleInstance, "TestModuleInstance");
        if (HasFatalFailure())
            return;
        m_pfnSetCreateMode(CREATE_OK);
    }

    PFN_TestSetCreateMode m_pfnSetCreateMode = nullptr;
    PFN_TestObjectsActive m_pfnObjectsActive = nullptr;
    PFN_TestModuleInstance m_pfnModuleInstance = nullptr;
};
