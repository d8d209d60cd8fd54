// MetaOrlo.ax's resources as a host reads them, and a filter made by the module passing audio
// through Wine's graph. (Its version resource: tests/win/dist.)
#include <windows.h>
#include <mmreg.h>

#include <vector>

#include "MetaOrloTest.h"
#include "TestGraph.h"
#include "WavFiles.h"

namespace {

using Module = MetaOrloTest;

// Gives an empty string both when the library does not load and when the id is missing, since the
// buffer starts zeroed. The text is copied out of the module before it is freed.
std::wstring ResourceString(UINT id)
{
    // Mapped as data, so no code in the library runs.
    HMODULE hRsb = LoadLibraryExW(DistFile(L"MetaOrlou.RSB").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!hRsb)
        return std::wstring();
    WCHAR text[1024] = {};
    LoadStringW(hRsb, id, text, 1024);
    FreeLibrary(hRsb);
    return text;
}

TEST_F(Module, InformationStringsComeFromTheResourceLibrary)
{
    const std::wstring name = ResourceString(10001);
    const std::wstring description = ResourceString(10002);
    ASSERT_FALSE(name.empty());
    ASSERT_FALSE(description.empty());

    IBaseFilter* pFilter = CreateFilter();
    ASSERT_NE(nullptr, pFilter);
    IMetaDataAcquirerInfo* pInfo = nullptr;
    ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IMetaDataAcquirerInfo, reinterpret_cast<void**>(&pInfo)));
    for (const auto& [kind, text] : {std::make_pair(1L, name), std::make_pair(2L, description)}) {
        SCOPED_TRACE(kind);
        WCHAR buffer[1024];
        // One less than the number of characters, so the first call must return 0 and put the full
        // count, without the terminator, in length. A name of 10 characters goes in as 9 and comes
        // back as 10.
        ULONG length = static_cast<ULONG>(text.size() - 1);
        EXPECT_EQ(0, pInfo->GetInfoString(kind, buffer, &length));
        EXPECT_EQ(text.size(), length);
        // The failed call has overwritten length, so it must be set again before the buffer's real
        // capacity is offered.
        length = 1024;
        EXPECT_EQ(1, pInfo->GetInfoString(kind, buffer, &length));
        EXPECT_EQ(text, std::wstring(buffer));
    }
    IMetaDataAcquirer* pAcquirer = nullptr;
    // Asked of pInfo and not of pFilter, so this also checks that one information interface leads
    // to the other.
    ASSERT_EQ(S_OK, pInfo->QueryInterface(IID_IMetaDataAcquirer, reinterpret_cast<void**>(&pAcquirer)));
    LONG type = 0;
    EXPECT_EQ(1, pAcquirer->GetType(&type));
    EXPECT_EQ(3, type);
    pAcquirer->Release();
    pInfo->Release();
    pFilter->Release();
}

TEST_F(Module, FilterFromTheModulePassesAudioThroughAGraph)
{
    const PcmTrack pcm = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 2};
    const std::vector<uint8_t> data = MakePcm(pcm, Signal::Varied);
    const std::wstring wav = WriteWav(L"module.wav", pcm, data);
    ASSERT_FALSE(wav.empty());
    IBaseFilter* pFilter = CreateFilter();
    ASSERT_NE(nullptr, pFilter);
    IMetaDataAcquirer* pAcquirer = nullptr;
    ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IMetaDataAcquirer, reinterpret_cast<void**>(&pAcquirer)));
    LONG duration = 2;
    EXPECT_EQ(1, pAcquirer->SetProperty(MDA_PROPERTY_DURATION, &duration));
    {
        // The recorder is declared before the graph and so outlives it. The block ends both before
        // the test gives up its own references to the filter.
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.Build(wav, pFilter, &recorder)) << g.lastFailure;
        ASSERT_HRESULT_SUCCEEDED(g.Play());
        g.Teardown();
        // The recorder is read only after the teardown. The comparison is byte for byte, so a
        // lost, repeated or altered sample fails it.
        EXPECT_EQ(data, recorder.Concatenated());
    }
    pAcquirer->Release();
    pFilter->Release();
    DeleteFileW(wav.c_str());
}

}  // namespace
