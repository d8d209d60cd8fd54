#include "Acquisition.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Diagnosis.h"
#include "HostText.h"
#include "Library.h"
#include "MVIntrfu.h"
#include "Mp3Header.h"
#include "TrackList.h"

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
    if (length == 0 || length > 0x100000) {
        error = "GetInfoString(" + std::to_string(kind) + ") refused to report a length";
        return false;
    }
    std::vector<wchar_t> buffer(length + 1, L'\0');
    ULONG capacity = length + 1;
    if (pInfo->GetInfoString(kind, buffer.data(), &capacity) != 1) {
        error = "GetInfoString(" + std::to_string(kind) + ") failed with room for " + std::to_string(length + 1) +
                " code units";
        return false;
    }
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
    DWORD size = sizeof name;
    const std::wstring key = std::wstring(L"CLSID\\") + text;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS ||
        !name[0])
        return L"Downstream filter";
    return name;
}

}  // namespace

bool FindAcquirer(AcquirerInfo& info, std::string& error)
{
    std::string skipped;
    for (DWORD index = 0;; ++index) {
        CLSID clsid{};
        if (MVEnumCategory(MEDIALIB_ACQUIRER_CATEGORY, index, &clsid, nullptr, 0) != MVI_OK)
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
    error = "no level acquirer in " + Utf8(MEDIALIB_ACQUIRER_CATEGORY) + skipped +
            " (register the module first: orlo-host register DIR)";
    return false;
}

std::string StepOverdueText(TrackStep step, DWORD boundMs, const std::wstring& filters)
{
    const auto late = [boundMs](const char* what) {
        return Words(Cause{CauseKind::TimedOut, static_cast<int64_t>((boundMs + 999) / 1000), 0, 0, what});
    };
    const std::string graph = filters.empty() ? "" : " (graph: " + Utf8(filters) + ")";
    switch (step) {
    case TrackStep::Prepare:
        return late("the acquirer was not ready");
    case TrackStep::Build:
        return late("the platform did not build the graph");
    case TrackStep::Start:
        return late("the graph did not start") + graph;
    case TrackStep::Play:
        return late("playback did not end") + graph;
    case TrackStep::Stop:
        return late("the platform's parser or a filter of the graph did not stop") + graph;
    case TrackStep::TearDown:
        return late("the graph was not released") + graph;
    case TrackStep::Acquire:
        return late("Acquire did not return");
    case TrackStep::ReadBack:
        return late("the database did not give the stored profile back");
    case TrackStep::Diagnose:
        return late("Acquire stored nothing, and playing the track once more to find out why did not end");
    case TrackStep::Done:
        break;
    }
    return late("the track did not finish");
}

namespace {

constexpr LONGLONG UNITS = 10000000;  // 100-ns units per second

LONGLONG Units(double seconds) { return static_cast<LONGLONG>(seconds * UNITS); }

// What the listener of a script does at the stream's position; S_FALSE when it stops there.
HRESULT FollowScript(CPlaybackGraph& graph, const PlayScript& script, LONGLONG position, bool& seeked, bool& paused,
                     std::string& what)
{
    if (script.stopAt >= 0 && position >= Units(script.stopAt))
        return S_FALSE;
    if (!seeked && position >= Units(script.seekAt)) {
        seeked = true;
        const HRESULT hr = graph.SeekTo(Units(script.seekTo));
        if (FAILED(hr))
            what = "the seek to " + std::to_string(script.seekTo) + " s failed";
        RETURN_IF_FAILED(hr);
    }
    if (!paused && position >= Units(script.pauseAt)) {
        paused = true;
        HRESULT hr = graph.Pause();
        if (SUCCEEDED(hr)) {
            Sleep(static_cast<DWORD>(script.pauseFor * 1000));
            hr = graph.Run();
        }
        if (FAILED(hr))
            what = "pausing and running the graph again failed";
        RETURN_IF_FAILED(hr);
    }
    return S_OK;
}

// Plays to the end, or as the script says, telling each tenth of length reached to onTenth when
// set; code holds the completion event. position tells where the stream is.
PlayEnd PlayThrough(CPlaybackGraph& graph, const std::function<HRESULT(LONGLONG&)>& position, const PlayScript& script,
                    DWORD timeoutMs, const std::function<void(int)>& onTenth, LONGLONG length, long& code,
                    std::string& what)
{
    const bool watch = !script.Empty() || onTenth;
    const DWORD start = GetTickCount();
    int shown = 0;
    bool seeked = script.seekAt < 0, paused = script.pauseAt < 0;
    for (;;) {
        const HRESULT hr = graph.WaitForCompletion(watch ? 20 : timeoutMs, code);
        if (hr != E_ABORT) {
            if (FAILED(hr))
                what = "waiting for the end of the stream failed: " + HResultText(hr);
            return FAILED(hr) ? PlayEnd::Failed : PlayEnd::Completed;
        }
        if (!watch || GetTickCount() - start >= timeoutMs)
            return PlayEnd::TimedOut;
        LONGLONG at = 0;
        if (FAILED(position(at)))
            continue;
        const int tenth = length > 0 ? static_cast<int>(at * 10 / length) : 0;
        if (onTenth && tenth > shown && tenth < 10) {
            shown = tenth;
            onTenth(tenth * 10);
        }
        const HRESULT followed = FollowScript(graph, script, at, seeked, paused, what);
        if (followed == S_FALSE)
            return PlayEnd::StoppedByScript;
        if (FAILED(followed)) {
            what += ": " + HResultText(followed);
            return PlayEnd::Failed;
        }
    }
}

// Why a folder reached the acquirer: it holds no audio file, or it was named in a list.
std::string FolderText(const std::wstring& path, bool recursive)
{
    const std::string empty = NoAudioFolderText(std::filesystem::path(path), recursive);
    return !empty.empty() ? empty : "a folder: name it on the command line to acquire its audio files";
}

}  // namespace

CTrackRun::CTrackRun(const AcquirerInfo& acquirer, const std::wstring& path, const std::wstring& key,
                     const AcquireOptions& options, TrackOutcome& outcome)
    : m_acquirer(acquirer), m_path(path), m_key(key), m_options(options), m_outcome(outcome)
{
    m_outcome = TrackOutcome{};
}

TrackStep CTrackRun::Perform(TrackStep step)
{
    switch (step) {
    case TrackStep::Prepare:
        return Prepare();
    case TrackStep::Build:
        return Build();
    case TrackStep::Start:
        return Start();
    case TrackStep::Play:
        return Play();
    case TrackStep::Stop:
        return Stop();
    case TrackStep::TearDown:
        return TearDown();
    case TrackStep::Acquire:
        return Acquire();
    case TrackStep::ReadBack:
        return ReadBack();
    case TrackStep::Diagnose:
        return Diagnose();
    case TrackStep::Done:
        break;
    }
    return TrackStep::Done;
}

TrackStep CTrackRun::Fail(std::string error)
{
    m_outcome.error = std::move(error);
    // A graph that was built is always taken down, within the bound of that step.
    return m_graph.Built() ? TrackStep::TearDown : TrackStep::Done;
}

// A WAV file's own header tells its exact length; anything else the graph must measure.
bool CTrackRun::ReadHeader()
{
    m_outcome.error = FileNameProblem(m_path);
    if (!m_outcome.error.empty())
        return false;
    const DWORD attributes = GetFileAttributesW(m_path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        m_outcome.error = FolderText(m_path, m_options.recursive);
        return false;
    }
    std::string reason;
    switch (ReadWavInfo(m_path, m_outcome.wav, reason)) {
    case WavVerdict::Playable:
        m_outcome.isWav = true;
        return true;
    case WavVerdict::PlatformConverts:
        if (m_outcome.wav.durationSeconds <= 0) {
            m_outcome.error = "unsupported: " + reason;
            return false;
        }
        m_outcome.isWav = true;
        m_conversion = reason;
        return true;
    case WavVerdict::NotWav:
        m_outcome.wav = WavInfo{};
        return true;
    case WavVerdict::Refused:
        break;
    }
    m_outcome.error = reason;
    return false;
}

bool CTrackRun::CreateAcquirerForTrack()
{
    std::string& error = m_outcome.error;
    HRESULT hr = CreateAcquirer(m_acquirer.clsid, m_pAcquirer);
    if (FAILED(hr)) {
        error = "cannot create the acquirer " + ClsidText(m_acquirer.clsid) + ": " + HResultText(hr);
        return false;
    }
    AcquirerInfo info;
    if (!ReadInfo(m_pAcquirer.Get(), info, error))
        return false;
    if (info.attributeId != m_acquirer.attributeId) {
        error = "the acquirer now reports attribute " + Utf8(info.attributeId) + " in place of " +
                Utf8(m_acquirer.attributeId);
        return false;
    }
    if (m_pAcquirer->SetProperty(MDA_PROPERTY_TRACKKEY, const_cast<wchar_t*>(m_key.c_str())) != 1) {
        error = "the acquirer refused the key";
        return false;
    }
    hr = m_pAcquirer.As(&m_pFilter);
    if (FAILED(hr)) {
        error = "the acquirer is no DirectShow filter: " + HResultText(hr);
        return false;
    }
    return true;
}

namespace {

// n bytes of the file at offset (fewer at its end); empty when it cannot be read.
std::vector<uint8_t> FileBytes(const std::wstring& path, uint64_t offset, size_t n)
{
    std::vector<uint8_t> bytes(n);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ||
        !ReadFile(file, bytes.data(), static_cast<DWORD>(n), &got, nullptr))
        got = 0;
    CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

// Whether the file's first bytes are of an audio format, as orlo-level tells them.
bool AnnouncesAudio(const std::wstring& path)
{
    const std::vector<uint8_t> head = FileBytes(path, 0, 32);
    return AudioContent(head.data(), head.size()) != nullptr;
}

// The length an MP3's info frame declares, its ID3v2 tags (cover art of any size) skipped over.
bool Mp3Declared(const std::wstring& path, double& seconds)
{
    uint64_t at = 0;
    for (;;) {
        const std::vector<uint8_t> tag = FileBytes(path, at, 10);
        const uint64_t size = tag.size() == 10 ? Id3v2TagBytes(tag.data()) : 0;
        if (size == 0)
            break;
        at += size;
    }
    // The largest layer III frame: 320 kbit/s at 32 kHz, padded.
    const std::vector<uint8_t> frame = FileBytes(path, at, 1441 + 4);
    return Mp3DeclaredSeconds(frame.data(), frame.size(), seconds);
}

std::atomic<bool> g_databaseSeen{false}, g_databaseGone{false};

// Why a track must not start: the database that this process saw (before the batch, or made by
// one of its tracks) is gone, its folder with it or not. The plug-in would make a new one in its
// place holding only the later tracks; the batch stops instead.
std::string DatabaseVanished()
{
    const std::wstring file = DatabaseFilePath();
    if (!g_databaseGone && !file.empty()) {
        if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES)
            g_databaseSeen = true;
        else if (g_databaseSeen)
            g_databaseGone = true;
    }
    if (!g_databaseGone)
        return std::string();
    const std::wstring folder = file.substr(0, file.find_last_of(L'\\'));
    const bool folderGone = GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
    return "not acquired: the database " + Utf8(file) + (folderGone ? " and its folder" : "") +
           " vanished during the batch; it stops here rather than start a new database";
}

}  // namespace

