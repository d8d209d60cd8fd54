// Acquire end to end: generated tracks played through the filter in Wine's graphs, committed
// to the media database stand-in through MVIntrfu.dll, and read back through the component,
// also from a second process.
#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "EndToEndFixture.h"
#include "PushSource.h"
#include "scoped.h"

namespace {

// Exit codes of the --verify child.
enum : int { VERIFY_OK = 0, VERIFY_USAGE = 1, VERIFY_OPEN = 2, VERIFY_PROFILE = 3, VERIFY_DATE = 4 };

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
    const CHandle process(pi.hProcess);
    const CHandle thread(pi.hThread);
    WaitForSingleObject(process.Get(), INFINITE);
    DWORD code = 0xFFFF;
    GetExitCodeProcess(process.Get(), &code);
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
    LONG seconds = 2;
    const ComPtr<IMetaDataAcquirer> acquirer = filter.AcquirerForTrack(L"e2e:damaged", seconds);
    ASSERT_TRUE(acquirer);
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

// A "Location" of type REG_EXPAND_SZ names its folder with an environment variable: the database
// is made in the expanded folder, and the value stays as the media library wrote it.
TEST_F(AcquireEndToEnd, AnExpandableLocationStoresIntoTheExpandedFolder)
{
    ASSERT_TRUE(SetEnvironmentVariableW(L"ORLO_E2E_DB", m_folder.c_str()));
    const wchar_t kValue[] = L"%ORLO_E2E_DB%";
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE,
                                             REG_EXPAND_SZ, kValue, sizeof(kValue)));

    LONG result = 0;
    const LevelProfile one = PlayAndAcquire(Wav(L"expand.wav", 2, Signal::Varied), 2, L"e2e:expanded", &result);
    ASSERT_EQ(1, result);
    const StoredTrack t = ReadTrack(m_dbPath, L"e2e:expanded");
    ASSERT_EQ(MDB_OK, t.openResult) << "no database in the expanded folder";
    EXPECT_EQ(Bytes(one), t.profile);

    DWORD type = 0;
    WCHAR stored[64] = {};
    DWORD cb = sizeof(stored);
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE,
                                          RRF_RT_ANY | RRF_NOEXPAND, &type, stored, &cb));
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), type);
    EXPECT_STREQ(kValue, stored);
}

// Runs that measured nothing: the empty record is not stored, and what an earlier run stored
// under the same key, and the database file itself, stay byte for byte as they were.
TEST_F(AcquireEndToEnd, ARunThatMeasuredNothingLeavesTheStoredProfileAsItWas)
{
    const wchar_t kKey[] = L"e2e:kept";
    LONG result = 0;
    const LevelProfile stored = PlayAndAcquire(Wav(L"kept.wav", 2, Signal::Varied), 2, kKey, &result);
    ASSERT_EQ(1, result);

    // Wine's WAVE parser delivers nothing it can measure for a data chunk of an odd number of
    // bytes that ends in its pad byte, as RIFF writers end it.
    const PcmTrack odd = {WAVE_FORMAT_PCM, 1, 22050, 8, 22050 * 2 + 1};
    const std::wstring oddWav = Wav(L"odd.wav", odd, MakePcm(odd, Signal::Varied));
    std::vector<BYTE> oddFile = ReadFileBytes(oddWav);
    oddFile.push_back(0);
    const uint32_t cbRiff = static_cast<uint32_t>(oddFile.size() - 8);
    std::memcpy(&oddFile[4], &cbRiff, sizeof cbRiff);
    ASSERT_TRUE(WriteFileBytes(oddWav, oddFile));
    // The one block measured is digital silence, as when a track that opens with silence is
    // stopped early: a block counted, no bin kept.
    const long cbBlock = 1024 * 4;
    const std::vector<uint8_t> silence(cbBlock, 0);

    for (bool bSilence : {false, true}) {
        SCOPED_TRACE(bSilence ? "one block of digital silence" : "odd-sized 8-bit mono WAV");
        const std::vector<BYTE> fileBefore = ReadFileBytes(m_dbPath);
        ASSERT_FALSE(fileBefore.empty());
        FilterHolder filter;
        LONG seconds = 2;
        const ComPtr<IMetaDataAcquirer> acquirer = filter.AcquirerForTrack(kKey, seconds);
        ASSERT_TRUE(acquirer);
        if (bSilence) {
            PushSourceHolder pSource(PcmMediaType(2, 44100, 16), cbBlock);
            ASSERT_HRESULT_SUCCEEDED(pSource.CreateResult());
            {
                TestGraph graph;
                ASSERT_HRESULT_SUCCEEDED(graph.BuildFrom(pSource, filter.Base(), nullptr)) << graph.lastFailure;
                ASSERT_HRESULT_SUCCEEDED(graph.Run(false));
                ASSERT_EQ(S_OK, pSource->PushAll(silence, cbBlock));
                ASSERT_HRESULT_SUCCEEDED(graph.WaitComplete());
                graph.Teardown();
            }
        } else {
            TestGraph graph;
            ASSERT_HRESULT_SUCCEEDED(graph.Build(oddWav, filter.Base(), nullptr, true)) << graph.lastFailure;
            ASSERT_HRESULT_SUCCEEDED(graph.Play());
            graph.Teardown();
        }

        EXPECT_EQ(0, acquirer->Acquire());
        EXPECT_EQ(fileBefore, ReadFileBytes(m_dbPath)) << "the database file was written";
        ASSERT_NE(nullptr, MetaOrloFilterProbe::Engine(filter.Get())) << "the engine must stay";
        const LevelProfile record = FinishedProfile(filter.Get());
        EXPECT_EQ(1, record.version) << "the run was configured and its record built";
        EXPECT_EQ(0u, record.histogramSum);
        const StoredTrack t = ReadTrack(m_dbPath, kKey);
        ASSERT_EQ(MDB_OK, t.profileResult);
        EXPECT_EQ(Bytes(stored), t.profile) << "the stored profile was replaced";
    }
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
