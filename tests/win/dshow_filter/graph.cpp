/*
 * Generates a known PCM signal, stores it as a WAV file and builds a DirectShow graph to play it
 * through the filter under test. MakePcm yields the bytes, WriteWav puts a header before them and
 * returns the path, and WineGraph::Build takes that path and links the filters one by one,
 * upstream first. While the graph runs, the grabber hands each sample to GrabberRecorder, whose
 * bytes and buffer addresses can then be compared with the input. Release stops the graph before
 * dropping its references.
 */
#include "graph.h"

#include <cstring>

// qedit's filters; strmiids has their ids, qedit.h does not declare them.
extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

namespace {

// Wine's quartz WAVE Parser; strmiids does not carry its class id.
const CLSID CLSID_WaveParser = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};

// RIFF numbers are little-endian: 0x1234 goes in as 34 12.
void Put16(std::vector<BYTE>& v, WORD x)
{
    v.push_back(static_cast<BYTE>(x));
    v.push_back(static_cast<BYTE>(x >> 8));
}

void Put32(std::vector<BYTE>& v, DWORD x)
{
    Put16(v, static_cast<WORD>(x));
    Put16(v, static_cast<WORD>(x >> 16));
}

// Copies exactly four characters and no terminator, so "fmt " needs its trailing space.
void PutTag(std::vector<BYTE>& v, const char* tag) { v.insert(v.end(), tag, tag + 4); }

}  // namespace

std::vector<BYTE> MakePcm(WORD nChannels, WORD wBitsPerSample, DWORD cFrames)
{
    // 100 frames of 16-bit stereo give 100 * 2 * 2 = 400 bytes.
    std::vector<BYTE> data(static_cast<size_t>(cFrames) * nChannels * (wBitsPerSample / 8));
    // A linear congruential sequence: no two neighbouring buffers alike.
    DWORD x = 0x2545F491u;
    for (BYTE& b : data) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low byte of such a sequence repeats every 256 steps.
        b = static_cast<BYTE>(x >> 24);
    }
    return data;
}

std::wstring WriteWav(const wchar_t* name, WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample,
                      const std::vector<BYTE>& data)
{
    const WORD nBlockAlign = static_cast<WORD>(nChannels * wBitsPerSample / 8);
    std::vector<BYTE> file;
    PutTag(file, "RIFF");
    // The RIFF size leaves out its own tag and size field: 400 data bytes give 436, in a file of
    // 444.
    Put32(file, static_cast<DWORD>(4 + 8 + 16 + 8 + data.size()));
    PutTag(file, "WAVE");
    PutTag(file, "fmt ");
    Put32(file, 16);
    Put16(file, WAVE_FORMAT_PCM);
    Put16(file, nChannels);
    Put32(file, nSamplesPerSec);
    // Bytes per second: 44100 Hz with 4-byte frames gives 176400.
    Put32(file, nSamplesPerSec * nBlockAlign);
    Put16(file, nBlockAlign);
    Put16(file, wBitsPerSample);
    PutTag(file, "data");
    Put32(file, static_cast<DWORD>(data.size()));
    file.insert(file.end(), data.begin(), data.end());

    WCHAR dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + name;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::wstring();
    DWORD written = 0;
    const BOOL ok = WriteFile(h, file.data(), static_cast<DWORD>(file.size()), &written, nullptr);
    CloseHandle(h);
    // A short write counts as a failure too; Build rejects the empty path.
    return ok && written == file.size() ? path : std::wstring();
}

STDMETHODIMP GrabberRecorder::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // No AddRef here: the counts are fixed, and the object's owner decides its lifetime.
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
        *ppv = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP GrabberRecorder::SampleCB(double, IMediaSample* pSample)
{
    BYTE* pb = nullptr;
    pSample->GetPointer(&pb);
    // The address is kept for comparison only. The sample is not referenced, so its buffer may be
    // reused once this returns.
    m_Buffers.push_back(pb);
    const long cb = pSample->GetActualDataLength();
    if (pb && cb > 0)
        m_Bytes.insert(m_Bytes.end(), pb, pb + cb);
    return S_OK;
}

ComPtr<IPin> FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir)
{
    ComPtr<IEnumPins> pEnum;
    if (FAILED(pFilter->EnumPins(pEnum.ReleaseAndGetAddressOf())))
        return ComPtr<IPin>();
    for (;;) {
        ComPtr<IPin> pPin;
        // S_OK means that one pin was fetched; the end of the list or an error yields null.
        if (pEnum->Next(1, pPin.ReleaseAndGetAddressOf(), nullptr) != S_OK)
            return ComPtr<IPin>();
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir)
            return pPin;
    }
}

