// Streams one audio file through the level analysis engine the way the filter is fed:
// the file's PCM bytes in buffers as the platform's WAVE parser delivers them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AudioSource.h"
#include "LoudnessEstimate.h"
#include "PreAnalyser.h"

struct AnalysisOptions {
    int32_t bufferBytes = 0;  // 0: one second of audio (the stream's average bytes per second)
    bool seeded = false;      // the --seed sampler; otherwise the Windows C runtime's rand() from its start
    uint32_t seed = 0;
    std::function<void(int64_t framesRead, int64_t frames)> progress;  // after every buffer, when set
    bool fullRead = false;  // read every byte, even of a file that allows exact seeks
    bool loudness = true;   // the R128 estimate beside the profile (off only to time it)
};

// What a file was when it was measured, to tell later whether it has changed since.
struct FileStamp {
    bool known = false;
    uint64_t device = 0, inode = 0;
    int64_t size = 0, modifiedNs = 0;
    bool operator==(const FileStamp& o) const
    {
        return known && o.known && device == o.device && inode == o.inode && size == o.size &&
               modifiedNs == o.modifiedNs;
    }
};
FileStamp StampOf(const std::string& path);

struct Analysis {
    std::string file;
    AudioFormat format;
    int32_t duration = 0;         // whole seconds, as the host passes it to Configure
    int32_t bufferBytes = 0;      // bytes per buffer fed
    int64_t buffers = 0;          // buffers fed
    int64_t wholeBlocks = 0;      // whole blocks of 1024 frames the buffers held
    int32_t configureResult = 0;  // PA_OK, or PA_E_ARG for a track shorter than a second
    bool sparse = false;          // only the blocks the engine measured were read
    int64_t framesDecoded = 0;    // frames a decoder produced (pre-roll included); 0 for PCM read as stored
    LevelProfile profile{};
    LoudnessEstimate loudness;  // from the blocks the engine measured
    double samplePeak = -1.0;   // every sample's largest magnitude (full scale 1) where every sample was read, else -1
    FileStamp stamp;            // the file as it was before it was read
    std::vector<std::string> notes;  // what the report notes beside the profile
    Cause failure;                   // why the analysis failed, when it did
};

// Largest buffer orlo-level will allocate.
constexpr int32_t MAX_BUFFER_BYTES = 1 << 28;

// Analyses an opened source as AnalyseFile analyses the source it picks.
bool AnalyseSource(AudioSource& source, const AnalysisOptions& options, Analysis& result, std::string& error);

// Analyses one file. On failure: false and a reason fit to follow the file's name.
bool AnalyseFile(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& error);
