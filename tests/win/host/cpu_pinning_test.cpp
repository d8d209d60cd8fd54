// Which CPUs the host plays a track on: every one by default, one when ORLO_HOST_PIN=1 asks.
#include <gtest/gtest.h>

#include <windows.h>

#include "CpuPinning.h"

namespace {

// The match is on the exact text "1": "01" and "yes" leave the host unpinned, and so do an empty
// value and a null pointer, which stands for the unset variable.
TEST(CpuPinning, OrloHostPinOneAloneAsksForPinning)
{
    const struct {
        const wchar_t* value;
        PinChoice choice;
    } cases[] = {
        {nullptr, PinChoice::Never}, {L"", PinChoice::Never},   {L"1", PinChoice::Always},
        {L"0", PinChoice::Never},    {L"01", PinChoice::Never}, {L"yes", PinChoice::Never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : L"(unset)");
        EXPECT_EQ(PinChoiceFrom(c.value), c.choice);
    }
}

TEST(CpuPinning, PlacesTheProcessOnItsCpuAndBackOnAllItHad)
{
    DWORD_PTR start = 0, system = 0, now = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &start, &system));
    // Ends as the highest CPU set in the starting mask, so 0x0F gives 3. Taking it from that mask
    // means the process is already allowed to run there.
    unsigned last = 0;
    for (unsigned cpu = 0; cpu < 8 * sizeof start; ++cpu)
        if (start & (static_cast<DWORD_PTR>(1) << cpu))
            last = cpu;
    SetPinCpu(last);
    // The second round shows that a release leaves pinning usable again, and that the full mask
    // returns each time.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(PlaceProcess(true));
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &now, &system));
        EXPECT_EQ(now, static_cast<DWORD_PTR>(1) << last);
        ASSERT_TRUE(PlaceProcess(false));
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &now, &system));
        EXPECT_EQ(now, start);
    }
}

}  // namespace
