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

// Collects the WAV files a test writes so that TearDown can delete them. GoogleTest calls TearDown
// after the test body has returned, so the graphs and filters that were locals of the body have
// been destroyed before their files are removed.
class Graph : public ComTest {
protected:
    void TearDown() override
    {
        // The result of the deletion is ignored, so an empty path left by a failed write, or a
        // path recorded twice, does not fail the test.
        for (const std::wstring& path : m_files)
            DeleteFileW(path.c_str());
        ComTest::TearDown();
    }

    // Writes the generated signal to a WAV file and leaves the same bytes in *pData, which the
    // tests later compare with what came out at the end of the graph.
    std::wstring Track(const wchar_t* name, const PcmTrack& pcm, Signal signal, std::vector<uint8_t>* pData)
    {
        *pData = MakePcm(pcm, signal);
        const std::wstring path = WriteWav(name, pcm, *pData);
        // EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one. After a failed write the test goes on with an empty path.
        EXPECT_FALSE(path.empty());
        m_files.push_back(path);
        return path;
    }

    std::vector<std::wstring> m_files;
};

// Compares the two structs byte for byte, so a difference in any field counts, not just in the two
// printed. If the printed figures agree, the difference lies in another part of the profile.
void ExpectSameProfile(const LevelProfile& expected, const LevelProfile& actual)
{
    EXPECT_EQ(0, memcmp(&expected, &actual, sizeof expected))
        << "blocks " << actual.histogramSum << " vs " << expected.histogramSum << ", weighted " << actual.weightedLevel
        << " vs " << expected.weightedLevel;
}

LONG Seconds(const PcmTrack& pcm)
{
    // Rounds up to whole seconds, so a started second counts: 22050 * 3 + 777 = 66927 frames, plus
    // 22049, divided by 22050 gives 4. A track of exactly 11025 * 4 frames stays at 4. The rate
    // must not be 0.
    return static_cast<LONG>((pcm.cFrames + pcm.nSamplesPerSec - 1) / pcm.nSamplesPerSec);
}

TEST_F(Graph, PcmPassesUnchangedAndIsMeasuredAsAFreshEngineMeasuresIt)
{
    // Every track is shorter than 500 blocks, so every whole block is analysed whatever the sampler draws.
    const PcmTrack formats[] = {
        {WAVE_FORMAT_PCM, 1, 22050, 8, 22050 * 3 + 777},
        {WAVE_FORMAT_PCM, 2, 11025, 8, 11025 * 4},
        {WAVE_FORMAT_PCM, 1, 44100, 16, 44100 * 2 + 5000},
        {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 5 + 1},
    };
    // Three of the four lengths are not whole seconds, which also covers a duration rounded up
    // beyond the end of the audio.
    for (const PcmTrack& pcm : formats) {
        SCOPED_TRACE(testing::Message() << pcm.wBitsPerSample << "-bit, " << pcm.nChannels << " channel(s)");
        std::vector<uint8_t> data;
        const std::wstring wav = Track(L"pass.wav", pcm, Signal::Varied, &data);
        // A new filter for each format, so that no duration, recorded format or engine carries
        // over from the round before.
        FilterHolder f;
        LONG duration = Seconds(pcm);
        // The duration has to be there before the graph starts, because the run takes it up then
        // and clears it. SetProperty answers 1 when it stored a value.
        ASSERT_EQ(1, f->SetProperty(MDA_PROPERTY_DURATION, &duration));
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), &recorder)) << g.lastFailure;
        ASSERT_HRESULT_SUCCEEDED(g.Play());
        g.Teardown();

        EXPECT_EQ(data, recorder.Concatenated()) << "audio changed on the way through";
        // With a single buffer the comparison would say nothing about how the engine carries on
        // from one buffer to the next.
        ASSERT_GT(recorder.buffers.size(), 1u);
        // The fresh engine gets the buffers as the recorder received them, not the track in one
        // piece: where a buffer begins and ends decides which frames form the blocks that are
        // measured.
        const LevelProfile expected =
            ReferenceProfile(recorder.buffers, pcm.nSamplesPerSec, pcm.nChannels, pcm.wBitsPerSample, duration);
        // Two empty profiles would also compare equal, so the reference must have counted
        // something first.
        EXPECT_GT(expected.histogramSum, 0u);
        ExpectSameProfile(expected, FinishedProfile(f.Get()));
        EXPECT_EQ(0, MetaOrloFilterProbe::Duration(f.Get())) << "the duration outlives the run";
    }
}