namespace {

void Create(REFCLSID clsid, ComPtr<IBaseFilter>* pp)
{
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                              pp->ReleaseAndGetVoidAddressOf()));
}

void Link(IGraphBuilder* pGraph, IBaseFilter* pUp, IBaseFilter* pDown)
{
    ComPtr<IPin> pOut = FirstPin(pUp, PINDIR_OUTPUT);
    ComPtr<IPin> pIn = FirstPin(pDown, PINDIR_INPUT);
    ASSERT_TRUE(pOut && pIn);
    // ConnectDirect puts no other filter in between, so the chain is exactly the one asked for.
    ASSERT_EQ(pGraph->ConnectDirect(pOut.Get(), pIn.Get(), nullptr), S_OK);
}

}  // namespace

void WineGraph::Build(const std::wstring& wavPath, IBaseFilter* pFilter, Topology topology)
{
    ASSERT_FALSE(wavPath.empty());
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                              pGraph.ReleaseAndGetVoidAddressOf()));
    ASSERT_HRESULT_SUCCEEDED(pGraph.As(&pControl));

    // An ASSERT inside a helper returns only from that helper; this wrapper makes Build stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(Create(CLSID_AsyncReader, &pSource));
    ASSERT_HRESULT_SUCCEEDED(pGraph->AddFilter(pSource.Get(), L"Source"));
    ComPtr<IFileSourceFilter> pFile;
    ASSERT_HRESULT_SUCCEEDED(pSource.As(&pFile));
    // The file reader has no output pin until a file is loaded, so this must come before any Link.
    ASSERT_HRESULT_SUCCEEDED(pFile->Load(wavPath.c_str(), nullptr));
    ASSERT_NO_FATAL_FAILURE(Create(CLSID_WaveParser, &pParser));
    ASSERT_HRESULT_SUCCEEDED(pGraph->AddFilter(pParser.Get(), L"Parser"));
    ASSERT_HRESULT_SUCCEEDED(pGraph->AddFilter(pFilter, L"Null in-place"));

    std::vector<IBaseFilter*> chain = {pSource.Get(), pParser.Get()};
    if (topology != Topology::FilterOnly) {
        ASSERT_NO_FATAL_FAILURE(Create(CLSID_SampleGrabber, &pGrabber));
        ComPtr<ISampleGrabber> pGrab;
        ASSERT_HRESULT_SUCCEEDED(pGrabber.As(&pGrab));
        CMediaType audio(&MEDIATYPE_Audio);
        ASSERT_HRESULT_SUCCEEDED(pGrab->SetMediaType(&audio));
        ASSERT_HRESULT_SUCCEEDED(pGrab->SetBufferSamples(FALSE));
        // 0 selects SampleCB, which gets the sample itself and so the real buffer address; the
        // recorder does not implement BufferCB.
        ASSERT_HRESULT_SUCCEEDED(pGrab->SetCallback(&recorder, 0));
        ASSERT_NO_FATAL_FAILURE(Create(CLSID_NullRenderer, &pRenderer));
        ASSERT_HRESULT_SUCCEEDED(pGraph->AddFilter(pGrabber.Get(), L"Grabber"));
        ASSERT_HRESULT_SUCCEEDED(pGraph->AddFilter(pRenderer.Get(), L"Renderer"));
    }
    switch (topology) {
    case Topology::FilterOnly:
        chain.push_back(pFilter);
        break;
    case Topology::FilterThenGrabber:
        chain.insert(chain.end(), {pFilter, pGrabber.Get(), pRenderer.Get()});
        break;
    case Topology::GrabberThenFilter:
        chain.insert(chain.end(), {pGrabber.Get(), pFilter, pRenderer.Get()});
        break;
    }
    // Link looks pins up when called, so the order matters: the parser gets its output pin only
    // once its input is connected. FilterOnly makes two links, the other topologies four.
    for (size_t i = 0; i + 1 < chain.size(); i++)
        ASSERT_NO_FATAL_FAILURE(Link(pGraph.Get(), chain[i], chain[i + 1]));

    // No clock: the stream runs as fast as the filters take it.
    ComPtr<IMediaFilter> pMediaFilter;
    ASSERT_HRESULT_SUCCEEDED(pGraph.As(&pMediaFilter));
    ASSERT_HRESULT_SUCCEEDED(pMediaFilter->SetSyncSource(nullptr));
}

void WineGraph::Release()
{
    // pControl is still null if Build failed early.
    if (pControl)
        pControl->Stop();
    pControl.Reset();
    pSource.Reset();
    pParser.Reset();
    pGrabber.Reset();
    pRenderer.Reset();
    pGraph.Reset();
}
