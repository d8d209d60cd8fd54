// Which types the filter takes, what it records of them, and when it asks for a reconnection.
#include <cstring>
#include <vector>

#include "ComTest.h"
#include "FilterHolder.h"
#include "PushSource.h"
#include "TestGraph.h"
#include "WavFiles.h"

#include <mmreg.h>
#include "mtype.h"

namespace {

class MediaTypes : public ComTest {};

// Derives the two dependent fields from the others: 2 channels of 16 bits give a block of 4 bytes
// and, at 44100 Hz, 176400 bytes a second. cbSize stays 0.
WAVEFORMATEX Wave(WORD tag, WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = tag;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = rate;
    wfx.wBitsPerSample = bits;
    wfx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
    return wfx;
}

// Makes a PCM-subtype media type whose format block is cbFormat bytes long, whatever the wave
// format needs. With 0 no format block is set at all, and the last two parameters let a test get
// the major or format type wrong on purpose.
CMediaType AudioType(const WAVEFORMATEX& wfx, ULONG cbFormat = sizeof(WAVEFORMATEX),
                     const GUID& major = MEDIATYPE_Audio, const GUID& formatType = FORMAT_WaveFormatEx)
{
    CMediaType mt;
    mt.SetType(&major);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&formatType);
    if (cbFormat) {
        std::vector<BYTE> block(cbFormat, 0);
        // Copies the smaller of the two sizes. At 14 bytes the block ends before wBitsPerSample;
        // at 40 the 18 bytes of the structure are followed by 22 zeros.
        memcpy(block.data(), &wfx, cbFormat < sizeof wfx ? cbFormat : sizeof wfx);
        mt.SetFormat(block.data(), cbFormat);
    }
    return mt;
}

TEST_F(MediaTypes, InputTypeTable)
{
    struct Row {
        const char* name;
        CMediaType mt;
        HRESULT expected;
    };
    CMediaType anySubtype = AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16));
    anySubtype.SetSubtype(&GUID_NULL);
    // Each refused row is meant to fail for one reason. The float tag with 16 bits separates the
    // tag from the sample size, and the 16-byte block with 24 bits shows that the sample size is
    // still checked in the shortest block accepted.
    const Row rows[] = {
        {"8-bit mono", AudioType(Wave(WAVE_FORMAT_PCM, 1, 8000, 8)), S_OK},
        {"16-bit stereo", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16)), S_OK},
        {"16-bit 6 channels 96 kHz", AudioType(Wave(WAVE_FORMAT_PCM, 6, 96000, 16)), S_OK},
        {"subtype not examined", anySubtype, S_OK},
        {"format block with extra bytes", AudioType(Wave(WAVE_FORMAT_PCM, 2, 48000, 16), 40), S_OK},
        {"24-bit PCM", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 24)), VFW_E_TYPE_NOT_ACCEPTED},
        {"32-bit PCM", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 32)), VFW_E_TYPE_NOT_ACCEPTED},
        {"float", AudioType(Wave(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32)), VFW_E_TYPE_NOT_ACCEPTED},
        {"float tag with 16 bits", AudioType(Wave(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 16)), VFW_E_TYPE_NOT_ACCEPTED},
        {"extensible", AudioType(Wave(WAVE_FORMAT_EXTENSIBLE, 2, 44100, 16), 40), VFW_E_TYPE_NOT_ACCEPTED},
        {"video major type", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16), sizeof(WAVEFORMATEX), MEDIATYPE_Video),
         VFW_E_TYPE_NOT_ACCEPTED},
        {"other format type",
         AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16), sizeof(WAVEFORMATEX), MEDIATYPE_Audio, FORMAT_None),
         VFW_E_TYPE_NOT_ACCEPTED},
        {"no format block", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16), 0), VFW_E_TYPE_NOT_ACCEPTED},
        // The PCM fields end at byte 16; cbSize, at 16..17, is not needed.
        {"14-byte block (WAVEFORMAT)", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16), 14), VFW_E_TYPE_NOT_ACCEPTED},
        {"15-byte block", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16), 15), VFW_E_TYPE_NOT_ACCEPTED},
        {"16-byte block (PCMWAVEFORMAT)", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16), 16), S_OK},
        {"17-byte block", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16), 17), S_OK},
        {"18-byte block (WAVEFORMATEX)", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16), 18), S_OK},
        {"16-byte block, 24 bits", AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 24), 16), VFW_E_TYPE_NOT_ACCEPTED},
    };
    FilterHolder f;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares the exact code, so a refusal with some other error fails too.
        EXPECT_EQ(row.expected, f->CheckInputType(&row.mt));
    }
}

