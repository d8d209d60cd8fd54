// Which CPUs a track plays on. Under Wine a track costs about a dozen context switches per buffer
// between the graph's threads and the wine server: cheap on one CPU, costly across CPUs. A WAV
// file of PCM samples, with no decoder between the parser and the filter, plays fastest on one
// CPU; a compressed one is decoded by the platform's decoders on threads of their own, which one
// CPU would serialise, and plays fastest on every CPU the process may use. A process that plays
// one track at a time (a one-job batch, a worker process) places itself so before each track;
// tracks side by side on threads of one process share its placement and are not pinned.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "WavHeader.h"

enum class PinChoice {
    ByFormat,  // the default: one CPU for a PCM WAV file, all of them for anything else
    Always,    // ORLO_HOST_PIN=1: one CPU for every track
    Never,     // ORLO_HOST_PIN=0: no pinning, and several jobs on threads of one process
};

// ORLO_HOST_PIN's value: "1" Always, "0" Never, anything else or unset (null) ByFormat.
PinChoice PinChoiceFrom(const wchar_t* value);
// This process's, from its environment, read once.
PinChoice HostPinChoice();

// Whether a track, as its header was read, plays on one CPU.
bool PlaysOnOneCpu(PinChoice choice, bool isWav, const WavInfo& wav);

// Whether a batch of several jobs runs in worker processes, one track at a time each, rather
// than on threads of this process, on which the decoders of the compressed formats play faster
// side by side: by the choice, and by format when at least half the files in [first, end) are
// WAV files of PCM samples (judged from up to 64 of them, spread over the range).
bool WorkersSuit(PinChoice choice, const std::vector<std::wstring>& paths, size_t first, size_t end);

// The CPU this process pins itself to: a worker's own; by default the one it runs on when it
// first pins itself.
void SetPinCpu(unsigned cpu);
// Its pin CPU alone, or every CPU the process had before it first placed itself; false when
// the affinity cannot be set.
bool PlaceProcess(bool oneCpu);
