// A batch of several jobs in worker processes (with ORLO_HOST_PIN=1), each with a CPU of its
// own that it pins itself to (CpuPinning.h). A worker is orlo-host itself,
// started with the hidden option --worker, the batch's options and a list of all the batch's
// files; it acquires every W-th of them and hands its output back framed, so that the results
// come out in the order given.
#pragma once

#include <memory>
#include <string>

#include "BatchRunner.h"
#include "HostText.h"

// After the options are parsed: keeps the command's arguments for the workers and, in a worker,
// takes its part (its files from the list, its CPU, its output framed). false for a bad --worker.
bool TakeWorkerPart(const Args& args, BatchOptions& options, std::vector<std::wstring>& named);

bool IsWorker(const BatchOptions& options);
// In a worker: its tracks are [first, end) in steps of the number of workers, its output framed.
void BeginWorker(Batch& batch);
void EndWorker(Batch& batch);

// Whether tracks [next, end) go to worker processes: several jobs, pinning asked for
// (CpuPinning.h), and no --stats, which reads this one process's memory.
bool WantWorkerProcesses(const Batch& batch, size_t end);
// Runs tracks [next, end) in worker processes and reports them in order; false when the
// workers' list of files cannot be written (the caller then runs them on threads).
bool RunInWorkerProcesses(const std::shared_ptr<Batch>& pBatch, size_t end);
