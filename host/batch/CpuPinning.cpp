/*
 * Narrows the process to one CPU or gives it back its starting affinity. One lock guards the
 * shared record of the pin CPU and both masks. The first PlaceProcess saves the starting mask
 * before it changes anything, as it could not be read back afterwards.
 */
#include "CpuPinning.h"

#include <mutex>
#include <string>

namespace {

struct Placement {
    std::mutex lock;
    bool haveCpu = false;
    unsigned cpu = 0;
    bool haveStart = false;
    DWORD_PTR start = 0;    // the affinity the process had before it first placed itself
    DWORD_PTR current = 0;  // the one it set last, 0 before
};
Placement g_placement;

}  // namespace

PinChoice PinChoiceFrom(const wchar_t* value)
{
    return value && std::wstring(value) == L"1" ? PinChoice::Always : PinChoice::Never;
}

PinChoice HostPinChoice()
{
    static const PinChoice choice = [] {
        wchar_t value[8] = {};
        const DWORD n = GetEnvironmentVariableW(L"ORLO_HOST_PIN", value, 8);
        // A value too long for the buffer returns the size needed, at least 8, and counts as
        // unset.
        return PinChoiceFrom(n > 0 && n < 8 ? value : nullptr);
    }();
    return choice;
}

void SetPinCpu(unsigned cpu)
{
    std::lock_guard<std::mutex> lock(g_placement.lock);
    g_placement.cpu = cpu;
    g_placement.haveCpu = true;
}

bool PlaceProcess(bool oneCpu)
{
    Placement& p = g_placement;
    std::lock_guard<std::mutex> lock(p.lock);
    if (!p.haveStart) {
        DWORD_PTR system = 0;
        if (!GetProcessAffinityMask(GetCurrentProcess(), &p.start, &system))
            return false;
        p.haveStart = true;
    }
    if (oneCpu && !p.haveCpu) {
        p.cpu = GetCurrentProcessorNumber();
        p.haveCpu = true;
    }
    // CPU 3 gives the mask 8; a CPU number past the mask's width gives 0, refused below.
    const DWORD_PTR want = oneCpu ? (p.cpu < 8 * sizeof(DWORD_PTR) ? static_cast<DWORD_PTR>(1) << p.cpu : 0) : p.start;
    if (want == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The mask is already in force, so the system call is spared.
    if (want == p.current || (p.current == 0 && want == p.start))
        return true;
    if (!SetProcessAffinityMask(GetCurrentProcess(), want))
        return false;
    p.current = want;
    return true;
}
