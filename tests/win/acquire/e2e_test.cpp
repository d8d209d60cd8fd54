// Acquire end to end: generated tracks played through the filter in Wine's graphs, committed
// to the media database stand-in through MVIntrfu.dll, and read back through the component,
// also from a second process.
#include <windows.h>
#include <oleauto.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "ComTest.h"
#include "FilterHolder.h"
#include "TestGraph.h"
#include "WavFiles.h"
#include "LocationSupport.h"
#include "MediaDatabase.h"
#include "combase.h"

namespace {

const wchar_t kDateId[] = L"Last_Acquire_Date";

// Exit codes of the --verify child.
enum : int { VERIFY_OK = 0, VERIFY_USAGE = 1, VERIFY_OPEN = 2, VERIFY_PROFILE = 3, VERIFY_DATE = 4 };

std::vector<BYTE> ReadFileBytes(const std::wstring& path)
{
    std::vector<BYTE> bytes;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f)
        return bytes;
    BYTE buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

bool WriteFileBytes(const std::wstring& path, const std::vector<BYTE>& bytes)
{
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    fclose(f);
    return ok;
}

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
StoredTrack ReadTrack(const std::wstring& dbPath, const wchar_t* key)
{
    StoredTrack t;
    ComPtr<IMediaDatabase> db;
    if (FAILED(CoCreateInstance(CLSID_MediaDatabase, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaDatabase,
                                db.ReleaseAndGetVoidAddressOf())))
        return t;
    t.openResult = db->Open(dbPath.c_str(), MDB_OPEN_CREATE);
    if (t.openResult != MDB_OK && t.openResult != MDB_S_JOINED)
        return t;
    VARIANT v;
    t.profileResult = db->GetAttributeValue(key, MDA_LEVELGRAM_ATTRIBUTE_ID, &v);
    if (t.profileResult == MDB_OK) {
        if (V_VT(&v) == (VT_ARRAY | VT_UI1)) {
            BYTE* p = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(V_ARRAY(&v), reinterpret_cast<void**>(&p)))) {
                t.profile.assign(p, p + V_ARRAY(&v)->rgsabound[0].cElements);
                SafeArrayUnaccessData(V_ARRAY(&v));
            }
        }
        VariantClear(&v);
    }
    t.dateResult = db->GetAttributeValue(key, kDateId, &v);
    if (t.dateResult == MDB_OK) {
        t.dateType = V_VT(&v);
        if (t.dateType == VT_DATE)
            t.date = V_DATE(&v);
        VariantClear(&v);
    }
    db->GetTrackCount(&t.trackCount);
    db->Close();
    return t;
}

std::vector<BYTE> Bytes(const LevelProfile& profile)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&profile);
    return std::vector<BYTE>(p, p + sizeof(profile));
}

// The --verify child: the track's profile equals the expected file, and a date is there.
int VerifyInChild(int argc, wchar_t** argv)
{
    if (argc != 5)
        return VERIFY_USAGE;
    if (FAILED(CoInitialize(nullptr)))
        return VERIFY_USAGE;
    const StoredTrack t = ReadTrack(argv[2], argv[3]);
    const std::vector<BYTE> expected = ReadFileBytes(argv[4]);
    int code = VERIFY_OK;
    if (t.openResult != MDB_OK)
        code = VERIFY_OPEN;  // an existing file must be opened, not created
    else if (t.profileResult != MDB_OK || expected.size() != sizeof(LevelProfile) || t.profile != expected)
        code = VERIFY_PROFILE;
    else if (t.dateResult != MDB_OK || t.dateType != VT_DATE)
        code = VERIFY_DATE;
    CoUninitialize();
    return code;
}

typedef HRESULT(STDAPICALLTYPE* PFN_DLLFUNC)();

class AcquireEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string dist = ORLO_DIST_DIR_WIN;
        const std::wstring dll = std::wstring(dist.begin(), dist.end()) + L"\\MediaDatabase.dll";
        s_hDatabase = LoadLibraryW(dll.c_str());
        ASSERT_NE(nullptr, s_hDatabase) << "MediaDatabase.dll not found in the dist folder";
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
        m_nObjectsAtStart = CBaseObject::ObjectsActive();
        m_nLocksAtStart = ServerLocks();
        m_pLocation.reset(new LocationGuard());
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = info->name();
        m_folder = TempPath(L"acq-" + std::wstring(name.begin(), name.end()));
        WriteLocation(m_folder);
        m_dbPath = m_folder + L"\\MTDT_1.dmd";
    }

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
        DeleteFileW(m_dbPath.c_str());
        RemoveDirectoryW(m_folder.c_str());
        CoUninitialize();
    }

    std::wstring Wav(const wchar_t* name, DWORD seconds, Signal signal)
    {
        const PcmSpec format = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * seconds};
        const std::wstring path = WriteWav(name, format, MakePcm(format, signal));
        m_files.push_back(path);
        return path;
    }

    // Plays the track through a new filter, as the host does, and acquires. Returns the profile
    // the run measured, taken from the engine just before Acquire.
    LevelProfile PlayAndAcquire(const std::wstring& wav, LONG seconds, const wchar_t* key, LONG* pResult)
    {
        LevelProfile measured;
        std::memset(&measured, 0, sizeof(measured));
        *pResult = -1;
        FilterHolder filter;
        EXPECT_HRESULT_SUCCEEDED(filter.CreateResult());
        ComPtr<IMetaDataAcquirer> acquirer;
        EXPECT_HRESULT_SUCCEEDED(
            filter.Base()->QueryInterface(IID_IMetaDataAcquirer, acquirer.ReleaseAndGetVoidAddressOf()));
        if (!acquirer)
            return measured;
        EXPECT_EQ(1, acquirer->SetProperty(MDA_PROPERTY_DURATION, &seconds));
        EXPECT_EQ(1, acquirer->SetProperty(MDA_PROPERTY_TRACKKEY, const_cast<wchar_t*>(key)));
        {
            TestGraph graph;
            EXPECT_HRESULT_SUCCEEDED(graph.Build(wav, filter.Base(), nullptr, true));
            EXPECT_HRESULT_SUCCEEDED(graph.Play());
            graph.Teardown();
        }
        measured = FinishedProfile(filter.Get());  // a second Finish, in Acquire, changes nothing
        *pResult = acquirer->Acquire();
        EXPECT_EQ(nullptr, MetaOrloFilterProbe::Engine(filter.Get())) << "after a commit the engine is gone";
        return measured;
    }

    static HMODULE s_hDatabase;
    std::wstring m_folder;
    std::wstring m_dbPath;
    std::vector<std::wstring> m_files;

private:
    LONG m_nObjectsAtStart = 0;
    LONG m_nLocksAtStart = 0;
    std::unique_ptr<LocationGuard> m_pLocation;
};

HMODULE AcquireEndToEnd::s_hDatabase = nullptr;

}  // namespace

