/*
 * Compares a file's UTC last-write time with a local OLE date by bringing both to FILETIME ticks;
 * any failed lookup or conversion gives false.
 */
#include "FileDates.h"

#include <windows.h>
#include <oleauto.h>

namespace {

constexpr ULONGLONG TICKS_PER_SECOND = 10000000;  // FILETIME counts 100 ns

ULONGLONG Ticks(const FILETIME& time) { return (ULONGLONG(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

}  // namespace

bool AcquiredAfterWrite(const std::wstring& path, double acquired)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return false;
    SYSTEMTIME local{}, utc{};
    FILETIME when{};
    if (!VariantTimeToSystemTime(acquired, &local) || !TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
        !SystemTimeToFileTime(&utc, &when))
        return false;
    // A write at 12:00:00.4 against a date of 12:00:01 gives false: 12:00:01.4 is past it.
    return Ticks(data.ftLastWriteTime) + TICKS_PER_SECOND <= Ticks(when);
}