TEST_F(Graph, FullScaleSineLandsInBinThree)
{
    const PcmTrack pcm = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 3};
    std::vector<uint8_t> data;
    const std::wstring wav = Track(L"sine.wav", pcm, Signal::FullScaleSine1k, &data);
    FilterHolder f;
    // Matches the track's 44100 * 3 frames.
    LONG duration = 3;
    f->SetProperty(MDA_PROPERTY_DURATION, &duration);
    TestGraph g;
    // No recorder is passed, since this test looks at the profile and not at the audio.
    ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), nullptr)) << g.lastFailure;
    ASSERT_HRESULT_SUCCEEDED(g.Play());
    g.Teardown();

    int32_t finish = -1;
    const LevelProfile profile = FinishedProfile(f.Get(), &finish);
    EXPECT_EQ(PA_OK, finish);
    EXPECT_EQ(44100u, profile.sampleRate);
    EXPECT_EQ(2u, profile.channels);
    const uint32_t* pBins = profile.histogram;
    // max_element returns a pointer to the first of the largest bins, and the subtraction turns it
    // into an index. Other bins may hold counts as long as bin 3 holds the most; an empty
    // histogram would give index 0 and fail.
    EXPECT_EQ(3, std::max_element(pBins, pBins + HIST_BINS) - pBins);
}

// Runs in which the engine is not configured measure nothing, but the audio still passes whole.
TEST_F(Graph, RunsWithoutAUsableConfigurationMeasureNothing)
{
    struct Row {
        const char* name;
        PcmTrack pcm;
        // When false, SetProperty is not called at all and the duration field of the row is
        // unused.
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
            // A negative duration is stored like any other, so it is the start of the run that has
            // to turn it down, not this call.
            f->SetProperty(MDA_PROPERTY_DURATION, &d);
        }
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), &recorder)) << g.lastFailure;
        ASSERT_HRESULT_SUCCEEDED(g.Play());
        g.Teardown();

        EXPECT_EQ(data, recorder.Concatenated());
        // The format was recorded although nothing was measured, so the missing or negative
        // duration is what kept the engine from being configured.
        EXPECT_EQ(row.pcm.nChannels, MetaOrloFilterProbe::Channels(f.Get()));
        int32_t finish = -1;
        const LevelProfile profile = FinishedProfile(f.Get(), &finish);
        EXPECT_EQ(PA_E_STATE, finish) << "the run was configured";
        EXPECT_EQ(0u, profile.histogramSum);
    }
}

TEST_F(Graph, SixChannelPcmConnectsAndPlaysThroughUnmeasured)
{
    const PcmTrack pcm = {WAVE_FORMAT_PCM, 6, 48000, 16, 48000};
    const std::vector<uint8_t> data = MakePcm(pcm, Signal::Varied);
    // The type is made by hand and offered by a push source, because Wine's parser presents six
    // channels as WAVE_FORMAT_EXTENSIBLE, which the filter does not accept.
    const CMediaType mt = PcmMediaType(6, 48000, 16);
    // Six channels of two bytes make 12 bytes a frame, so a buffer is 4800 frames or 57600 bytes,
    // and the one second of audio fills exactly ten.
    const long cbBuffer = 12 * 4800;

    PushSourceHolder pSource(mt, cbBuffer);

    ASSERT_HRESULT_SUCCEEDED(pSource.CreateResult());
    {
        // The filter, the recorder and the graph live in this inner scope so that they are
        // destroyed before the push source they were connected to.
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
        // Six channels were recorded and a valid duration was given, so the PA_E_STATE below comes
        // from the channel count.
        EXPECT_EQ(6, MetaOrloFilterProbe::Channels(f.Get()));
        int32_t finish = -1;
        FinishedProfile(f.Get(), &finish);
        EXPECT_EQ(PA_E_STATE, finish) << "a 6-channel run was configured";
    }
}

