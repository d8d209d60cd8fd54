// A COM server DLL loaded by its full path for one test, as COM loads an in-process server (its
// own folder searched first for what it imports), with its four exports bound, and COM on the
// test's thread unless kNoCom. On the way out DllCanUnloadNow must say S_OK: nothing of the DLL
// left alive.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

// A file of the Windows deliverables (dist/win32).
std::wstring DistFile(const wchar_t* name);

class DllTest : public ::testing::Test {
protected:
    typedef HRESULT(STDAPICALLTYPE* PFN_DllGetClassObject)(REFCLSID, REFIID, void**);
    typedef HRESULT(STDAPICALLTYPE* PFN_DllVoid)();
    static constexpr DWORD kNoCom = 0xFFFFFFFF;

    DllTest(std::wstring path, DWORD coinit) : m_path(std::move(path)), m_coinit(coinit) {}
    void SetUp() override;
    void TearDown() override;
    // Releases what a fixture keeps of the DLL's objects, before DllCanUnloadNow is asked.
    virtual void ReleaseAll() {}

    template <class F>
    void Bind(F& pfn, const char* name)
    {
        pfn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m_hModule, name)));
        ASSERT_NE(pfn, nullptr) << name << " is not exported";
    }
    // The DLL's own full path as the loader has it, which registration must write.
    std::wstring LoadedPath() const;

    const std::wstring m_path;
    HMODULE m_hModule = nullptr;
    PFN_DllGetClassObject m_pfnGetClassObject = nullptr;
    PFN_DllVoid m_pfnCanUnloadNow = nullptr;
    PFN_DllVoid m_pfnRegister = nullptr;
    PFN_DllVoid m_pfnUnregister = nullptr;

private:
    const DWORD m_coinit;
    bool m_bComInitialised = false;
};
