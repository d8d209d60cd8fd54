// The filter in real graphs of Wine's filters: audio passes unchanged, and the engine measures
// exactly what a fresh engine measures from the same buffers, once per run.
#include <algorithm>
#include <cstring>

#include "ComTest.h"
#include "FilterHolder.h"
#include "TestGraph.h"
#include "WavFiles.h"
#include "PushSource.h"

#include <mmreg.h>

namespace {

class Graph : public ComTest {
protected:
    void TearDown() override
    {
        for (const std::wstring& path : m_files)
            DeleteFileW(path.c_str());
        ComTest::TearDown();
    }

    std::wstring Track(const wchar_t* name, const PcmSpec& pcm, Signal signal, std::vector<uint8_t>* pData)
    {
        *pData = MakePcm(pcm, signal);
        const std::wstring path = WriteWav(name, pcm, *pData);
        EXPECT_FALSE(path.empty());
        m_files.push_back(path);
        return path;
    }

    std::vector<std::wstring> m_files;
};

void ExpectSameProfile(const LevelProfile& expected, const LevelProfile& actual)
{
    EXPECT_EQ(0, memcmp(&expected, &actual, sizeof expected))
        << "blocks " << actual.histogramSum << " vs " << expected.histogramSum << ", weighted " << actual.weightedLevel
        << " vs " << expected.weightedLevel;
}

LONG Seconds(const PcmSpec& pcm)
{
    return static_cast<LONG>((pcm.cFrames + pcm.nSamplesPerSec - 1) / pcm.nSamplesPerSec);
}

TEST_F(Graph, PcmPassesUnchangedAndIsMeasuredAsAFreshEngineMeasuresIt)
{
    // Every track is shorter than 500 blocks, so every whole block is analysed whatever the sampler draws.
    const PcmSpec specs[] = {
        {WAVE_FORMAT_PCM, 1, 22050, 8, 22050 * 3 + 777},
        {WAVE_FORMAT_PCM, 2, 11025, 8, 11025 * 4},
        {WAVE_FORMAT_PCM, 1, 44100, 16, 44100 * 2 + 5000},
        {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 5 + 1},
    };
    for (const PcmSpec& pcm : specs) {
        SCOPED_TRACE(testing::Message() << pcm.wBitsPerSample << "-bit, " << pcm.nChannels << " channel(s)");
        std::vector<uint8_t> data;
        const std::wstring wav = Track(L"pass.wav", pcm, Signal::Varied, &data);
        FilterHolder f;
        LONG duration = Seconds(pcm);
        ASSERT_EQ(1, f->SetProperty(MDA_PROPERTY_DURATION, &duration));
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), &recorder)) << g.lastFailure;
        ASSERT_HRESULT_SUCCEEDED(g.Play());
        g.Teardown();

        EXPECT_EQ(data, recorder.Concatenated()) << "audio changed on the way through";
        ASSERT_GT(recorder.buffers.size(), 1u);
        const LevelProfile expected =
            ReferenceProfile(recorder.buffers, pcm.nSamplesPerSec, pcm.nChannels, pcm.wBitsPerSample, duration);
        EXPECT_GT(expected.histogramSum, 0u);
        ExpectSameProfile(expected, FinishedProfile(f.Get()));
        EXPECT_EQ(0, MetaOrloFilterProbe::Duration(f.Get())) << "the duration outlives the run";
    }
}

TEST_F(Graph, FullScaleSineLandsInBinThree)
{
    const PcmSpec pcm = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 3};
    std::vector<uint8_t> data;
    const std::wstring wav = Track(L"sine.wav", pcm, Signal::FullScaleSine1k, &data);
    FilterHolder f;
    LONG duration = 3;
    f->SetProperty(MDA_PROPERTY_DURATION, &duration);
    TestGraph g;
    ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), nullptr)) << g.lastFailure;
    ASSERT_HRESULT_SUCCEEDED(g.Play());
    g.Teardown();

    int32_t finish = -1;
    const LevelProfile profile = FinishedProfile(f.Get(), &finish);
    EXPECT_EQ(PA_OK, finish);
    EXPECT_EQ(44100u, profile.sampleRate);
    EXPECT_EQ(2u, profile.channels);
    const uint32_t* pBins = profile.histogram;
    EXPECT_EQ(3, std::max_element(pBins, pBins + HIST_BINS) - pBins);
}

