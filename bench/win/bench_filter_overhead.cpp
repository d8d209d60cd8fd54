// Wall time of File Source -> WAVE Parser -> [Orlo Metadata] -> Null Renderer with no clock,
// with and without our filter, alternating, on a generated 16-bit stereo 44100 Hz track.
// Also shows that samples travel without a copy: one allocator serves the whole chain.
//
//   bench_filter_overhead.exe [minutes=60] [runs per graph=5]
#include <windows.h>
#include <dshow.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FilterProbe.h"

namespace {

const CLSID kWaveParser = {0xd51bd5a1, 0x7548, 0x11cf, {0xa5, 0x20, 0x00, 0x80, 0xc7, 0x7e, 0xf5, 0x8a}};
const CLSID kNullRenderer = {0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// Evaluates the expression once, and on a failure code prints its text and ends the process. Code
// after a CHECK can therefore rely on the call having succeeded. The do/while makes the macro a
// single statement.
#define CHECK(expr)                                                                                                    \
    do {                                                                                                               \
        const HRESULT hr_ = (expr);                                                                                    \
        if (FAILED(hr_)) {                                                                                             \
            fprintf(stderr, "%s failed: 0x%08lx\n", #expr, static_cast<unsigned long>(hr_));                           \
            exit(1);                                                                                                   \
        }                                                                                                              \
    } while (0)

// Returns the path of a WAV file in the temporary folder, writing it only if none of the right
// size is there. The length is part of the name, so tracks of different lengths exist side by
// side.
std::wstring MakeTrack(int minutes)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring path = std::wstring(dir) + L"orlo-bench-" + std::to_wstring(minutes) + L"min.wav";
    const DWORD cbData = static_cast<DWORD>(minutes) * 60u * 44100u * 4u;
    WIN32_FILE_ATTRIBUTE_DATA attr;
    // The expected size is the samples plus the 44-byte header, e.g. 635,040,000 + 44 bytes for 60
    // minutes. The samples come from a fixed seed, so a file left by an earlier run holds the same
    // track.
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attr) && attr.nFileSizeLow == cbData + 44)
        return path;

    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) {
        fprintf(stderr, "cannot write the track\n");
        exit(1);
    }
    auto put32 = [f](DWORD v) { fwrite(&v, 4, 1, f); };
    auto put16 = [f](WORD v) { fwrite(&v, 2, 1, f); };
    fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples.
    put32(36 + cbData);
    fwrite("WAVEfmt ", 1, 8, f);
    put32(16);
    put16(1);
    put16(2);
    put32(44100);
    put32(44100 * 4);
    put16(4);
    put16(16);
    fwrite("data", 1, 4, f);
    put32(cbData);
    std::vector<short> chunk(44100 * 2);
    unsigned state = 1;
    // Each chunk is one second, 176,400 bytes. cbData covers whole minutes, so the last chunk ends
    // exactly on it.
    for (DWORD done = 0; done < cbData; done += static_cast<DWORD>(chunk.size() * 2)) {
        for (short& s : chunk) {
            state = state * 1664525u + 1013904223u;
            // The upper 16 bits, 0 to 65535, become 0 to 16383 after the division and -8192 to
            // 8191 after the shift, noise at a quarter of full scale.
            s = static_cast<short>(static_cast<int>(state >> 16) / 4 - 8192);
        }
        fwrite(chunk.data(), 2, chunk.size(), f);
    }
    fclose(f);
    return path;
}

// Returns the first pin of the given direction, or null. The break skips the Release, so the
// caller owns the reference.
IPin* FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir)
{
    IEnumPins* pEnum = nullptr;
    CHECK(pFilter->EnumPins(&pEnum));
    IPin* pPin = nullptr;
    while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        pPin->QueryDirection(&d);
        if (d == dir)
            break;
        pPin->Release();
        pPin = nullptr;
    }
    pEnum->Release();
    return pPin;
}

void Connect(IGraphBuilder* pGraph, IBaseFilter* pFrom, IBaseFilter* pTo)
{
    IPin* pOut = FindPin(pFrom, PINDIR_OUTPUT);
    IPin* pIn = FindPin(pTo, PINDIR_INPUT);
    // A missing pin is turned into E_FAIL and ends the process here, so both releases below have a
    // pin. ConnectDirect puts no other filter in between, which keeps the timed chain exactly as
    // built.
    CHECK(pOut && pIn ? pGraph->ConnectDirect(pOut, pIn, nullptr) : E_FAIL);
    pOut->Release();
    pIn->Release();
}

// The graph takes its own reference in AddFilter. The one returned belongs to the caller, and
// PlayOnce releases it at the end.
IBaseFilter* Add(IGraphBuilder* pGraph, REFCLSID clsid, const wchar_t* name)
{
    IBaseFilter* pFilter = nullptr;
    CHECK(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)));
    CHECK(pGraph->AddFilter(pFilter, name));
    return pFilter;
}

