// MetaOrlo.ax registered from a folder whose name the ANSI code page cannot hold (Cyrillic and
// CJK), by the registration tools a user has: the path registered is the module's own, COM
// loads the module from it, and the filter found through the mapper plays in Wine's graph.
#include <windows.h>
#include <dshow.h>
#include <mmreg.h>

#include <gtest/gtest.h>

#include <string>

#include "DllTest.h"
#include "MetaDataAcquirer.h"
#include "Registry.h"
#include "TestGraph.h"
#include "WavFiles.h"
#include "combase.h"
#include "scoped.h"

namespace {

const wchar_t* const kModuleFiles[] = {L"MetaOrlo.ax", L"MVIntrfu.dll", L"MetaOrlou.RSB"};

// Runs a command line and waits for it; its exit code, or ~0u when it cannot be started.
DWORD RunProcess(std::wstring commandLine)
{
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return ~0u;
    const CHandle process(pi.hProcess);
    const CHandle thread(pi.hThread);
    WaitForSingleObject(process.Get(), INFINITE);
    DWORD code = ~0u;
    GetExitCodeProcess(process.Get(), &code);
    return code;
}

// The filter made from the first mapper entry of our class, as a host that enumerates the
// audio filters makes it; null when there is none.
ComPtr<IBaseFilter> FilterFromMapper()
{
    ComPtr<IBaseFilter> filter;
    ComPtr<IFilterMapper2> mapper;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                mapper.ReleaseAndGetVoidAddressOf())))
        return filter;
    const GUID inTypes[2] = {MEDIATYPE_Audio, GUID_NULL};
    ComPtr<IEnumMoniker> monikers;
    if (FAILED(mapper->EnumMatchingFilters(monikers.ReleaseAndGetAddressOf(), 0, FALSE, 0, TRUE, 1, inTypes, nullptr,
                                           nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr)) ||
        !monikers)
        return filter;
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.ReleaseAndGetVoidAddressOf())))
            continue;
        CVariant clsid;
        if (FAILED(bag->Read(L"CLSID", clsid.Get(), nullptr)) || V_VT(clsid.Get()) != VT_BSTR ||
            _wcsicmp(V_BSTR(clsid.Get()), GuidText(CLSID_OrloMetadata).c_str()) != 0)
            continue;
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.ReleaseAndGetVoidAddressOf());
        break;
    }
    return filter;
}

class WidePathRegistration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_HRESULT_SUCCEEDED(CoInitialize(nullptr));
        m_folder = TempPath(L"Музыка 音楽 plug-in");
        ASSERT_TRUE(CreateDirectoryW(m_folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        for (const wchar_t* name : kModuleFiles)
            ASSERT_TRUE(CopyFileW(DistFile(name).c_str(), (m_folder + L"\\" + name).c_str(), FALSE))
                << "cannot copy " << testing::PrintToString(std::wstring(name));
        m_wav = WriteWav(L"wide.wav", kPcm, MakePcm(kPcm, Signal::Varied));
        ASSERT_FALSE(m_wav.empty());
    }
    void TearDown() override
    {
        // Leave the prefix as the other programs expect it: not registered.
        RunProcess(L"regsvr32.exe /u /s \"" + ModulePath() + L"\"");
        CoFreeUnusedLibraries();
        CoUninitialize();
        for (const wchar_t* name : kModuleFiles)
            DeleteFileW((m_folder + L"\\" + name).c_str());
        RemoveDirectoryW(m_folder.c_str());
        DeleteFileW(m_wav.c_str());
    }

    std::wstring ModulePath() const { return m_folder + L"\\MetaOrlo.ax"; }

    static constexpr PcmTrack kPcm = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 2};
    std::wstring m_folder;
    std::wstring m_wav;
};

TEST_F(WidePathRegistration, TheRegisteredPathIsTheModulesAndTheFilterPlays)
{
    const struct {
        const char* tool;
        std::wstring commandLine;
        bool exitCodeIsTheResult;
    } tools[] = {
        {"regsvr32", L"regsvr32.exe /s \"" + ModulePath() + L"\"", true},
        // It registers MediaDatabase.dll from the folder too, which is not there: that one fails.
        {"orlo-host register", L"\"" + DistFile(L"orlo-host.exe") + L"\" register \"" + m_folder + L"\"", false},
    };
    const std::wstring server = ClassKey(CLSID_OrloMetadata) + L"\\InprocServer32";
    for (const auto& t : tools) {
        SCOPED_TRACE(t.tool);
        ASSERT_EQ(0u, RunProcess(L"regsvr32.exe /u /s \"" + ModulePath() + L"\""));
        ASSERT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloMetadata)));

        const DWORD code = RunProcess(t.commandLine);
        if (t.exitCodeIsTheResult) {
            EXPECT_EQ(0u, code);
        }
        const std::wstring registered = RegString(HKEY_CLASSES_ROOT, server, nullptr);
        EXPECT_EQ(0, lstrcmpiW(registered.c_str(), ModulePath().c_str()))
            << "registered " << testing::PrintToString(registered);
        const HANDLE hFile =
            CreateFileW(registered.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, hFile) << "the registered path does not open";
        if (hFile != INVALID_HANDLE_VALUE)
            CloseHandle(hFile);

        {
            ComPtr<IBaseFilter> filter = FilterFromMapper();
            ASSERT_TRUE(filter) << "the filter is not found through the mapper";
            WCHAR loaded[MAX_PATH] = {};
            GetModuleFileNameW(GetModuleHandleW(L"MetaOrlo.ax"), loaded, MAX_PATH);
            EXPECT_EQ(0, lstrcmpiW(loaded, ModulePath().c_str())) << "COM loaded " << testing::PrintToString(loaded);

            SampleRecorder recorder;
            TestGraph graph;
            ASSERT_HRESULT_SUCCEEDED(graph.Build(m_wav, filter.Get(), &recorder)) << graph.lastFailure;
            ASSERT_HRESULT_SUCCEEDED(graph.Play());
            graph.Teardown();
            EXPECT_EQ(MakePcm(kPcm, Signal::Varied), recorder.Concatenated()) << "the audio did not pass unchanged";
        }
        CoFreeUnusedLibraries();
    }
}

}  // namespace
