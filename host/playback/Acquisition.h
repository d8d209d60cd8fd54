// One track's acquisition, the way the media library does it, as steps: the acquirer found in
// its plug-in category and created by class id, the track named and timed through
// IMetaDataAcquirer, the track played through the filter in a DirectShow graph, then Acquire,
// then the stored profile read back from the database. The batch runner takes a track through
// its steps and bounds each one.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BufferProbe.h"
#include "Database.h"
#include "Graph.h"
#include "MetaDataAcquirer.h"
#include "WavHeader.h"

struct AcquirerInfo {
    CLSID clsid{};
    std::wstring name;         // information kind 1
    std::wstring description;  // kind 2
    std::wstring attributeId;  // kind 3: where the profile is stored
};

// Finds the first level acquirer (type 3) in the plug-in category, creates it once and reads
// its information strings. false with a reason when none can be used.
bool FindAcquirer(AcquirerInfo& info, std::string& error);

// What a listener does while a track plays, at stream positions in seconds (negative: never).
struct PlayScript {
    double seekAt = -1, seekTo = -1;  // at seekAt, jump to seekTo
    double pauseAt = -1, pauseFor = 1;
    double stopAt = -1;
    bool Empty() const { return seekAt < 0 && pauseAt < 0 && stopAt < 0; }
};

struct AcquireOptions {
    bool withFilter = true;      // false: play the graph without the filter, acquire nothing
    bool probeBuffers = false;   // record the buffers that reach the renderer (after the filter, if any)
    bool probeUpstream = false;  // with the filter: record the decoder's output in front of it too
    bool realtime = false;       // play at the pace of the graph's reference clock
    bool recursive = false;      // folders are scanned with their subfolders
    bool update = false;         // a track whose stored profile is newer than its file is not played
    PlayScript script;
    bool hasDownstream = false;  // a filter of this class between the filter and the renderer
    CLSID downstream{};
    DWORD timeoutMs = 120000;     // the longest wait for the end of the stream
    DWORD stepTimeoutMs = 20000;  // the longest any other step of the graph may take
    // Called from the playing thread at every tenth of a track's playback (percent 10 to 90), for
    // tracks of at least progressSeconds; never when not set.
    std::function<void(const std::wstring& path, int percent)> onPlayed;
    int32_t progressSeconds = 600;
};

// The steps of one track, in order; each has its bound. Diagnose follows an Acquire that
// stored nothing, and plays the track once more to find out why.
enum class TrackStep : int { Prepare, Build, Start, Play, Stop, TearDown, Acquire, ReadBack, Diagnose, Done };

// What a track's step would have had to finish, for the message when it did not in time.
std::string StepOverdueText(TrackStep step, DWORD boundMs, const std::wstring& filters);

// Where a track's acquisition is: written by the thread that runs it, read by the one that
// watches it.
class CTrackProgress {
public:
    void Enter(TrackStep step)
    {
        m_since = GetTickCount();
        m_step = static_cast<int>(step);
    }
    TrackStep Step() const { return static_cast<TrackStep>(m_step.load()); }
    DWORD Since() const { return m_since; }
    void SetFilters(const std::wstring& names)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_filters = names;
    }
    std::wstring Filters()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_filters;
    }

private:
    std::atomic<int> m_step{0};
    std::atomic<DWORD> m_since{0};
    std::mutex m_lock;
    std::wstring m_filters;
};

struct TrackTimes {
    double setup = 0;     // creating the acquirer and the graph, connecting it
    double run = 0;       // Run to completion, Stop
    double acquire = 0;   // Acquire
    double readBack = 0;  // reading the stored profile back
};

struct TrackOutcome {
    bool ok = false;
    bool upToDate = false;  // with update: not played, stored holds the profile kept
    std::string error;      // why it failed
    std::string note;       // something worth saying about a success
    WavInfo wav;
    bool isWav = false;
    int32_t durationSeconds = 0;
    std::string durationFrom;   // "WAV header" or "graph"
    std::wstring filters;       // the graph's filters, upstream first
    bool stoppedEarly = false;  // the script stopped the track before its end
    StoredTrack stored;
    bool probed = false;
    ProbeRecord probe;     // with probeBuffers
    ProbeRecord upstream;  // with probeUpstream
    TrackTimes times;
};

// How playback ended.
enum class PlayEnd { Completed, StoppedByScript, TimedOut, Failed };

// One track on its way through the steps. Each step's function does its work and returns the
// step to take next: Done when the track is finished, failed or not. COM must be initialised
// on the calling thread; key is the track's database key.
class CTrackRun {
public:
    CTrackRun(const AcquirerInfo& acquirer, const std::wstring& path, const std::wstring& key,
              const AcquireOptions& options, TrackOutcome& outcome);
    TrackStep Perform(TrackStep step);

private:
    TrackStep Prepare();
    TrackStep Build();
    TrackStep Start();
    TrackStep Play();
    TrackStep Stop();
    TrackStep TearDown();
    TrackStep Acquire();
    TrackStep ReadBack();
    TrackStep Diagnose();

    bool ReadHeader();
    bool CreateAcquirerForTrack();
    bool AddProbes(GraphStages& stages);
    bool AddDownstream(GraphStages& stages);
    bool BuildGraph();
    bool ProgressWanted() const;
    std::string NoDecoderText(HRESULT hr);
    bool TellDuration();
    TrackStep Fail(std::string error);
    std::optional<Cause> LengthNote();
    bool StoredWithoutDate();

    const AcquirerInfo& m_acquirer;
    const std::wstring m_path;
    const std::wstring m_key;
    const AcquireOptions& m_options;
    TrackOutcome& m_outcome;
    std::string m_conversion;  // why the platform converts the WAV file, when it does
    ComPtr<IMetaDataAcquirer> m_pAcquirer;
    ComPtr<IBaseFilter> m_pFilter;
    ComPtr<IBaseFilter> m_pDownstream;
    CBufferProbe m_probe;     // after the filter, or in its place without it
    CBufferProbe m_upstream;  // in front of the filter
    CPlaybackGraph m_graph;
    bool m_positionFromProbe = false;  // the playback position from m_probe, not from the graph
    double m_playedSeconds = -1;       // the last sample's time, where m_probe watched it
    double m_graphSeconds = -1;        // the length the graph reports, where it is asked
    double m_decodedSeconds = -1;      // the audio m_probe counted, where it watched it
    PlayEnd m_played = PlayEnd::Failed;
    long m_endEvent = 0;
    double m_started = 0;
    // What the database held for the key before Acquire, to tell what a failing one stored.
    bool m_hadProfile = false;
    StoredTrack m_before;
};