// Runs in which the engine is not configured measure nothing, but the audio still passes whole.
TEST_F(Graph, RunsWithoutAUsableConfigurationMeasureNothing)
{
    struct Row {
        const char* name;
        PcmSpec pcm;
        bool bSetDuration;
        LONG duration;
    };
    const Row rows[] = {
        {"no duration given", {WAVE_FORMAT_PCM, 2, 22050, 16, 22050 * 2}, false, 0},
        {"negative duration", {WAVE_FORMAT_PCM, 2, 22050, 16, 22050 * 2}, true, -5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> data;
        const std::wstring wav = Track(L"idle.wav", row.pcm, Signal::Varied, &data);
        FilterHolder f;
        if (row.bSetDuration) {
            LONG d = row.duration;
            f->SetProperty(MDA_PROPERTY_DURATION, &d);
        }
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), &recorder)) << g.lastFailure;
        ASSERT_HRESULT_SUCCEEDED(g.Play());
        g.Teardown();

        EXPECT_EQ(data, recorder.Concatenated());
        EXPECT_EQ(row.pcm.nChannels, MetaOrloFilterProbe::Channels(f.Get()));
        int32_t finish = -1;
        const LevelProfile profile = FinishedProfile(f.Get(), &finish);
        EXPECT_EQ(PA_E_STATE, finish) << "the run was configured";
        EXPECT_EQ(0u, profile.histogramSum);
    }
}

TEST_F(Graph, SixChannelPcmConnectsAndPlaysThroughUnmeasured)
{
    const PcmSpec pcm = {WAVE_FORMAT_PCM, 6, 48000, 16, 48000};
    const std::vector<uint8_t> data = MakePcm(pcm, Signal::Varied);
    const CMediaType mt = PcmMediaType(6, 48000, 16);
    const long cbBuffer = 12 * 4800;

    HRESULT hr = S_OK;
    CPushSource* pSource = new CPushSource(mt, cbBuffer, &hr);
    pSource->NonDelegatingAddRef();
    ASSERT_HRESULT_SUCCEEDED(hr);
    {
        FilterHolder f;
        LONG duration = 1;
        f->SetProperty(MDA_PROPERTY_DURATION, &duration);
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.BuildFrom(pSource, f.Base(), &recorder)) << g.lastFailure;
        ASSERT_HRESULT_SUCCEEDED(g.Run(false));
        ASSERT_EQ(S_OK, pSource->PushAll(data, cbBuffer));
        ASSERT_HRESULT_SUCCEEDED(g.WaitComplete());
        g.Teardown();

        EXPECT_EQ(data, recorder.Concatenated());
        EXPECT_EQ(6, MetaOrloFilterProbe::Channels(f.Get()));
        int32_t finish = -1;
        FinishedProfile(f.Get(), &finish);
        EXPECT_EQ(PA_E_STATE, finish) << "a 6-channel run was configured";
    }
    pSource->NonDelegatingRelease();
}

TEST_F(Graph, ASecondRunWithoutANewDurationMeasuresNothing)
{
    const PcmSpec pcm = {WAVE_FORMAT_PCM, 1, 22050, 16, 22050 * 2};
    std::vector<uint8_t> data;
    const std::wstring wav = Track(L"twice.wav", pcm, Signal::Varied, &data);
    FilterHolder f;
    LONG duration = 2;
    f->SetProperty(MDA_PROPERTY_DURATION, &duration);
    TestGraph g;
    ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), nullptr)) << g.lastFailure;
    ASSERT_HRESULT_SUCCEEDED(g.Play());

    int32_t finish = -1;
    const LevelProfile first = FinishedProfile(f.Get(), &finish);
    EXPECT_EQ(PA_OK, finish);
    EXPECT_GT(first.histogramSum, 0u);

    ASSERT_HRESULT_SUCCEEDED(g.Play());
    g.Teardown();
    const LevelProfile second = FinishedProfile(f.Get(), &finish);
    EXPECT_EQ(PA_E_STATE, finish);
    EXPECT_EQ(0u, second.histogramSum);
}