TEST_F(Graph, ASecondRunWithoutANewDurationMeasuresNothing)
{
    const PcmTrack pcm = {WAVE_FORMAT_PCM, 1, 22050, 16, 22050 * 2};
    std::vector<uint8_t> data;
    const std::wstring wav = Track(L"twice.wav", pcm, Signal::Varied, &data);
    FilterHolder f;
    LONG duration = 2;
    f->SetProperty(MDA_PROPERTY_DURATION, &duration);
    TestGraph g;
    ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), nullptr)) << g.lastFailure;
    ASSERT_HRESULT_SUCCEEDED(g.Play());

    int32_t finish = -1;
    // The first profile has to be copied out here, before the next Play starts another run.
    const LevelProfile first = FinishedProfile(f.Get(), &finish);
    EXPECT_EQ(PA_OK, finish);
    EXPECT_GT(first.histogramSum, 0u);

    // The same graph plays again with no SetProperty in between. The first run used up the
    // duration, so the second has none and must not show the first run's figures either.
    ASSERT_HRESULT_SUCCEEDED(g.Play());
    g.Teardown();
    // finish still holds PA_OK from the first run, so PA_E_STATE can only come from this call.
    const LevelProfile second = FinishedProfile(f.Get(), &finish);
    EXPECT_EQ(PA_E_STATE, finish);
    EXPECT_EQ(0u, second.histogramSum);
}

TEST_F(Graph, PauseAndRunWithoutStopKeepOneRun)
{
    const PcmTrack pcm = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 4};
    std::vector<uint8_t> data;
    const std::wstring wav = Track(L"pauses.wav", pcm, Signal::Varied, &data);
    FilterHolder f;
    LONG duration = 4;
    f->SetProperty(MDA_PROPERTY_DURATION, &duration);
    SampleRecorder recorder;
    TestGraph g;
    ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), &recorder)) << g.lastFailure;
    // Pausing a stopped graph already starts the run. The Run and Pause calls that follow, up to
    // Stop, must carry on with that same run.
    ASSERT_HRESULT_SUCCEEDED(g.Pause());
    ASSERT_HRESULT_SUCCEEDED(g.Run());
    ASSERT_HRESULT_SUCCEEDED(g.Pause());
    ASSERT_HRESULT_SUCCEEDED(g.Run());
    ASSERT_HRESULT_SUCCEEDED(g.WaitComplete());
    // Pausing and running once more after the stream has ended must neither begin a new run, which
    // would lose the profile, nor send audio a second time, which would make the recording longer
    // than the track.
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
    const PcmTrack pcm = {WAVE_FORMAT_PCM, 2, 22050, 16, 22050 * 2};
    const std::vector<uint8_t> data = MakePcm(pcm, Signal::Varied);
    const CMediaType mt = PcmMediaType(2, 22050, 16);
    // Four bytes a frame times 11025 frames is half a second, so the two seconds are pushed as
    // four buffers.
    const long cbBuffer = 4 * 11025;

    PushSourceHolder pSource(mt, cbBuffer);

    ASSERT_HRESULT_SUCCEEDED(pSource.CreateResult());
    // One commit is refused, so the first Pause fails and the next start goes through.
    pSource->FailCommits(1);
    {
        FilterHolder f;
        LONG duration = 2;
        ASSERT_EQ(1, f->SetProperty(MDA_PROPERTY_DURATION, &duration));
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.BuildFrom(pSource, f.Base(), &recorder)) << g.lastFailure;

        // Kept for its address alone: it is compared after the failed pause and not dereferenced,
        // since the engine may have been replaced by then.
        const PreAnalyser* pIdle = MetaOrloFilterProbe::Engine(f.Get());
        EXPECT_HRESULT_FAILED(g.Pause());
        // Starts as State_Running so that State_Stopped must have been written by GetState.
        FILTER_STATE state = State_Running;
        ASSERT_EQ(S_OK, f.Base()->GetState(0, &state));
        EXPECT_EQ(State_Stopped, state);
        // A different engine shows that the pause got as far as starting the run before it failed.
        // Without this check, a pause refused earlier would pass the test without reaching the
        // case it is for.
        EXPECT_NE(pIdle, MetaOrloFilterProbe::Engine(f.Get())) << "the run never started";
        EXPECT_EQ(duration, MetaOrloFilterProbe::Duration(f.Get())) << "a failed pause cleared the duration";

        // The duration is not set again here, so the measurement below rests on the value that
        // survived the failed pause.
        ASSERT_HRESULT_SUCCEEDED(g.Run(false));
        ASSERT_EQ(S_OK, pSource->PushAll(data, cbBuffer));
        ASSERT_HRESULT_SUCCEEDED(g.WaitComplete());
        g.Teardown();

        EXPECT_EQ(data, recorder.Concatenated());
        const LevelProfile expected = ReferenceProfile(recorder.buffers, 22050, 2, 16, duration);
        EXPECT_GT(expected.histogramSum, 0u);
        ExpectSameProfile(expected, FinishedProfile(f.Get()));
    }
}

