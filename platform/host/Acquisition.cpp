/*
 * Finds the installed level acquirer and takes one track through it, from reading the file's
 * header to reading the stored profile back. FindAcquirer supplies the class id and attribute id
 * that AcquireTrack later relies on. AcquireTrack reports the step it enters to a progress object,
 * and StepOverdueText turns such a step into a message when its time bound passes. The order is
 * fixed: key and duration go to the acquirer before the graph runs, the graph is stopped and
 * cleared before Acquire, and the database is read last. Failures come back as text in the
 * outcome, whose ok flag is set only on the two paths that reach a full end.
 */
#include "Acquisition.h"

#include <vector>

#include "BufferProbe.h"
#include "Diagnosis.h"
#include "Graph.h"
#include "HostText.h"
#include "MVIntrfu.h"
#include "MetaDataAcquirer.h"

namespace {

constexpr size_t MAX_KEY_CHARS = 259;  // the acquirer keeps 260 units with the terminator

// The length protocol: ask with too small a buffer to learn the length, then offer one more.
bool ReadInfoString(IMetaDataAcquirerInfo* pInfo, LONG kind, std::wstring& text, std::string& error)
{
    wchar_t probe[1] = {L'\0'};
    ULONG length = 0;
    if (pInfo->GetInfoString(kind, probe, &length) == 1) {
        text.clear();  // an empty text fits a capacity of 0
        return true;
    }
    // length started at 0, so 0 here means the call failed without reporting a length. The upper
    // bound keeps a wild value from turning into a huge allocation.
    if (length == 0 || length > 0x100000) {
        error = "GetInfoString(" + std::to_string(kind) + ") refused to report a length";
        return false;
    }
    // The reported length leaves out the terminator: for a text of 5 units the buffer holds 6 and
    // the capacity offered is 6.
    std::vector<wchar_t> buffer(length + 1, L'\0');
    ULONG capacity = length + 1;
    if (pInfo->GetInfoString(kind, buffer.data(), &capacity) != 1) {
        error = "GetInfoString(" + std::to_string(kind) + ") failed with room for " + std::to_string(length + 1) +
                " code units";
        return false;
    }
    // The buffer was zeroed, so a non-zero last unit means the text ran over the terminator's
    // place. This must be checked before assign, which reads up to the first zero.
    if (buffer[length] != L'\0') {
        error = "GetInfoString(" + std::to_string(kind) + ") left its text unterminated";
        return false;
    }
    text.assign(buffer.data());
    return true;
}

bool ReadInfo(IMetaDataAcquirer* pAcquirer, AcquirerInfo& info, std::string& error)
{
    ComPtr<IMetaDataAcquirerInfo> pInfo;
    const HRESULT hr = pAcquirer->QueryInterface(IID_IMetaDataAcquirerInfo, pInfo.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        error = "the acquirer has no IMetaDataAcquirerInfo: " + HResultText(hr);
        return false;
    }
    // Stops at the first string that cannot be read. The fields before it are then already
    // overwritten, so info is usable only when the result is true.
    return ReadInfoString(pInfo.Get(), MDA_INFO_NAME, info.name, error) &&
           ReadInfoString(pInfo.Get(), MDA_INFO_DESCRIPTION, info.description, error) &&
           ReadInfoString(pInfo.Get(), MDA_INFO_ATTRIBUTE, info.attributeId, error);
}

HRESULT CreateAcquirer(const CLSID& clsid, ComPtr<IMetaDataAcquirer>& pAcquirer)
{
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMetaDataAcquirer,
                            pAcquirer.ReleaseAndGetVoidAddressOf());
}

std::string ClsidText(const CLSID& clsid)
{
    // A GUID in this form takes 38 characters and a terminator, which fits in 40.
    wchar_t text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return Utf8(text);
}

// The class's name in the registry, for the messages; "Downstream filter" when it has none.
std::wstring RegisteredName(const CLSID& clsid)
{
    wchar_t text[40] = {};
    StringFromGUID2(clsid, text, 40);
    wchar_t name[128] = {};
    // The size is in bytes, 256 here, not characters. A name too long for the buffer makes the
    // call fail and so falls back to the general text.
    DWORD size = sizeof name;
    const std::wstring key = std::wstring(L"CLSID\\") + text;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS ||
        !name[0])
        return L"Downstream filter";
    return name;
}

}  // namespace

