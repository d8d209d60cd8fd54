// Each file measured in a process of its own, forked for it, so that a fault in a decoder
// library (FFmpeg's, libmpg123, libFLAC) fails that file alone, by its signal, and the batch goes
// on. The child prints its report into a FileReport and sends it back through a pipe; the
// parent, which measures nothing itself, prints the reports in the order given.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Levelling.h"

// What one file's report printed, part by part in the order printed, and its row for the
// levelling views.
struct FileReport {
    bool ok = false;  // measured, with a profile
    std::vector<std::pair<int, std::string>> parts;  // 1: standard output, 2: standard error
    std::vector<TrackLevel> levels;

    void Out(const std::string& text) { parts.emplace_back(1, text); }
    void Err(const std::string& text) { parts.emplace_back(2, text); }
};

struct IsolatedBatch {
    size_t count = 0;   // files 0 .. count-1
    unsigned jobs = 1;  // processes at once
    std::function<void(size_t)> starting;          // in the parent, as file k's process starts
    std::function<FileReport(size_t)> measure;     // in file k's process
    // In the parent, for a process that ended without its report: why ("the decoder crashed
    // (signal 11, Segmentation fault)").
    std::function<FileReport(size_t, const std::string&)> lost;
    std::function<void(const FileReport&)> report;  // in the parent, file by file in order
};

// Runs the batch; where no process can be started, file k is measured in this one.
void RunIsolated(const IsolatedBatch& batch);

// Why a process ended without a report, from its wait status.
std::string LostText(int waitStatus);
