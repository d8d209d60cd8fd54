// A file's last write against the stored acquisition date: up to date only when the file was
// written more than a second before the date. ctest runs it 14 hours from UTC, where a date
// taken in the wrong zone lands far on the wrong side.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <string>

#include "FileDates.h"

namespace {

constexpr LONGLONG SECOND = 10000000;  // FILETIME ticks

FILETIME Plus(const FILETIME& time, LONGLONG ticks)
{
    ULARGE_INTEGER u;
    u.LowPart = time.dwLowDateTime;
    u.HighPart = time.dwHighDateTime;
    u.QuadPart += ticks;
    return FILETIME{u.LowPart, u.HighPart};
}

FILETIME Utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD ms)
{
    const SYSTEMTIME st{year, month, 0, day, hour, minute, 0, ms};
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

// What the plug-in stores for an acquisition at that moment: the local time in whole seconds.
double StoredDate(const FILETIME& utc)
{
    SYSTEMTIME u{}, local{};
    double date = 0;
    EXPECT_TRUE(FileTimeToSystemTime(&utc, &u));
    EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &u, &local));
    local.wMilliseconds = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&local, &date));
    return date;
}

class FileDates : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t folder[MAX_PATH], name[MAX_PATH];
        ASSERT_TRUE(GetTempPathW(MAX_PATH, folder));
        ASSERT_TRUE(GetTempFileNameW(folder, L"odt", 0, name));
        m_path = name;
    }
    void TearDown() override { DeleteFileW(m_path.c_str()); }

    void SetWritten(const FILETIME& time)
    {
        HANDLE file = CreateFileW(m_path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
        CloseHandle(file);
    }

    std::wstring m_path;
};

TEST_F(FileDates, UpToDateOnlyWhenWrittenMoreThanASecondBeforeTheDate)
{
    const struct {
        const char* what;
        LONGLONG acquiredAfterWrite;
        bool upToDate;
    } cases[] = {
        {"acquired an hour after the write", 3600 * SECOND, true},
        {"two seconds after", 2 * SECOND, true},
        {"half a second after, within the date's whole second", SECOND / 2, false},
        {"at the moment of the write", 0, false},
        {"an hour before the write", -3600 * SECOND, false},
        {"half a day before", -12 * 3600 * SECOND, false},
    };
    // Winter and summer, with milliseconds on either side of the half second.
    for (const FILETIME written : {Utc(2026, 1, 15, 9, 30, 250), Utc(2026, 7, 15, 21, 10, 750)}) {
        SetWritten(written);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(AcquiredAfterWrite(m_path, StoredDate(Plus(written, c.acquiredAfterWrite))), c.upToDate);
        }
    }
}

TEST_F(FileDates, AFileThatCannotBeLookedAtIsNeverUpToDate)
{
    const double date = StoredDate(Utc(2026, 1, 15, 9, 30, 0));
    EXPECT_FALSE(AcquiredAfterWrite(m_path + L".gone", date));
    EXPECT_FALSE(AcquiredAfterWrite(L"", date));
}

}  // namespace