// What a stream pushed by hand is made of: buffers of so many frames, and the stream events
// between them.
struct PushStep {
    enum Kind { Buffer, Flush, Segment } kind;
    long frames;  // Buffer only
};

// Frames [from, to) of a 16-bit stereo stream.
struct FrameRange {
    // The end is exclusive, so a range holds to - from frames and neighbouring ranges share a
    // border without overlapping.
    long from, to;
};

// Every buffer shorter than one block is gathered with the next ones into whole blocks, in
// stream order; a buffer of a block or more goes to the engine as it is and drops what was
// gathered, as do a flush and a new segment. The audio passes unchanged all the same.
TEST_F(Graph, BuffersShorterThanABlockAreGatheredIntoWholeBlocks)
{
    const DWORD kRate = 48000;
    const long kFrameBytes = 4;
    const auto buffer = [](long frames) { return PushStep{PushStep::Buffer, frames}; };
    struct Row {
        const char* name;
        std::vector<PushStep> steps;
        // The ranges of one inner list are joined into one piece for the engine. The rows below
        // need just one range each, because the buffers gathered into a block follow each other in
        // the stream.
        std::vector<std::vector<FrameRange>> feeds;  // each block or buffer the engine must get
    };
    std::vector<Row> rows;
    {
        // Opus in its usual 20 ms frames: 960 frames a buffer, two seconds.
        Row r{"960-frame buffers", {}, {}};
        for (int i = 0; i < 100; ++i)
            r.steps.push_back(buffer(960));
        // 96000 frames hold 93 whole blocks of 1024. The last 768 frames never fill a block, so no
        // feed is listed for them.
        for (long b = 0; b + 1024 <= 96000; b += 1024)
            r.feeds.push_back({{b, b + 1024}});
        rows.push_back(r);
    }
    {
        // 600 + 600 make a block and leave 176 frames, which the long buffer drops.
        Row r{"short buffers between long ones", {}, {}};
        // One round is 600 + 600 + 2048 + 700 + 400 + 2048 = 6396 frames, so b is the first frame
        // of each of the ten rounds.
        for (long b = 0; b < 10 * 6396; b += 6396) {
            for (long frames : {600, 600, 2048, 700, 400, 2048})
                r.steps.push_back(buffer(frames));
            r.feeds.push_back({{b, b + 1024}});
            // A long buffer is one feed of 2048 frames, not two blocks of 1024.
            r.feeds.push_back({{b + 1200, b + 3248}});
            // 700 + 400 frames starting at 3248 give a block up to 4272. The remaining 76 are
            // dropped by the long buffer that starts at 4348.
            r.feeds.push_back({{b + 3248, b + 4272}});
            r.feeds.push_back({{b + 4348, b + 6396}});
        }
        rows.push_back(r);
    }
    for (PushStep::Kind event : {PushStep::Flush, PushStep::Segment}) {
        Row r{
            event == PushStep::Flush ? "a flush between short buffers" : "a new segment between short buffers", {}, {}};
        for (long b = 0; b < 10 * 1800; b += 1800) {
            r.steps.insert(r.steps.end(), {buffer(600), PushStep{event, 0}, buffer(600), buffer(600)});
            // The event drops the first 600 frames, and the next two buffers give the block from
            // 600 to 1624. Their 176 spare frames and the 600 that open the next round make 776,
            // still less than a block, when the next event drops them too.
            r.feeds.push_back({{b + 600, b + 1624}});
        }
        rows.push_back(r);
    }

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        long cFrames = 0;
        long cbLargest = 0;
        for (const PushStep& step : row.steps) {
            // Flush and Segment steps carry 0 frames, so they add nothing to the length of the
            // track or to the largest buffer.
            cFrames += step.frames;
            cbLargest = std::max(cbLargest, step.frames * kFrameBytes);
        }
        const PcmTrack pcm = {WAVE_FORMAT_PCM, 2, kRate, 16, static_cast<DWORD>(cFrames)};
        const std::vector<uint8_t> data = MakePcm(pcm, Signal::Varied);
        LONG duration = Seconds(pcm);

        PushSourceHolder pSource(PcmMediaType(2, kRate, 16), cbLargest);

        ASSERT_HRESULT_SUCCEEDED(pSource.CreateResult());
        // Declared outside the graph's scope, so the filter and its profile can still be read once
        // the graph has been destroyed.
        FilterHolder f;
        ASSERT_EQ(1, f->SetProperty(MDA_PROPERTY_DURATION, &duration));
        SampleRecorder recorder;
        {
            TestGraph g;
            ASSERT_HRESULT_SUCCEEDED(g.BuildFrom(pSource, f.Base(), &recorder)) << g.lastFailure;
            ASSERT_HRESULT_SUCCEEDED(g.Run(false));
            long frame = 0;
            for (const PushStep& step : row.steps) {
                if (step.kind == PushStep::Flush) {
                    // An event does not move the frame position: the next buffer goes on where the
                    // last one ended. The pushed audio therefore has no gap and can be compared
                    // with data as a whole.
                    ASSERT_EQ(S_OK, pSource->Flush());
                } else if (step.kind == PushStep::Segment) {
                    ASSERT_EQ(S_OK, pSource->NewSegment());
                } else {
                    ASSERT_EQ(S_OK, pSource->Push(&data[frame * kFrameBytes], step.frames * kFrameBytes));
                    frame += step.frames;
                }
            }
            // The graph reports completion only after the end of the stream, so this has to come
            // before the wait.
            ASSERT_EQ(S_OK, pSource->EndOfStream());
            ASSERT_HRESULT_SUCCEEDED(g.WaitComplete());
            g.Teardown();
        }
        EXPECT_EQ(data, recorder.Concatenated()) << "audio changed on the way through";
        // Counts the steps that are buffers: in the rows with events, 30 of 40. Gathering must
        // happen on the engine's side alone, so downstream has to receive exactly as many buffers
        // as were pushed.
        EXPECT_EQ(row.steps.size() - std::count_if(row.steps.begin(), row.steps.end(),
                                                   [](const PushStep& s) { return s.kind != PushStep::Buffer; }),
                  recorder.buffers.size())
            << "buffers were held back or merged downstream";

        std::vector<std::vector<uint8_t>> feeds;
        for (const std::vector<FrameRange>& feed : row.feeds) {
            std::vector<uint8_t> bytes;
            // Frame positions become byte offsets at four bytes a frame: frames 600 to 1624 are
            // bytes 2400 to 6496.
            for (const FrameRange& range : feed)
                bytes.insert(bytes.end(), data.begin() + range.from * kFrameBytes,
                             data.begin() + range.to * kFrameBytes);
            feeds.push_back(bytes);
        }
        // Unlike in the tests above, the reference engine is fed the blocks listed in the row and
        // not the recorded buffers, as the gathering itself is what is being checked.
        const LevelProfile expected = ReferenceProfile(feeds, kRate, 2, 16, duration);
        ASSERT_GT(expected.histogramSum, 0u);
        ExpectSameProfile(expected, FinishedProfile(f.Get()));
    }
}

}  // namespace