TEST_F(AcquireEndToEnd, TwoTracksAreStoredAndReadBackThroughTheComponent)
{
    LONG result = 0;
    SYSTEMTIME now;
    const LevelProfile one = PlayAndAcquire(Wav(L"one.wav", 3, Signal::Varied), 3, L"e2e:track one", &result);
    GetLocalTime(&now);
    ASSERT_EQ(1, result);
    ASSERT_EQ(1, one.version);
    ASSERT_GT(one.histogramSum, 0u) << "the run measured nothing";

    StoredTrack t = ReadTrack(m_dbPath, L"e2e:track one");
    ASSERT_EQ(MDB_OK, t.openResult) << "the commit must have created the file";
    ASSERT_EQ(MDB_OK, t.profileResult);
    EXPECT_EQ(Bytes(one), t.profile);
    ASSERT_EQ(MDB_OK, t.dateResult);
    EXPECT_EQ(VT_DATE, t.dateType);
    EXPECT_LT(SecondsApart(t.date, now), 60.0);
    EXPECT_EQ(1, t.trackCount);

    const LevelProfile two = PlayAndAcquire(Wav(L"two.wav", 2, Signal::FullScaleSine1k), 2, L"e2e:track two", &result);
    ASSERT_EQ(1, result);
    ASSERT_NE(Bytes(one), Bytes(two)) << "the two tracks must differ to tell them apart";

    t = ReadTrack(m_dbPath, L"e2e:track two");
    ASSERT_EQ(MDB_OK, t.profileResult);
    EXPECT_EQ(Bytes(two), t.profile);
    EXPECT_EQ(2, t.trackCount);
    t = ReadTrack(m_dbPath, L"e2e:track one");
    EXPECT_EQ(Bytes(one), t.profile) << "the second commit changed the first track";
}

TEST_F(AcquireEndToEnd, TheDatabaseSurvivesARestartOfTheProcess)
{
    LONG result = 0;
    const LevelProfile one = PlayAndAcquire(Wav(L"restart.wav", 2, Signal::Varied), 2, L"e2e:restart", &result);
    ASSERT_EQ(1, result);
    const std::wstring expectedFile = TempPath(L"restart-expected.bin");
    m_files.push_back(expectedFile);
    ASSERT_TRUE(WriteFileBytes(expectedFile, Bytes(one)));

    WCHAR exe[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(nullptr, exe, MAX_PATH));
    std::wstring cmd =
        L"\"" + std::wstring(exe) + L"\" --verify \"" + m_dbPath + L"\" \"e2e:restart\" \"" + expectedFile + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(exe, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0xFFFF;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(static_cast<DWORD>(VERIFY_OK), code)
        << "child: 1 usage, 2 the file was not opened as existing, 3 profile differs, 4 no date";
}

TEST_F(AcquireEndToEnd, ADamagedDatabaseFileIsLeftAsItWas)
{
    CreateDirectoryW(m_folder.c_str(), nullptr);
    std::vector<BYTE> damaged(700);
    for (size_t i = 0; i < damaged.size(); ++i)
        damaged[i] = static_cast<BYTE>(i * 37 + 11);
    ASSERT_TRUE(WriteFileBytes(m_dbPath, damaged));

    LONG result = -1;
    FilterHolder filter;
    ComPtr<IMetaDataAcquirer> acquirer;
    ASSERT_HRESULT_SUCCEEDED(
        filter.Base()->QueryInterface(IID_IMetaDataAcquirer, acquirer.ReleaseAndGetVoidAddressOf()));
    LONG seconds = 2;
    acquirer->SetProperty(MDA_PROPERTY_DURATION, &seconds);
    acquirer->SetProperty(MDA_PROPERTY_TRACKKEY, const_cast<wchar_t*>(L"e2e:damaged"));
    {
        TestGraph graph;
        ASSERT_HRESULT_SUCCEEDED(graph.Build(Wav(L"damaged.wav", 2, Signal::Varied), filter.Base(), nullptr, true));
        ASSERT_HRESULT_SUCCEEDED(graph.Play());
        graph.Teardown();
    }
    result = acquirer->Acquire();
    EXPECT_EQ(0, result);
    EXPECT_EQ(damaged, ReadFileBytes(m_dbPath)) << "the damaged file was changed";
    EXPECT_NE(nullptr, MetaOrloFilterProbe::Engine(filter.Get())) << "the engine must stay for a retry";
}

int main(int argc, char** argv)
{
    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    if (wargv && wargc >= 2 && std::wcscmp(wargv[1], L"--verify") == 0) {
        const int code = VerifyInChild(wargc, wargv);
        LocalFree(wargv);
        return code;
    }
    if (wargv)
        LocalFree(wargv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