TrackStep CTrackRun::Prepare()
{
    if (!ReadHeader())
        return TrackStep::Done;
    if (m_key.empty() || m_key.size() > MAX_KEY_CHARS) {
        m_outcome.error = "the key must have 1 to " + std::to_string(MAX_KEY_CHARS) + " characters, not " +
                          std::to_string(m_key.size());
        return TrackStep::Done;
    }
    if (m_options.update && StoredUpToDate(m_path, m_key, m_acquirer.attributeId.c_str(), m_outcome.stored)) {
        m_outcome.ok = m_outcome.upToDate = true;
        return TrackStep::Done;
    }
    m_started = NowSeconds();
    if (m_options.withFilter) {
        m_outcome.error = DatabaseVanished();
        if (!m_outcome.error.empty() || !CreateAcquirerForTrack())
            return TrackStep::Done;
    }
    return TrackStep::Build;
}

// Without the filter the probe stands in its place, taking only PCM so that the platform still
// inserts its decoder; with it, the probes go after it and in front of it.
bool CTrackRun::AddProbes(GraphStages& stages)
{
    std::string what;
    if (m_options.withFilter && m_options.probeUpstream) {
        const HRESULT hr = m_upstream.Filter() ? S_OK : m_upstream.Create(true, what);
        if (FAILED(hr)) {
            m_outcome.error = what + ": " + HResultText(hr);
            return false;
        }
        stages.insert(stages.begin(), GraphStage{m_upstream.Filter(), L"Sample Grabber (upstream)"});
    }
    if (m_options.probeBuffers || !m_options.withFilter || m_positionFromProbe) {
        const HRESULT hr = m_probe.Filter() ? S_OK : m_probe.Create(!m_options.withFilter, what);
        if (FAILED(hr)) {
            m_outcome.error = what + ": " + HResultText(hr);
            return false;
        }
        stages.push_back(GraphStage{m_probe.Filter(), L"Sample Grabber"});
    }
    return true;
}

