// Which CPUs a track plays on. By default none is pinned: on every format measured (PCM WAV
// included) a track played fastest with the process free to use every CPU, since the platform's
// decoders and the graph's threads run side by side (bench/host_bench.sh compares the two).
// ORLO_HOST_PIN=1 pins: a process that plays one track at a time (a one-job batch, a worker
// process) places itself on one CPU before each track, and several jobs run in worker processes,
// a CPU each; tracks side by side on threads of one process share its placement.
#pragma once

#include <windows.h>

enum class PinChoice {
    Never,   // the default, and ORLO_HOST_PIN=0: no pinning, several jobs on threads of one process
    Always,  // ORLO_HOST_PIN=1: one CPU for every track, several jobs in worker processes
};

// ORLO_HOST_PIN's value: "1" Always, anything else or unset (null) Never.
PinChoice PinChoiceFrom(const wchar_t* value);
// This process's, from its environment, read once.
PinChoice HostPinChoice();

// The CPU this process pins itself to: a worker's own; by default the one it runs on when it
// first pins itself.
void SetPinCpu(unsigned cpu);
// Its pin CPU alone, or every CPU the process had before it first placed itself; false when
// the affinity cannot be set.
bool PlaceProcess(bool oneCpu);