// One play of the track; returns seconds from Run to the end of the stream.
double PlayOnce(const std::wstring& track, int minutes, bool bWithOrlo, bool bReport)
{
    IGraphBuilder* pGraph = nullptr;
    CHECK(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                           reinterpret_cast<void**>(&pGraph)));
    IBaseFilter* pSource = Add(pGraph, CLSID_AsyncReader, L"File Source");
    IFileSourceFilter* pLoad = nullptr;
    CHECK(pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pLoad)));
    // The file is loaded before the pins are connected, because the source takes the media type it
    // offers from it.
    CHECK(pLoad->Load(track.c_str(), nullptr));
    pLoad->Release();
    IBaseFilter* pParser = Add(pGraph, kWaveParser, L"WAVE Parser");
    Connect(pGraph, pSource, pParser);
    IBaseFilter* pLast = pParser;

    HRESULT hr = S_OK;
    CUnknown* pInner = nullptr;
    MetaOrloFilter* pOrlo = nullptr;
    if (bWithOrlo) {
        pInner = MetaOrloFilter::CreateInstance(nullptr, &hr);
        CHECK(pInner ? hr : E_OUTOFMEMORY);
        // A new CUnknown starts with a count of zero. This reference keeps the filter alive
        // through the calls below and is given back only after the graph is gone.
        pInner->NonDelegatingAddRef();
        pOrlo = static_cast<MetaOrloFilter*>(pInner);
        LONG duration = minutes * 60;
        pOrlo->SetProperty(MDA_PROPERTY_DURATION, &duration);
        CHECK(pGraph->AddFilter(pOrlo, L"Orlo Metadata"));
        Connect(pGraph, pLast, pOrlo);
        // The renderer is attached to pLast, so the same code below builds both graphs.
        pLast = pOrlo;
    }
    IBaseFilter* pRenderer = Add(pGraph, kNullRenderer, L"Null Renderer");
    Connect(pGraph, pLast, pRenderer);

    // Allocators are agreed on while pins connect, so they are read only now that both sides of
    // the filter are connected.
    if (pOrlo && bReport) {
        IMemAllocator* pIn = MetaOrloFilterProbe::InputAllocator(pOrlo);
        IMemAllocator* pOut = MetaOrloFilterProbe::OutputAllocator(pOrlo);
        printf("allocator of the input %p, of the output %p: %s; samples copied: %s\n", static_cast<void*>(pIn),
               static_cast<void*>(pOut), pIn && pIn == pOut ? "shared" : "DIFFERENT",
               MetaOrloFilterProbe::CopiesSamples(pOrlo) ? "yes" : "no");
    }

    IMediaFilter* pMediaFilter = nullptr;
    CHECK(pGraph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&pMediaFilter)));
    // With no sync source the renderer does not wait for each sample's time, so the track runs as
    // fast as the filters can pass it on.
    CHECK(pMediaFilter->SetSyncSource(nullptr));
    pMediaFilter->Release();
    IMediaControl* pControl = nullptr;
    IMediaEvent* pEvent = nullptr;
    CHECK(pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&pControl)));
    CHECK(pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&pEvent)));

    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    // Building the graph stays outside the measured time. Run only starts the streaming, so the
    // wait for completion has to come before the second reading, and Stop comes after it.
    QueryPerformanceCounter(&t0);
    CHECK(pControl->Run());
    long code = 0;
    CHECK(pEvent->WaitForCompletion(INFINITE, &code));
    QueryPerformanceCounter(&t1);
    CHECK(pControl->Stop());
    if (pOrlo && bReport) {
        PreAnalyser* pEngine = MetaOrloFilterProbe::Engine(pOrlo);
        LevelProfile profile = {};
        // The profile is finished once the graph has stopped and no more samples arrive. If there
        // is no engine or Finish fails, the zeroed profile is printed as version 0, valid 0.
        if (pEngine && pEngine->Finish() == PA_OK)
            pEngine->CopyProfile(&profile, sizeof profile);
        printf("profile after the run: version %d, valid %d\n", profile.version, profile.valid);
    }

    pEvent->Release();
    pControl->Release();
    pRenderer->Release();
    pParser->Release();
    pSource->Release();
    pGraph->Release();
    if (pInner)
        pInner->NonDelegatingRelease();
    return static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart);
}

// Sorts its own copy, so the caller's order stays. Five values give the third, four give the mean
// of the second and third. The list must not be empty, which main ensures by requiring at least
// one run.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv)
{
    const int minutes = argc > 1 ? atoi(argv[1]) : 60;
    const int runs = argc > 2 ? atoi(argv[2]) : 5;
    if (minutes < 1 || runs < 1) {
        fprintf(stderr, "usage: bench_filter_overhead [minutes] [runs]\n");
        return 2;
    }
    CHECK(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    const std::wstring track = MakeTrack(minutes);
    printf("track: %d min, 16-bit stereo 44100 Hz\n", minutes);

    // Its time is thrown away: the first play also pays for loading the filters and reading a
    // track that may not be cached yet.
    PlayOnce(track, minutes, true, true);  // warm-up, with the sharing report
    std::vector<double> with, without;
    for (int i = 0; i < runs; i++) {
        // Alternate which graph goes first so that cache and disk effects fall on both.
        const bool bOrloFirst = i % 2 == 0;
        for (int k = 0; k < 2; k++) {
            // For i = 0 the order is with, then without. For i = 1 bOrloFirst is false, so k = 0
            // gives without and k = 1 gives with.
            const bool bOrlo = (k == 0) == bOrloFirst;
            const double t = PlayOnce(track, minutes, bOrlo, false);
            (bOrlo ? with : without).push_back(t);
            printf("run %d %-8s %.3f s\n", i + 1, bOrlo ? "with" : "without", t);
        }
    }
    // Medians keep a single disturbed run from shifting the result. For example, 1.020 s with and
    // 1.000 s without print a ratio of 1.0200 and +2.00% added.
    const double mWith = Median(with), mWithout = Median(without);
    printf("median with Orlo Metadata %.3f s, without %.3f s, ratio %.4f (%+.2f%% added; goal under 2%%)\n", mWith,
           mWithout, mWith / mWithout, (mWith / mWithout - 1.0) * 100.0);
    CoUninitialize();
    return 0;
}