bool CTrackRun::AddDownstream(GraphStages& stages)
{
    if (!m_options.hasDownstream)
        return true;
    const HRESULT hr = CoCreateInstance(m_options.downstream, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        m_pDownstream.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        m_outcome.error =
            "cannot create the downstream filter " + ClsidText(m_options.downstream) + ": " + HResultText(hr);
        return false;
    }
    stages.push_back(GraphStage{m_pDownstream.Get(), RegisteredName(m_options.downstream)});
    return true;
}

// Nothing connects the file to the filter: the decoded stream's own format says why, when a
// decoder gives PCM of any kind.
std::string CTrackRun::NoDecoderText(HRESULT hr)
{
    WAVEFORMATEX format{};
    if (DecodedFormat(m_path, format)) {
        if (format.nChannels > 2)
            return Words(ChannelsCause(format.nChannels));
        if (format.nSamplesPerSec > MAX_MEASURED_RATE)
            return Words(RateCause(format.nSamplesPerSec));
    }
    if (!AnnouncesAudio(m_path))
        return Words(CauseOf(CauseKind::NotAudio));
    return Words(Cause{CauseKind::NoDecoder, m_options.withFilter ? 0 : 1, 0, 0,
                       (m_conversion.empty() ? "" : "(" + m_conversion + ") ") + HResultText(hr)});
}

