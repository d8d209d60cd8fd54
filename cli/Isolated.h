// Files measured in worker processes forked for the batch, so that a fault in a decoder library
// (FFmpeg's, libmpg123, libFLAC) fails that file alone, by its signal, and the batch goes on in
// a new worker. A worker prints each file's report into a FileReport and sends it back through
// a pipe; the parent, which measures nothing itself, prints the reports in the order given.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "GainTagging.h"
#include "Levelling.h"

// What one file's report printed, part by part in the order printed, its row for the
// levelling views and, with --write-tags, what its tags are written from.
struct FileReport {
    bool ok = false;  // measured, with a profile
    std::vector<std::pair<int, std::string>> parts;  // 1: standard output, 2: standard error
    std::vector<TrackLevel> levels;
    std::vector<Unmeasured> unmeasured;  // a file that failed, and why
    std::vector<TagTarget> tags;

    void Out(const std::string& text) { parts.emplace_back(1, text); }
    void Err(const std::string& text) { parts.emplace_back(2, text); }
};

struct IsolatedBatch {
    size_t count = 0;   // files 0 .. count-1
    unsigned jobs = 1;  // worker processes
    std::function<void(size_t)> starting;       // in the parent, as file k goes to a worker
    std::function<FileReport(size_t)> measure;  // in the worker
    // In the parent, for a worker that ended without file k's report: why ("the decoder
    // crashed (signal 11, Segmentation fault)").
    std::function<FileReport(size_t, const std::string&)> lost;
    std::function<void(const FileReport&)> report;  // in the parent, file by file in order
};

// Runs the batch; where no worker can be started, the file is measured in this process.
void RunIsolated(const IsolatedBatch& batch);

// Why a process ended without a report, from its wait status.
std::string LostText(int waitStatus);
