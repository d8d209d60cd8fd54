// The bounded runner of a batch: tracks on worker threads of their own, every step of a track
// bounded; a worker stuck in a step fails its track by name (or, stuck in Stop after playing
// through, has it played once more in a new graph) and is left to itself and replaced.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Acquisition.h"

struct BatchOptions {
    AcquireOptions acquire;
    std::wstring key;
    bool hasKey = false;
    bool play = false;  // the play command: one track, in real time, what arrived downstream
    long jobs = 1;
    DWORD apartment = COINIT_MULTITHREADED;
    bool stats = false;
    bool timing = false;
    bool json = false;
    bool verbose = false;                   // names the files folder scans skip
    std::vector<std::wstring> lists;        // --files-from
    std::wstring worker;                    // --worker: this process runs a part of another's batch
    std::vector<std::wstring> commandArgs;  // the command's arguments, for worker processes
};

// One track in flight: its own outcome and progress, so that a worker abandoned in the middle
// of a track writes into nothing the batch still reads.
struct Slot {
    size_t index = 0;
    CTrackProgress progress;
    TrackOutcome outcome;
};

struct WorkerState {
    std::shared_ptr<Slot> current;  // null between tracks
    bool abandoned = false;         // its track was failed as stuck; it takes no more
    bool finished = false;          // it has left the loop
};

// Shared by the watching thread and the workers. An abandoned worker may outlive the batch's
// function, so the workers hold the batch too.
struct Batch {
    AcquirerInfo acquirer;
    BatchOptions options;
    std::vector<std::wstring> paths;
    std::vector<std::wstring> keys;
    std::vector<TrackOutcome> outcomes;
    std::mutex lock;  // everything below, and the outcomes once tracks are under way
    std::condition_variable changed;
    size_t next = 0;
    size_t stride = 1;  // a worker process takes every stride-th track
    size_t end = 0;
    size_t done = 0;
    size_t abandoned = 0;
    std::vector<size_t> retry;  // tracks whose graph hung in Stop once, to be played again
    std::vector<int> tries;     // graphs built for each track
    std::vector<std::shared_ptr<WorkerState>> workers;
    bool placeTracks = false;  // one track at a time: each placed on the CPUs that suit it
    // Prints track index's final outcome; called with the lock held.
    std::function<void(Batch&, size_t)> report;
};

// Runs tracks [next, end) on the batch's workers and waits until all of them are done: one job
// in this process, several in worker processes, each placed on the CPUs that suit its track
// (CpuPinning.h), or (with pinning off, or --stats) on threads of this process.
void RunUpTo(const std::shared_ptr<Batch>& pBatch, size_t end);