// The length in whole seconds: the WAV header's where there is one, else the graph's.
bool CTrackRun::TellDuration()
{
    if (m_outcome.isWav) {
        m_outcome.durationSeconds = m_outcome.wav.durationSeconds;
        m_outcome.durationFrom = "WAV header";
    } else {
        LONGLONG duration = 0;
        const HRESULT hr = m_graph.Duration(duration);
        if (FAILED(hr) || duration < 0) {
            m_outcome.error = "the platform reports no length for this file: " + HResultText(hr);
            return false;
        }
        m_graphSeconds = static_cast<double>(duration) / UNITS;
        const LONGLONG seconds = duration / UNITS;
        m_outcome.durationSeconds = seconds > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(seconds);
        m_outcome.durationFrom = "graph";
    }
    LONG duration = m_outcome.durationSeconds;
    // The acquirer takes no zero duration; the media library goes on regardless.
    if (m_pAcquirer && m_pAcquirer->SetProperty(MDA_PROPERTY_DURATION, &duration) != 1)
        m_outcome.note = DurationRefused(m_outcome.durationSeconds);
    return true;
}

// The graph's stages, upstream first: the filter, the probes around it, a test's downstream filter.
bool CTrackRun::BuildGraph()
{
    GraphStages stages;
    if (m_pFilter)
        stages.push_back(GraphStage{m_pFilter.Get(), L"Orlo Metadata"});
    m_pDownstream.Reset();
    if (!AddProbes(stages) || !AddDownstream(stages))
        return false;
    GraphFault fault = GraphFault::None;
    std::string what;
    const HRESULT hr = m_graph.Build(m_path, stages, m_options.realtime, fault, what);
    if (fault == GraphFault::NoDecoder)
        m_outcome.error = NoDecoderText(hr);
    else if (FAILED(hr))
        m_outcome.error = what + (m_conversion.empty() ? "" : " (" + m_conversion + ")") + ": " + HResultText(hr);
    m_outcome.filters = m_graph.FilterNames();
    return SUCCEEDED(hr);
}

bool CTrackRun::ProgressWanted() const
{
    return m_options.onPlayed && m_outcome.durationSeconds >= m_options.progressSeconds;
}

TrackStep CTrackRun::Build()
{
    // A probe after the filter tells the time of the last sample: the playback position where
    // the graph has no clock (its own position then stands still), and how long a track whose
    // length only the platform states really played. A WAV header's length is exact.
    const bool progress = m_options.onPlayed && m_outcome.wav.durationSeconds >= m_options.progressSeconds;
    m_positionFromProbe = !m_outcome.isWav || (progress && !m_options.realtime);
    if (!BuildGraph() || !TellDuration())
        return Fail(m_outcome.error);
    m_outcome.times.setup = NowSeconds() - m_started;
    return TrackStep::Start;
}