TEST_F(Graph, PauseAndRunWithoutStopKeepOneRun)
{
    const PcmSpec pcm = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 4};
    std::vector<uint8_t> data;
    const std::wstring wav = Track(L"pauses.wav", pcm, Signal::Varied, &data);
    FilterHolder f;
    LONG duration = 4;
    f->SetProperty(MDA_PROPERTY_DURATION, &duration);
    SampleRecorder recorder;
    TestGraph g;
    ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), &recorder)) << g.lastFailure;
    ASSERT_HRESULT_SUCCEEDED(g.Pause());
    ASSERT_HRESULT_SUCCEEDED(g.Run());
    ASSERT_HRESULT_SUCCEEDED(g.Pause());
    ASSERT_HRESULT_SUCCEEDED(g.Run());
    ASSERT_HRESULT_SUCCEEDED(g.WaitComplete());
    ASSERT_HRESULT_SUCCEEDED(g.Pause());
    ASSERT_HRESULT_SUCCEEDED(g.Run());
    ASSERT_HRESULT_SUCCEEDED(g.Stop());
    g.Teardown();

    EXPECT_EQ(data, recorder.Concatenated());
    // A run restarted on the way would have lost the blocks before it.
    const LevelProfile expected = ReferenceProfile(recorder.buffers, 44100, 2, 16, duration);
    ExpectSameProfile(expected, FinishedProfile(f.Get()));
}

// A pause that fails once the run has started (here: the allocator refuses its commit) leaves
// the graph stopped but keeps the host's duration, so the retried pause measures the stream.
TEST_F(Graph, ARetriedPauseAfterAFailedOneMeasuresTheStream)
{
    const PcmSpec pcm = {WAVE_FORMAT_PCM, 2, 22050, 16, 22050 * 2};
    const std::vector<uint8_t> data = MakePcm(pcm, Signal::Varied);
    const CMediaType mt = PcmMediaType(2, 22050, 16);
    const long cbBuffer = 4 * 11025;

    HRESULT hr = S_OK;
    CPushSource* pSource = new CPushSource(mt, cbBuffer, &hr);
    pSource->NonDelegatingAddRef();
    ASSERT_HRESULT_SUCCEEDED(hr);
    pSource->FailCommits(1);
    {
        FilterHolder f;
        LONG duration = 2;
        ASSERT_EQ(1, f->SetProperty(MDA_PROPERTY_DURATION, &duration));
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.BuildFrom(pSource, f.Base(), &recorder)) << g.lastFailure;

        const PreAnalyser* pIdle = MetaOrloFilterProbe::Engine(f.Get());
        EXPECT_HRESULT_FAILED(g.Pause());
        FILTER_STATE state = State_Running;
        ASSERT_EQ(S_OK, f.Base()->GetState(0, &state));
        EXPECT_EQ(State_Stopped, state);
        EXPECT_NE(pIdle, MetaOrloFilterProbe::Engine(f.Get())) << "the run never started";
        EXPECT_EQ(duration, MetaOrloFilterProbe::Duration(f.Get())) << "a failed pause cleared the duration";

        ASSERT_HRESULT_SUCCEEDED(g.Run(false));
        ASSERT_EQ(S_OK, pSource->PushAll(data, cbBuffer));
        ASSERT_HRESULT_SUCCEEDED(g.WaitComplete());
        g.Teardown();

        EXPECT_EQ(data, recorder.Concatenated());
        const LevelProfile expected = ReferenceProfile(recorder.buffers, 22050, 2, 16, duration);
        EXPECT_GT(expected.histogramSum, 0u);
        ExpectSameProfile(expected, FinishedProfile(f.Get()));
    }
    pSource->NonDelegatingRelease();
}

}  // namespace
