/*
 * Reads, writes and deletes the "Location" registry value under the current user, and measures the
 * distance between two dates. The value is shared by everything running under that user, so tests
 * that change it must not run at the same time.
 */
#include "LocationSupport.h"

#include <windows.h>
#include <oleauto.h>

#include <cmath>

bool ReadLocation(std::wstring* value)
{
    WCHAR buf[2048];
    // The size is counted in bytes, not characters, as the registry call expects.
    DWORD cb = sizeof(buf);
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE, RRF_RT_ANY, &type, buf, &cb) !=
        ERROR_SUCCESS)
        return false;
    *value = buf;
    return true;
}

void WriteLocation(const std::wstring& value)
{
    // The stored size includes the terminating null: a five-character path takes (5 + 1) * 2 = 12
    // bytes.
    RegSetKeyValueW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void DeleteLocation() { RegDeleteKeyValueW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE); }

LocationGuard::LocationGuard() : m_bHad(ReadLocation(&m_value)) {}

LocationGuard::~LocationGuard()
{
    if (m_bHad)
        WriteLocation(m_value);
    else
        DeleteLocation();
}

// The result is absolute, so the order of the dates does not matter. An OLE date counts days,
// hence the factor 86400: a difference of 0.5 is 43200 seconds.
double SecondsApart(DATE date, const SYSTEMTIME& st)
{
    SYSTEMTIME copy = st;
    copy.wMilliseconds = 0;  // whole seconds are what an OLE date keeps reliably
    DATE other = 0;
    SystemTimeToVariantTime(&copy, &other);
    return std::fabs(date - other) * 86400.0;
}
