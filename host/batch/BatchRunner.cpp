#include "BatchRunner.h"

#include <chrono>
#include <exception>
#include <thread>

#include "CpuPinning.h"
#include "Graph.h"
#include "MediaDatabase.h"
#include "HostText.h"
#include "WorkerProcesses.h"

namespace {

HRESULT EnterApartment(DWORD apartment)
{
    std::unique_lock<std::timed_mutex> lock(ApartmentLock(), std::chrono::seconds(30));
    return lock ? CoInitializeEx(nullptr, apartment) : RPC_E_TIMEOUT;
}

void LeaveApartment()
{
    std::unique_lock<std::timed_mutex> lock(ApartmentLock(), std::chrono::seconds(30));
    CoUninitialize();
}

// Takes the track through its steps in order, each entered under the watch of RunUpTo; with
// place, the process is placed as ORLO_HOST_PIN asks once the track is found playable.
void RunSteps(const Batch& batch, Slot& slot, bool place)
{
    CTrackRun run(batch.acquirer, batch.paths[slot.index], batch.keys[slot.index], batch.options.acquire, slot.outcome);
    for (TrackStep step = TrackStep::Prepare; step != TrackStep::Done;) {
        slot.progress.Enter(step);
        const TrackStep done = step;
        step = run.Perform(step);
        // The graph's filters name what a step overdue after this one waited for.
        if (done == TrackStep::Build)
            slot.progress.SetFilters(slot.outcome.filters);
        // A track plays wherever it runs: a placement refused costs only speed. One that failed
        // in Prepare is not played, and leaves the process where it was.
        if (done == TrackStep::Prepare && step != TrackStep::Done && place)
            PlaceProcess(HostPinChoice() == PinChoice::Always);
    }
}

void Worker(std::shared_ptr<Batch> pBatch, std::shared_ptr<WorkerState> state)
{
    Batch& batch = *pBatch;
    const HRESULT hr = EnterApartment(batch.options.apartment);
    for (;;) {
        auto slot = std::make_shared<Slot>();
        slot->progress.Enter(TrackStep::Prepare);  // its clock runs from here
        bool place = false;
        {
            std::lock_guard<std::mutex> lock(batch.lock);
            if (state->abandoned || (batch.next >= batch.end && batch.retry.empty()))
                break;
            if (!batch.retry.empty()) {
                slot->index = batch.retry.back();
                batch.retry.pop_back();
            } else {
                slot->index = batch.next;
                batch.next += batch.stride;
            }
            ++batch.tries[slot->index];
            state->current = slot;
            place = batch.placeTracks;
        }
        TrackOutcome& outcome = slot->outcome;
        if (FAILED(hr)) {
            outcome.error = "cannot initialise COM on the worker thread: " + HResultText(hr);
        } else {
            // An exception escaping a worker would end the whole batch unreported.
            try {
                RunSteps(batch, *slot, place);
            } catch (const std::exception& e) {
                outcome.error = std::string("internal error: ") + e.what();
            } catch (...) {
                outcome.error = "internal error";
            }
        }
        std::lock_guard<std::mutex> lock(batch.lock);
        if (state->abandoned)
            break;  // the track has been failed and reported already
        if (batch.tries[slot->index] > 1 && outcome.ok && outcome.note.empty())
            outcome.note = "played again: its first graph did not stop";
        batch.outcomes[slot->index] = std::move(outcome);
        state->current.reset();
        batch.report(batch, slot->index);
        batch.changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(batch.lock);
        state->finished = true;
        batch.changed.notify_all();
    }
    if (SUCCEEDED(hr))
        LeaveApartment();
}

// With the batch's lock held.
void StartWorker(const std::shared_ptr<Batch>& pBatch)
{
    auto state = std::make_shared<WorkerState>();
    pBatch->workers.push_back(state);
    std::thread(Worker, pBatch, state).detach();
}

// The steps that use the database may each wait for another process's lock, twice at most
// before the component gives up with its own cause (the plug-in finds, then writes).
DWORD StepBound(TrackStep step, const AcquireOptions& options)
{
    const bool plays = step == TrackStep::Play || step == TrackStep::Diagnose;
    const bool locks = step == TrackStep::Acquire || step == TrackStep::ReadBack || step == TrackStep::Diagnose;
    return (plays ? options.timeoutMs : 0) + options.stepTimeoutMs + (locks ? 2 * MDB_LOCK_WAIT_MS : 0);
}

}  // namespace

// A worker stuck in a step longer than its bound fails its track, is left to itself and replaced.
void RunUpTo(const std::shared_ptr<Batch>& pBatch, size_t end)
{
    Batch& batch = *pBatch;
    if (WantWorkerProcesses(batch, end) && RunInWorkerProcesses(pBatch, end))
        return;
    const bool worker = IsWorker(batch.options);
    if (worker)
        BeginWorker(batch);
    std::unique_lock<std::mutex> lock(batch.lock);
    batch.end = end;
    batch.workers.clear();
    const size_t count = batch.next < end ? (end - batch.next + batch.stride - 1) / batch.stride : 0;
    const size_t jobs = worker ? 1 : static_cast<size_t>(batch.options.jobs) < count ? batch.options.jobs : count;
    // Tracks on threads side by side share one placement: the one the process started with.
    batch.placeTracks = jobs == 1 || worker;
    if (!batch.placeTracks)
        PlaceProcess(false);
    for (size_t i = 0; i < jobs; ++i)
        StartWorker(pBatch);
    for (;;) {
        bool busy = false;
        const size_t workers = batch.workers.size();
        for (size_t i = 0; i < workers; ++i) {
            WorkerState& w = *batch.workers[i];
            if (w.finished || w.abandoned)
                continue;
            busy = true;
            if (!w.current)
                continue;
            CTrackProgress& progress = w.current->progress;
            const TrackStep step = progress.Step();
            const DWORD bound = StepBound(step, batch.options.acquire);
            if (GetTickCount() - progress.Since() <= bound)
                continue;
            w.abandoned = true;
            ++batch.abandoned;
            const size_t index = w.current->index;
            // Wine's parser now and then loses the wake-up of its own stream thread at Stop, after
            // the track has played through: a new graph plays it once more.
            if ((step == TrackStep::Stop || step == TrackStep::TearDown) && batch.tries[index] < 2) {
                batch.retry.push_back(index);
            } else {
                TrackOutcome& outcome = batch.outcomes[index];
                outcome = TrackOutcome{};
                outcome.error = StepOverdueText(step, bound, progress.Filters()) + "; its graph is abandoned" +
                                (batch.tries[index] > 1 ? ", as was the one before it" : "");
                batch.report(batch, index);
            }
            if (batch.next < batch.end || !batch.retry.empty())
                StartWorker(pBatch);
        }
        if (!busy)
            break;
        batch.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    batch.next = end;
    if (worker)
        EndWorker(batch);
}
