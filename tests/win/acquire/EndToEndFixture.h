// The fixture of the end-to-end acquire tests: the media database component registered from
// the dist folder, a "Location" of the test's own, generated tracks, and what the component
// reads back of a track.
#pragma once

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ComTest.h"
#include "FilterHolder.h"
#include "TestGraph.h"
#include "WavFiles.h"
#include "LocationSupport.h"
#include "MediaDatabase.h"
#include "combase.h"

inline constexpr wchar_t kDateId[] = MEDIADB_ACQUIRE_DATE_ID;

std::vector<BYTE> ReadFileBytes(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::vector<BYTE>& bytes);

// The results start at -1 to mark steps that were not reached. If the component cannot be created,
// for example, openResult, profileResult and dateResult all stay -1.
struct StoredTrack {
    LONG openResult = -1;
    LONG profileResult = -1;
    LONG dateResult = -1;
    std::vector<BYTE> profile;
    VARTYPE dateType = VT_EMPTY;
    DATE date = 0;
    LONG trackCount = -1;
};

// Reads a track's two values through the component, as a host would.
StoredTrack ReadTrack(const std::wstring& dbPath, const wchar_t* key);

std::vector<BYTE> Bytes(const LevelProfile& profile);

// Fits both exports looked up below, DllRegisterServer and DllCanUnloadNow, which take no
// arguments and return an HRESULT.
typedef HRESULT(STDAPICALLTYPE* PFN_DLLFUNC)();

// The component DLL is loaded and registered once for the suite, while COM, the database folder
// and the object counts are set up again for each test. A test writes a track with Wav, runs it
// through PlayAndAcquire, and compares the returned profile with what ReadTrack finds under
// m_dbPath.
class AcquireEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string dist = ORLO_DIST_DIR_WIN;
        // The path is widened character by character, which is correct for ASCII paths.
        const std::wstring dll = std::wstring(dist.begin(), dist.end()) + L"\\MediaDatabase.dll";
        s_hDatabase = LoadLibraryW(dll.c_str());
        ASSERT_NE(nullptr, s_hDatabase) << "MediaDatabase.dll not found in the dist folder";
        // The cast goes through void* because compilers may warn about a direct cast between
        // unrelated function pointer types.
        auto reg =
            reinterpret_cast<PFN_DLLFUNC>(reinterpret_cast<void*>(GetProcAddress(s_hDatabase, "DllRegisterServer")));
        ASSERT_NE(nullptr, reg);
        ASSERT_HRESULT_SUCCEEDED(reg());
    }
    static void TearDownTestSuite()
    {
        if (s_hDatabase)
            FreeLibrary(s_hDatabase);
        s_hDatabase = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, s_hDatabase);
        ASSERT_HRESULT_SUCCEEDED(CoInitialize(nullptr));
        // The counts are taken before the test creates a filter, so TearDown can compare against
        // them even if the process already held objects.
        m_nObjectsAtStart = CBaseObject::ObjectsActive();
        m_nLocksAtStart = ServerLocks();
        m_pLocation.reset(new LocationGuard());
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = info->name();
        // The test's name is part of the folder, so tests with different names do not see each
        // other's database.
        m_folder = TempPath(L"acq-" + std::wstring(name.begin(), name.end()));
        WriteLocation(m_folder);
        m_dbPath = m_folder + L"\\" MEDIADB_FILE_NAME;
    }

    // Leaks are checked while COM is still initialised and the DLL still loaded. By now the test
    // must have released its filters and database objects, or the counts and DllCanUnloadNow
    // report them.
    void TearDown() override
    {
        EXPECT_EQ(m_nObjectsAtStart, CBaseObject::ObjectsActive()) << "module objects left alive";
        EXPECT_EQ(m_nLocksAtStart, ServerLocks());
        CoFreeUnusedLibraries();
        auto canUnload =
            reinterpret_cast<PFN_DLLFUNC>(reinterpret_cast<void*>(GetProcAddress(s_hDatabase, "DllCanUnloadNow")));
        ASSERT_NE(nullptr, canUnload);
        EXPECT_EQ(S_OK, canUnload()) << "the database component still has objects";
        m_pLocation.reset();
        for (const std::wstring& f : m_files)
            DeleteFileW(f.c_str());
        // The database file is deleted before its folder because RemoveDirectoryW removes empty
        // directories only.
        DeleteFileW(m_dbPath.c_str());
        RemoveDirectoryW(m_folder.c_str());
        CoUninitialize();
    }

    std::wstring Wav(const wchar_t* name, DWORD seconds, Signal signal)
    {
        // 16-bit stereo at 44100 Hz; the last field is the length, so 3 seconds give 132300.
        const PcmTrack format = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * seconds};
        return Wav(name, format, MakePcm(format, signal));
    }
    std::wstring Wav(const wchar_t* name, const PcmTrack& format, const std::vector<uint8_t>& data)
    {
        const std::wstring path = WriteWav(name, format, data);
        // The path is remembered so that TearDown can delete the file.
        m_files.push_back(path);
        return path;
    }

    // Plays the track through a new filter, as the host does, and acquires. Returns the profile
    // the run measured, taken from the engine just before Acquire.
    LevelProfile PlayAndAcquire(const std::wstring& wav, LONG seconds, const wchar_t* key, LONG* pResult)
    {
        LevelProfile measured;
        // The early return below hands this struct back, so it must have defined contents. A
        // *pResult of -1 then tells the caller that Acquire was not called.
        std::memset(&measured, 0, sizeof(measured));
        *pResult = -1;
        // Declared before the acquirer, so the acquirer's reference is released before the filter
        // holder is destroyed.
        FilterHolder filter;
        EXPECT_HRESULT_SUCCEEDED(filter.CreateResult());
        ComPtr<IMetaDataAcquirer> acquirer = filter.AcquirerForTrack(key, seconds);
        if (!acquirer)
            return measured;
        {
            // The inner scope destroys the graph before the profile is read, so playback has been
            // torn down by the time the engine is finished.
            TestGraph graph;
            EXPECT_HRESULT_SUCCEEDED(graph.Build(wav, filter.Base(), nullptr, true));
            EXPECT_HRESULT_SUCCEEDED(graph.Play());
            graph.Teardown();
        }
        measured = FinishedProfile(filter.Get());  // a second Finish, in Acquire, changes nothing
        *pResult = acquirer->Acquire();
        // This is also why the profile is read before Acquire: afterwards there is no engine left
        // to ask.
        EXPECT_EQ(nullptr, MetaOrloFilterProbe::Engine(filter.Get())) << "after a commit the engine is gone";
        return measured;
    }

    // Static because the suite functions, which have no fixture object, share it with the tests.
    static inline HMODULE s_hDatabase = nullptr;
    std::wstring m_folder;
    std::wstring m_dbPath;
    std::vector<std::wstring> m_files;

private:
    LONG m_nObjectsAtStart = 0;
    LONG m_nLocksAtStart = 0;
    std::unique_ptr<LocationGuard> m_pLocation;
};