// Walks the category by index until the enumeration stops returning MVI_OK, and settles on the
// first class that can be created and reports the level type. If that one's information strings
// cannot be read the search still ends there, with ReadInfo's reason. The reasons for the classes
// passed over are gathered in skipped and shown only when none fits.
bool FindAcquirer(AcquirerInfo& info, std::string& error)
{
    std::string skipped;
    for (DWORD index = 0;; ++index) {
        CLSID clsid{};
        if (MVEnumCategory(ACQUIRER_CATEGORY, index, &clsid, nullptr, 0) != MVI_OK)
            break;
        ComPtr<IMetaDataAcquirer> pAcquirer;
        const HRESULT hr = CreateAcquirer(clsid, pAcquirer);
        LONG type = 0;
        if (FAILED(hr)) {
            skipped += "; " + ClsidText(clsid) + " cannot be created: " + HResultText(hr);
        } else if (pAcquirer->GetType(&type) != 1 || type != MDA_TYPE_LEVEL) {
            skipped += "; " + ClsidText(clsid) + " is an acquirer of type " + std::to_string(type);
        } else {
            info.clsid = clsid;
            return ReadInfo(pAcquirer.Get(), info, error);
        }
    }
    error = "no level acquirer in " + Utf8(ACQUIRER_CATEGORY) + skipped +
            " (register the module first: orlo-host register DIR)";
    return false;
}

std::string StepOverdueText(TrackStep step, DWORD boundMs, const std::wstring& filters)
{
    // Rounds up to whole seconds, so a bound of 1500 ms reads as 2 s and one of 200 ms as 1 s, not
    // 0.
    const std::string within = " within " + std::to_string((boundMs + 999) / 1000) + " s";
    const std::string graph = filters.empty() ? "" : " (graph: " + Utf8(filters) + ")";
    switch (step) {
    case TrackStep::Prepare:
        return "the acquirer was not ready" + within;
    case TrackStep::Build:
        return "the platform did not build the graph" + within;
    case TrackStep::Start:
        return "the graph did not start" + within + graph;
    case TrackStep::Play:
        return "playback did not end" + within + graph;
    case TrackStep::Stop:
        return "the platform's parser or a filter of the graph did not stop" + within + graph;
    case TrackStep::TearDown:
        return "the graph was not released" + within + graph;
    case TrackStep::Acquire:
        return "Acquire did not return" + within;
    case TrackStep::Done:
        break;
    }
    return "the track did not finish" + within;
}

namespace {

constexpr LONGLONG UNITS = 10000000;  // 100-ns units per second

LONGLONG Units(double seconds) { return static_cast<LONGLONG>(seconds * UNITS); }

// Plays to the end, or as the script says, telling each tenth of length reached to onTenth when
// set. S_OK: the stream ended (EC_COMPLETE in code) or the script stopped it; E_ABORT: no end
// within timeoutMs.
HRESULT PlayThrough(CPlaybackGraph& graph, const PlayScript& script, DWORD timeoutMs,
                    const std::function<void(int)>& onTenth, LONGLONG length, long& code, bool& stoppedEarly,
                    std::string& what)
{
    // With no script and no progress to report there is nothing to poll for, so one wait covers
    // the whole bound.
    if (script.Empty() && !onTenth) {
        const HRESULT hr = graph.WaitForCompletion(timeoutMs, code);
        // E_ABORT leaves what empty: the caller words the timeout itself.
        if (FAILED(hr) && hr != E_ABORT)
            what = "waiting for the end of the stream failed";
        return hr;
    }
    int shown = 0;
    // A negative time means the action was not asked for, so its flag starts as already done. The
    // flags also keep a seek or pause from being repeated when the position passes its mark again.
    bool seeked = script.seekAt < 0, paused = script.pauseAt < 0;
    const DWORD start = GetTickCount();
    for (;;) {
        // The short wait doubles as the polling interval: E_ABORT here means still playing, and
        // anything else ends the loop.
        HRESULT hr = graph.WaitForCompletion(20, code);
        if (hr != E_ABORT) {
            if (FAILED(hr))
                what = "waiting for the end of the stream failed";
            return hr;
        }
        // The unsigned difference stays right when the tick count wraps. Time slept in a scripted
        // pause counts towards the bound too.
        if (GetTickCount() - start >= timeoutMs)
            return E_ABORT;
        LONGLONG position = 0;
        // A position that cannot be read skips this round's checks; the timeout above is still
        // tested in the next one.
        if (FAILED(graph.Position(position)))
            continue;
        // With a length of 30 s (300000000 units) and a position of 9.5 s (95000000) this gives 3,
        // reported as 30. An unknown length gives 0 and so no report.
        const int tenth = length > 0 ? static_cast<int>(position * 10 / length) : 0;
        // shown only grows, so a seek back repeats no tenth, and a jump from 2 to 5 reports just
        // 50. The end itself, 100, is not reported from here.
        if (onTenth && tenth > shown && tenth < 10) {
            shown = tenth;
            onTenth(tenth * 10);
        }
        // Tested before seek and pause, so a stop due in the same round wins. The graph is still
        // running on return; the caller stops it.
        if (script.stopAt >= 0 && position >= Units(script.stopAt)) {
            stoppedEarly = true;
            return S_OK;
        }
        if (!seeked && position >= Units(script.seekAt)) {
            seeked = true;
            hr = graph.SeekTo(Units(script.seekTo));
            if (FAILED(hr)) {
                what = "the seek to " + std::to_string(script.seekTo) + " s failed";
                return hr;
            }
        }
        // Uses the position read before a seek made in this same round, so seek and pause can both
        // fall due at once.
        if (!paused && position >= Units(script.pauseAt)) {
            paused = true;
            hr = graph.Pause();
            if (SUCCEEDED(hr)) {
                Sleep(static_cast<DWORD>(script.pauseFor * 1000));
                hr = graph.Run();
            }
            if (FAILED(hr)) {
                what = "pausing and running the graph again failed";
                return hr;
            }
        }
    }
}

}  // namespace