TEST_F(MediaTypes, LastTypeSetOnEitherPinGivesTheFormat)
{
    // The filter is in no graph and its pins are not connected, so these calls test just what is
    // recorded from a type.
    FilterHolder f;
    const CMediaType stereo16 = AudioType(Wave(WAVE_FORMAT_PCM, 2, 44100, 16));
    EXPECT_EQ(S_OK, f->SetMediaType(PINDIR_INPUT, &stereo16));
    EXPECT_EQ(44100, MetaOrloFilterProbe::SampleRate(f.Get()));
    EXPECT_EQ(2, MetaOrloFilterProbe::Channels(f.Get()));
    EXPECT_EQ(16, MetaOrloFilterProbe::BitsPerSample(f.Get()));

    // The 16-bit fields are widened without sign.
    const CMediaType wide = AudioType(Wave(WAVE_FORMAT_PCM, 0x8001, 0x80000000u, 8));
    EXPECT_EQ(S_OK, f->SetMediaType(PINDIR_OUTPUT, &wide));
    // The rate has no positive LONG equivalent, so the same 32 bits are expected back as a
    // negative number.
    EXPECT_EQ(static_cast<LONG>(0x80000000u), MetaOrloFilterProbe::SampleRate(f.Get()));
    EXPECT_EQ(0x8001, MetaOrloFilterProbe::Channels(f.Get()));
    EXPECT_EQ(8, MetaOrloFilterProbe::BitsPerSample(f.Get()));

    // A block too short to hold the fields is not read.
    for (ULONG cb : {0UL, 14UL, 15UL}) {
        const CMediaType shortBlock = AudioType(Wave(WAVE_FORMAT_PCM, 1, 22050, 16), cb);
        EXPECT_EQ(S_OK, f->SetMediaType(PINDIR_INPUT, &shortBlock));
    }
    // The short blocks were built from a mono 16-bit format, so 8 bits and 0x8001 channels can
    // only be left over from the type before. The calls still answer S_OK.
    EXPECT_EQ(8, MetaOrloFilterProbe::BitsPerSample(f.Get()));
    EXPECT_EQ(0x8001, MetaOrloFilterProbe::Channels(f.Get()));

    // The 16-byte PCM layout holds them all.
    const CMediaType pcm16 = AudioType(Wave(WAVE_FORMAT_PCM, 1, 22050, 16), 16);
    EXPECT_EQ(S_OK, f->SetMediaType(PINDIR_INPUT, &pcm16));
    EXPECT_EQ(22050, MetaOrloFilterProbe::SampleRate(f.Get()));
    EXPECT_EQ(1, MetaOrloFilterProbe::Channels(f.Get()));
    EXPECT_EQ(16, MetaOrloFilterProbe::BitsPerSample(f.Get()));
}

TEST_F(MediaTypes, AnUpstreamOfferingThe16BytePcmBlockConnectsAndIsMeasured)
{
    const PcmTrack pcm = {WAVE_FORMAT_PCM, 2, 22050, 16, 22050 * 2};
    const std::vector<uint8_t> data = MakePcm(pcm, Signal::Varied);
    // A block of 16 bytes, which ends before cbSize and is the shortest the filter accepts.
    const CMediaType mt = AudioType(Wave(WAVE_FORMAT_PCM, 2, 22050, 16), 16);
    const long cbBuffer = 4 * 11025;

    PushSourceHolder pSource(mt, cbBuffer);

    ASSERT_HRESULT_SUCCEEDED(pSource.CreateResult());
    {
        FilterHolder f;
        LONG duration = 2;
        f->SetProperty(MDA_PROPERTY_DURATION, &duration);
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.BuildFrom(pSource, f.Base(), &recorder)) << g.lastFailure;
        AM_MEDIA_TYPE amt = {};
        // ConnectionMediaType returns a copy with its own format block, which the caller has to
        // free.
        ASSERT_EQ(S_OK, MetaOrloFilterProbe::InputPin(f.Get())->ConnectionMediaType(&amt));
        // Confirms that the pins really agreed on the short block. If it had been extended to a
        // full WAVEFORMATEX on the way, the run would not test the 16-byte case.
        EXPECT_EQ(16u, amt.cbFormat);
        FreeMediaType(amt);
        ASSERT_HRESULT_SUCCEEDED(g.Run(false));
        ASSERT_EQ(S_OK, pSource->PushAll(data, cbBuffer));
        ASSERT_HRESULT_SUCCEEDED(g.WaitComplete());
        g.Teardown();

        EXPECT_EQ(data, recorder.Concatenated());
        const LevelProfile expected = ReferenceProfile(recorder.buffers, 22050, 2, 16, duration);
        // Keeps the comparison below from passing with two empty profiles.
        EXPECT_GT(expected.histogramSum, 0u);
        const LevelProfile measured = FinishedProfile(f.Get());
        EXPECT_EQ(0, memcmp(&expected, &measured, sizeof expected));
    }
}