TrackStep CTrackRun::Start()
{
    m_started = NowSeconds();
    const HRESULT hr = m_graph.Run();
    if (FAILED(hr))
        return Fail("cannot run the graph: " + HResultText(hr));
    return TrackStep::Play;
}

TrackStep CTrackRun::Play()
{
    std::function<void(int)> onTenth;
    LONGLONG length = 0;
    if (ProgressWanted()) {
        if (FAILED(m_graph.Duration(length)) || length <= 0)
            length = static_cast<LONGLONG>(m_outcome.durationSeconds) * UNITS;
        onTenth = [this](int percent) { m_options.onPlayed(m_path, percent); };
    }
    std::string what;
    const auto position = [this](LONGLONG& at) {
        return m_positionFromProbe && !m_options.realtime ? m_probe.LastStart(at) : m_graph.Position(at);
    };
    m_played = PlayThrough(m_graph, position, m_options.script, m_options.timeoutMs, onTenth, length, m_endEvent, what);
    m_outcome.stoppedEarly = m_played == PlayEnd::StoppedByScript;
    if (m_played == PlayEnd::Failed)
        m_outcome.error = what;
    return TrackStep::Stop;
}

TrackStep CTrackRun::Stop()
{
    const HRESULT hr = m_graph.Stop();
    LONGLONG last = 0;
    if (m_positionFromProbe && SUCCEEDED(m_probe.LastStart(last)))
        m_playedSeconds = static_cast<double>(last) / UNITS;
    WAVEFORMATEX format{};
    if (m_positionFromProbe && m_probe.ConnectedFormat(format) && format.nAvgBytesPerSec != 0)
        m_decodedSeconds = static_cast<double>(m_probe.Record().bytes) / format.nAvgBytesPerSec;
    m_outcome.times.run = NowSeconds() - m_started;
    if (m_played == PlayEnd::TimedOut)
        return Fail(Words(Cause{CauseKind::TimedOut, static_cast<int64_t>(m_options.timeoutMs / 1000), 0, 0,
                                "playback did not complete"}));
    if (m_played == PlayEnd::Failed)
        return Fail(m_outcome.error);
    if (FAILED(hr))
        return Fail("cannot stop the graph: " + HResultText(hr));
    if (m_played == PlayEnd::Completed && m_endEvent != EC_COMPLETE)
        return Fail("playback ended with event " + std::to_string(m_endEvent) + " in place of EC_COMPLETE");
    return TrackStep::TearDown;
}

TrackStep CTrackRun::TearDown()
{
    m_graph.Clear();
    if (!m_outcome.error.empty())
        return TrackStep::Done;
    if (m_options.probeBuffers) {
        m_outcome.probed = true;
        m_outcome.probe = m_probe.Record();
    }
    if (m_options.withFilter && m_options.probeUpstream)
        m_outcome.upstream = m_upstream.Record();
    if (!m_options.withFilter) {
        m_outcome.ok = true;
        return TrackStep::Done;
    }
    return TrackStep::Acquire;
}

TrackStep CTrackRun::Acquire()
{
    // Checked again just before the plug-in opens the database, which would make a new one.
    m_outcome.error = DatabaseVanished();
    if (!m_outcome.error.empty()) {
        m_pFilter.Reset();
        m_pAcquirer.Reset();
        return TrackStep::Done;
    }
    {
        CTrackReader reader;
        std::string ignored;
        m_hadProfile = reader.Open(DatabaseFilePath(), ignored) &&
                       reader.Read(m_key, m_acquirer.attributeId.c_str(), m_before, ignored) == ReadStatus::Found;
    }
    const double t0 = NowSeconds();
    const LONG acquired = m_pAcquirer->Acquire();
    m_outcome.times.acquire = NowSeconds() - t0;
    m_pFilter.Reset();
    m_pAcquirer.Reset();
    if (acquired == 1)
        return TrackStep::ReadBack;
    if (!m_outcome.note.empty()) {
        m_outcome.error = "Acquire stored nothing (" + m_outcome.note + ")";
        return TrackStep::Done;
    }
    return TrackStep::Diagnose;
}