void AcquireTrack(const AcquirerInfo& acquirer, const std::wstring& path, const std::wstring& key,
                  const AcquireOptions& options, TrackOutcome& outcome, CTrackProgress& progress)
{
    // Clears what an earlier track left behind. The reference below is to a member of the caller's
    // object, so each message written to error lands in the outcome.
    outcome = TrackOutcome{};
    std::string& error = outcome.error;
    progress.Enter(TrackStep::Prepare);
    // A WAV file's own header tells its exact length; anything else the graph must measure.
    std::string wavProblem;
    outcome.isWav = ReadWavInfo(path, outcome.wav, wavProblem);
    if (!outcome.isWav) {
        // Depends on the wording of ReadWavInfo's message: its first 10 characters tell another
        // format, which the graph may still play, from a faulty WAV file.
        const bool otherFormat = wavProblem.compare(0, 10, "not a WAV ") == 0;
        const bool convertible = outcome.wav.formatOnly && outcome.wav.durationSeconds > 0;
        if (!otherFormat && !convertible) {
            error = wavProblem;
            return;
        }
        if (convertible) {
            outcome.isWav = true;
            // What remains of the message has two later uses: it is added to a failure to build
            // the graph, and being non-empty it marks the track as converted for the final note.
            wavProblem.erase(0, 13);
        } else {
            wavProblem.clear();
        }
    }
    // size counts UTF-16 units, so a character outside the basic plane takes two of the 259.
    if (key.empty() || key.size() > MAX_KEY_CHARS) {
        error = "the key must have 1 to " + std::to_string(MAX_KEY_CHARS) + " characters, not " +
                std::to_string(key.size());
        return;
    }

    double t0 = NowSeconds();
    ComPtr<IMetaDataAcquirer> pAcquirer;
    ComPtr<IBaseFilter> pFilter;
    if (options.withFilter) {
        HRESULT hr = CreateAcquirer(acquirer.clsid, pAcquirer);
        if (FAILED(hr)) {
            error = "cannot create the acquirer " + ClsidText(acquirer.clsid) + ": " + HResultText(hr);
            return;
        }
        AcquirerInfo info;
        if (!ReadInfo(pAcquirer.Get(), info, error))
            return;
        // The profile is read back under the caller's attribute id. If the acquirer now stored
        // under another one, the read would look in the wrong place.
        if (info.attributeId != acquirer.attributeId) {
            error = "the acquirer now reports attribute " + Utf8(info.attributeId) + " in place of " +
                    Utf8(acquirer.attributeId);
            return;
        }
        if (pAcquirer->SetProperty(MDA_PROPERTY_TRACKKEY, const_cast<wchar_t*>(key.c_str())) != 1) {
            error = "the acquirer refused the key";
            return;
        }
        // Filter and acquirer are two interfaces of one object, so the audio that passes through
        // the graph reaches the same instance that Acquire is called on later.
        hr = pAcquirer.As(&pFilter);
        if (FAILED(hr)) {
            error = "the acquirer is no DirectShow filter: " + HResultText(hr);
            return;
        }
    }

    progress.Enter(TrackStep::Build);
    CBufferProbe probe;
    std::string what;
    GraphStages stages;
    // The stages hold plain pointers; the owners are the locals of this function, which must
    // outlive the call to Build.
    stages.pFilter = pFilter.Get();
    // Without the filter the probe stands in its place, taking only PCM so that the platform
    // still inserts its decoder.
    if (options.probeBuffers || !options.withFilter) {
        const HRESULT hr = probe.Create(!options.withFilter, what);
        if (FAILED(hr)) {
            error = what + ": " + HResultText(hr);
            return;
        }
        stages.pExtra = probe.Filter();
    }
    CBufferProbe upstream;
    // A probe before the filter makes sense only when the filter is there; without it the first
    // probe already stands in that place.
    const bool probeUpstream = options.probeUpstream && options.withFilter;
    if (probeUpstream) {
        const HRESULT hr = upstream.Create(true, what);
        if (FAILED(hr)) {
            error = what + ": " + HResultText(hr);
            return;
        }
        stages.pBefore = upstream.Filter();
    }
    ComPtr<IBaseFilter> pDownstream;
    std::wstring downstreamName;
    if (options.hasDownstream) {
        downstreamName = RegisteredName(options.downstream);
        const HRESULT hr = CoCreateInstance(options.downstream, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                            pDownstream.ReleaseAndGetVoidAddressOf());
        if (FAILED(hr)) {
            error = "cannot create the downstream filter " + ClsidText(options.downstream) + ": " + HResultText(hr);
            return;
        }
        stages.pExtra2 = pDownstream.Get();
        // Points into downstreamName, which is declared outside this block so that the text is
        // still there when Build uses it.
        stages.extra2Name = downstreamName.c_str();
    }
    // Declared after the filters and probes, so on an early return it is destroyed before they
    // are.
    CPlaybackGraph graph;
    HRESULT hr = graph.Build(path, stages, options.realtime, what);
    if (FAILED(hr)) {
        error = what + (wavProblem.empty() ? "" : " (" + wavProblem + ")") + ": " + HResultText(hr);
        return;
    }
    outcome.filters = graph.FilterNames();
    progress.SetFilters(outcome.filters);

    if (outcome.isWav) {
        outcome.durationSeconds = outcome.wav.durationSeconds;
        outcome.durationFrom = "WAV header";
    } else {
        LONGLONG duration = 0;
        hr = graph.Duration(duration);
        if (FAILED(hr) || duration < 0) {
            error = "the platform reports no length for this file: " + HResultText(hr);
            return;
        }
        // Part seconds are dropped: 599000000 units become 59 s, and a file under one second
        // becomes 0. Lengths beyond the 32-bit range are held at its top.
        const LONGLONG seconds = duration / UNITS;
        outcome.durationSeconds = seconds > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(seconds);
        outcome.durationFrom = "graph";
    }
    if (pAcquirer) {
        LONG duration = outcome.durationSeconds;
        // A refusal is not an error here. The track is still played, and the note later explains
        // an Acquire that stores nothing.
        if (pAcquirer->SetProperty(MDA_PROPERTY_DURATION, &duration) != 1) {
            // The acquirer takes no zero duration; the media library goes on regardless.
            outcome.note = DurationRefused(outcome.durationSeconds);
        }
    }

    double t1 = NowSeconds();
    outcome.times.setup = t1 - t0;
    progress.Enter(TrackStep::Start);
    hr = graph.Run();
    if (FAILED(hr)) {
        error = "cannot run the graph: " + HResultText(hr);
        progress.Enter(TrackStep::Stop);
        // Run can fail with some filters already started, so the graph is stopped on this path as
        // well.
        graph.Stop();
        return;
    }
    progress.Enter(TrackStep::Play);
    std::function<void(int)> onTenth;
    LONGLONG length = 0;
    // Short tracks get no progress reports. If the graph gives no length, the whole seconds found
    // above stand in for it.
    if (options.onPlayed && outcome.durationSeconds >= options.progressSeconds) {
        if (FAILED(graph.Duration(length)) || length <= 0)
            length = static_cast<LONGLONG>(outcome.durationSeconds) * UNITS;
        onTenth = [&options, &path](int percent) { options.onPlayed(path, percent); };
    }
    long code = 0;
    const HRESULT played =
        PlayThrough(graph, options.script, options.timeoutMs, onTenth, length, code, outcome.stoppedEarly, what);
    progress.Enter(TrackStep::Stop);
    // Stopped whatever playback returned, before that result is judged. A playback failure is then
    // reported ahead of a failure to stop.
    hr = graph.Stop();
    outcome.times.run = NowSeconds() - t1;
    if (played == E_ABORT) {
        error = "playback did not complete within " + std::to_string(options.timeoutMs / 1000) + " s";
        return;
    }
    if (FAILED(played)) {
        error = what + ": " + HResultText(played);
        return;
    }
    if (FAILED(hr)) {
        error = "cannot stop the graph: " + HResultText(hr);
        return;
    }
    // A successful wait can also mean that the graph ended on an error or abort event, so the code
    // decides. After a scripted stop no end event is expected.
    if (!outcome.stoppedEarly && code != EC_COMPLETE) {
        error = "playback ended with event " + std::to_string(code) + " in place of EC_COMPLETE";
        return;
    }
    progress.Enter(TrackStep::TearDown);
    // The records are taken after streaming has ended, so no further samples can be added while
    // they are copied out.
    graph.Clear();
    if (options.probeBuffers) {
        outcome.probed = true;
        outcome.probe = probe.Record();
    }
    if (probeUpstream)
        outcome.upstream = upstream.Record();
    if (!options.withFilter) {
        outcome.ok = true;
        return;
    }

    progress.Enter(TrackStep::Acquire);
    t1 = NowSeconds();
    const LONG acquired = pAcquirer->Acquire();
    outcome.times.acquire = NowSeconds() - t1;
    // Both references to the one object are dropped before the database is opened for reading. The
    // time for this is not counted as Acquire's.
    pFilter.Reset();
    pAcquirer.Reset();
    if (acquired != 1) {
        error = outcome.note.empty() ? AcquireFailure(outcome.wav) : "Acquire stored nothing (" + outcome.note + ")";
        return;
    }

    t1 = NowSeconds();
    CTrackReader reader;
    const std::wstring database = DatabaseFilePath();
    // Success reported by Acquire is not taken as proof: the profile must be found under the key,
    // carry a date and have a version other than 0.
    if (!reader.Open(database, error)) {
        error = "stored, but " + error;
        return;
    }
    const ReadStatus status = reader.Read(key, acquirer.attributeId.c_str(), outcome.stored, error);
    outcome.times.readBack = NowSeconds() - t1;
    if (status == ReadStatus::NoTrack || status == ReadStatus::NoProfile) {
        error = "Acquire reported success, but " + Utf8(database) + " holds no profile for the key";
        return;
    }
    if (status != ReadStatus::Found) {
        error = "stored, but " + error;
        return;
    }
    if (!outcome.stored.hasDate) {
        error = "Acquire reported success, but the track has no acquisition date";
        return;
    }
    // Acquire stores no profile that was never built: one read back is not the one just stored.
    if (outcome.stored.profile.version == 0) {
        error = "Acquire reported success, but " + Utf8(database) +
                " holds a profile that was never built (version 0) for the key, not the one just stored";
        return;
    }
    // A note set earlier about a refused duration is kept; the two notes below fill it only when
    // it is still empty.
    if (outcome.note.empty() && outcome.stored.profile.histogramSum == 0)
        // The engine measures whole blocks of 1024 frames within one buffer; some decoders (Opus
        // in 20 ms frames) never deliver that many at once.
        outcome.note = "no block measured: likely the decoder's buffers were all shorter than one block of 1024 frames";
    else if (outcome.note.empty() && outcome.isWav && !wavProblem.empty())
        // A sample format the filter does not take as stored, converted by the platform's graph.
        outcome.note = "measured after the platform converted it to plain PCM";
    outcome.ok = true;
}