// Records Reconnect; everything else of a graph is refused.
class FakeGraph : public IFilterGraph {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IFilterGraph)
            return E_NOINTERFACE;
        *ppv = static_cast<IFilterGraph*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // Only counts, as the object lives on the test's stack. The test reads the count to see
    // whether the filter gave back what it took.
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    // Answers S_OK without reconnecting anything, so the input keeps its old connection and type
    // while the test goes on.
    STDMETHODIMP Reconnect(IPin* pPin) override
    {
        m_reconnected.push_back(pPin);
        return S_OK;
    }
    STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

    ULONG m_cRef = 1;
    // Plain pointers with no reference held, used for counting and comparing.
    std::vector<IPin*> m_reconnected;
};

TEST_F(MediaTypes, DifferingOutputTypeAsksTheGraphToReconnectTheInput)
{
    const PcmTrack pcm = {WAVE_FORMAT_PCM, 2, 22050, 16, 22050};
    const std::wstring wav = WriteWav(L"reconnect.wav", pcm, MakePcm(pcm, Signal::Varied));
    ASSERT_FALSE(wav.empty());
    FilterHolder f;
    {
        TestGraph g;
        // The real graph comes first, because the input pin needs a connection whose type the
        // output's can be compared with.
        ASSERT_HRESULT_SUCCEEDED(g.Build(wav, f.Base(), nullptr)) << g.lastFailure;
        AM_MEDIA_TYPE amt = {};
        IPin* pIn = MetaOrloFilterProbe::InputPin(f.Get());
        ASSERT_EQ(S_OK, pIn->ConnectionMediaType(&amt));
        // CMediaType makes a deep copy, so amt can be freed straight away.
        const CMediaType inputType(amt);
        FreeMediaType(amt);
        CMediaType differing(inputType);
        // Just the rate is changed. One field that differs in the format block is enough for the
        // types to be unequal.
        reinterpret_cast<WAVEFORMATEX*>(differing.Format())->nSamplesPerSec = 11025;

        // Our filter alone now believes it belongs to the fake graph.
        FakeGraph fake;
        // Replaces the graph the filter refers to; its pins stay connected in the real one.
        ASSERT_HRESULT_SUCCEEDED(f.Base()->JoinFilterGraph(&fake, L"Orlo Metadata"));
        EXPECT_EQ(S_OK, f->SetMediaType(PINDIR_OUTPUT, &inputType));
        EXPECT_TRUE(fake.m_reconnected.empty()) << "an equal type needs no reconnection";
        // This type differs from the connected one but is set on the input, so the rate is
        // recorded and no reconnection is asked for.
        EXPECT_EQ(S_OK, f->SetMediaType(PINDIR_INPUT, &differing));
        EXPECT_TRUE(fake.m_reconnected.empty()) << "only a type set on the output reconnects";
        EXPECT_EQ(S_OK, f->SetMediaType(PINDIR_OUTPUT, &differing));
        ASSERT_EQ(1u, fake.m_reconnected.size());
        EXPECT_EQ(pIn, fake.m_reconnected[0]);
        EXPECT_EQ(11025, MetaOrloFilterProbe::SampleRate(f.Get()));
        // Back at the fake's starting count of 1, so any reference taken in order to call
        // Reconnect has been released.
        EXPECT_EQ(1u, fake.m_cRef) << "graph reference not released";

        // The filter must be handed back to the real graph before the fake goes out of scope, and
        // before the real graph is taken apart with the filter in it.
        ASSERT_HRESULT_SUCCEEDED(f.Base()->JoinFilterGraph(g.graph, L"Orlo Metadata"));
    }
}

