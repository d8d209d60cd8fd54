// One track's acquisition, the way the media library does it: the acquirer found in its plug-in
// category and created by class id, the track named and timed through IMetaDataAcquirer, the
// track played through the filter in a DirectShow graph, then Acquire, then the stored profile
// read back from the database.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "Database.h"
#include "WavHeader.h"

#define ACQUIRER_CATEGORY L"CATEGORY_MetaDataAcquirer_Unicode"

struct AcquirerInfo {
    CLSID clsid{};
    std::wstring name;         // information kind 1
    std::wstring description;  // kind 2
    std::wstring attributeId;  // kind 3: where the profile is stored
};

// Finds the first level acquirer (type 3) in the plug-in category, creates it once and reads
// its information strings. false with a reason when none can be used.
bool FindAcquirer(AcquirerInfo& info, std::string& error);

struct AcquireOptions {
    bool withFilter = true;     // false: play the graph without the filter, acquire nothing
    bool probeBuffers = false;  // without the filter: record the buffers the parser delivers
    DWORD timeoutMs = 120000;
};

struct TrackTimes {
    double setup = 0;     // creating the acquirer and the graph, connecting it
    double run = 0;       // Run to completion, Stop
    double acquire = 0;   // Acquire
    double readBack = 0;  // reading the stored profile back
};

struct TrackOutcome {
    bool ok = false;
    std::string error;  // why it failed
    std::string note;   // something worth saying about a success
    WavInfo wav;
    StoredTrack stored;
    std::vector<long> bufferSizes;  // with probeBuffers
    TrackTimes times;
};

// COM must be initialised on the calling thread. key is the track's database key.
void AcquireTrack(const AcquirerInfo& acquirer, const std::wstring& path, const std::wstring& key,
                  const AcquireOptions& options, TrackOutcome& outcome);