// Whether a failing Acquire stored a new profile but not its date (the plug-in writes them in
// two calls): the profile differs from the one before, and the date is none or the old one.
bool CTrackRun::StoredWithoutDate()
{
    CTrackReader reader;
    StoredTrack after;
    std::string ignored;
    if (!reader.Open(DatabaseFilePath(), ignored) ||
        reader.Read(m_key, m_acquirer.attributeId.c_str(), after, ignored) != ReadStatus::Found)
        return false;
    const bool newProfile = !m_hadProfile || std::memcmp(&after.profile, &m_before.profile, sizeof after.profile) != 0;
    const bool oldDate = !after.hasDate || (m_hadProfile && m_before.hasDate && after.acquired == m_before.acquired);
    return newProfile && oldDate;
}

// Why Acquire stored nothing, or only the profile: the database's fault if it has one, else
// what the stream held.
TrackStep CTrackRun::Diagnose()
{
    const std::string database = DatabaseWriteFault();
    if (StoredWithoutDate()) {
        m_outcome.error = "Acquire stored the profile but not its acquisition date" +
                          (database.empty() ? std::string() : ": " + database);
        return TrackStep::Done;
    }
    if (!database.empty()) {
        m_outcome.error = "Acquire stored nothing: " + database;
        return TrackStep::Done;
    }
    // What reached the filter, through a filter of its own that never acquires.
    StreamFacts facts;
    ComPtr<IMetaDataAcquirer> pAcquirer;
    ComPtr<IBaseFilter> pFilter;
    if (SUCCEEDED(CreateAcquirer(m_acquirer.clsid, pAcquirer)) && SUCCEEDED(pAcquirer.As(&pFilter)))
        facts.measured = MeasureStream(m_path, GraphStage{pFilter.Get(), L"Orlo Metadata"}, m_options.timeoutMs, facts);
    m_outcome.error = "Acquire stored nothing: " + NothingMeasuredText(m_outcome.wav, m_outcome.durationSeconds, facts);
    return TrackStep::Done;
}

TrackStep CTrackRun::ReadBack()
{
    const double t0 = NowSeconds();
    std::string& error = m_outcome.error;
    CTrackReader reader;
    const std::wstring database = DatabaseFilePath();
    if (!reader.Open(database, error)) {
        error = "stored, but " + error;
        return TrackStep::Done;
    }
    const ReadStatus status = reader.Read(m_key, m_acquirer.attributeId.c_str(), m_outcome.stored, error);
    m_outcome.times.readBack = NowSeconds() - t0;
    if (status == ReadStatus::Found)
        g_databaseSeen = true;
    if (status == ReadStatus::NoTrack || status == ReadStatus::NoProfile)
        error = "Acquire reported success, but " + Utf8(database) + " holds no profile for the key";
    else if (status != ReadStatus::Found)
        error = "stored, but " + error;
    else if (!m_outcome.stored.hasDate)
        error = "Acquire reported success, but the track has no acquisition date";
    // Acquire stores no profile that was never built: one read back is not the one just stored.
    else if (m_outcome.stored.profile.version == 0)
        error = "Acquire reported success, but " + Utf8(database) +
                " holds a profile that was never built (version 0) for the key, not the one just stored";
    if (!error.empty())
        return TrackStep::Done;
    const std::optional<Cause> length = m_options.script.Empty() ? LengthNote() : std::nullopt;
    if (m_outcome.note.empty() && length)
        m_outcome.note = Words(*length);
    else if (m_outcome.note.empty() && m_outcome.stored.profile.histogramSum == 0)
        m_outcome.note = "nothing measured: the stored histogram is empty";
    else if (m_outcome.note.empty() && !m_conversion.empty())
        // A sample format the filter does not take as stored, converted by the platform's graph.
        m_outcome.note = "measured after the platform converted it to plain PCM";
    m_outcome.ok = true;
    return TrackStep::Done;
}

// The length the file declares against what reached the filter, by the one rule for it: a WAV
// header's frames against those the file holds; else an MP3's info frame, or the length the
// platform reads from the header, against the audio the probe after the filter counted.
std::optional<Cause> CTrackRun::LengthNote()
{
    if (m_outcome.isWav)
        return WavLengthNote(m_outcome.wav);
    double declared = m_graphSeconds;
    if (m_decodedSeconds < 0 || (!Mp3Declared(m_path, declared) && declared < 0))
        return std::nullopt;
    return ::LengthNote(declared, m_decodedSeconds);
}