// In Wine's own graph: a type set on the output that differs from the input's makes the filter
// ask the graph to reconnect the input, which then carries the new type, and the run is measured
// in it. An equal type leaves the input connected as it was.
TEST_F(MediaTypes, AnOutputTypeChangeReconnectsTheInputThroughWinesGraph)
{
    const CMediaType first = PcmMediaType(2, 44100, 16);
    const CMediaType second = PcmMediaType(2, 22050, 16);
    // The audio is made in the second format, because by the time the run starts the input has
    // been reconnected to it.
    const PcmTrack pcm = {WAVE_FORMAT_PCM, 2, 22050, 16, 22050 * 2};
    const std::vector<uint8_t> data = MakePcm(pcm, Signal::Varied);
    const long cbBuffer = 4 * 11025;

    PushSourceHolder pSource(first, cbBuffer);

    ASSERT_HRESULT_SUCCEEDED(pSource.CreateResult());
    {
        FilterHolder f;
        LONG duration = 2;
        f->SetProperty(MDA_PROPERTY_DURATION, &duration);
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.BuildFrom(pSource, f.Base(), nullptr)) << g.lastFailure;
        // The base for the counts below: building the graph connects the source once.
        ASSERT_EQ(1, pSource->Connections());
        IPin* pIn = MetaOrloFilterProbe::InputPin(f.Get());
        IPin* pOut = MetaOrloFilterProbe::OutputPin(f.Get());
        const ComPtr<IPin> rendererIn = FirstPin(g.renderer, PINDIR_INPUT);
        ASSERT_TRUE(rendererIn);

        // The connection counts are running totals: the equal type leaves the count at 1, and the
        // new rate adds one reconnection and makes it 2.
        const struct {
            const char* name;
            const CMediaType* type;
            int connections;
            LONG rate;
        } steps[] = {{"the input's own type", &first, 1, 44100}, {"another rate", &second, 2, 22050}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            // IFilterGraph::Disconnect breaks one end of a connection only, so the output pin and
            // the renderer's pin are each disconnected before they are joined again.
            ASSERT_HRESULT_SUCCEEDED(g.graph->Disconnect(pOut));
            ASSERT_HRESULT_SUCCEEDED(g.graph->Disconnect(rendererIn.Get()));
            // The source has to offer the new type before ConnectDirect, because the input is
            // reconnected as a result of that call and must then find this type on offer.
            if (step.type == &second)
                pSource->OfferFirst(second);
            ASSERT_EQ(S_OK, g.graph->ConnectDirect(pOut, rendererIn.Get(), step.type));
            EXPECT_EQ(step.connections, pSource->Connections()) << "reconnections of the input";
            AM_MEDIA_TYPE amt = {};
            ASSERT_EQ(S_OK, pIn->ConnectionMediaType(&amt));
            // Checks the whole type, not just the rate, against the one the output was connected
            // with.
            EXPECT_TRUE(CMediaType(amt) == *step.type) << "the input does not carry the output's type";
            FreeMediaType(amt);
            EXPECT_EQ(step.rate, MetaOrloFilterProbe::SampleRate(f.Get()));
        }

        ASSERT_HRESULT_SUCCEEDED(g.Run(false));
        ASSERT_EQ(S_OK, pSource->PushAll(data, cbBuffer));
        ASSERT_HRESULT_SUCCEEDED(g.WaitComplete());
        g.Teardown();
        const LevelProfile measured = FinishedProfile(f.Get());
        // The profile carries the rate of the second type, so the engine was configured from the
        // format after the reconnection and not from the one the graph was built with.
        EXPECT_EQ(22050u, measured.sampleRate);
        EXPECT_GT(measured.histogramSum, 0u);
    }
}

TEST_F(MediaTypes, RefusedFormatsDoNotConnectInAGraph)
{
    struct Row {
        const char* name;
        PcmTrack pcm;
    };
    // The tracks are 4410 frames, a tenth of a second, since none of them is ever played.
    const Row rows[] = {
        {"24-bit", {WAVE_FORMAT_PCM, 2, 44100, 24, 4410}},
        {"32-bit", {WAVE_FORMAT_PCM, 2, 44100, 32, 4410}},
        // Wine's parser presents more than two channels as WAVE_FORMAT_EXTENSIBLE.
        {"6 channels, extensible", {WAVE_FORMAT_PCM, 6, 44100, 16, 4410}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::wstring wav = WriteWav(L"refused.wav", row.pcm, MakePcm(row.pcm, Signal::Varied));
        ASSERT_FALSE(wav.empty());
        FilterHolder f;
        TestGraph g;
        // Here the build is supposed to fail, so the test carries on to look at the state it left.
        EXPECT_HRESULT_FAILED(g.Build(wav, f.Base(), nullptr));
        IPin* pPeer = nullptr;
        // An unconnected input shows that the filter itself was not joined to the source, and that
        // the build did not merely fail further down the graph.
        EXPECT_EQ(VFW_E_NOT_CONNECTED, MetaOrloFilterProbe::InputPin(f.Get())->ConnectedTo(&pPeer));
        // The graph is taken apart before the deletion, as its source filter may still have the
        // file open.
        g.Teardown();
        DeleteFileW(wav.c_str());
    }
}

}  // namespace
