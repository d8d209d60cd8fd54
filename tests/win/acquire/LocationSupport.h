// The registry value "Location" that names the database folder, and date comparisons: shared by
// the commit tests and the end-to-end tests.
#pragma once

#include <windows.h>

#include <string>

#include "DatabaseLocation.h"

// The "Location" value: read (false when missing), set, delete.
bool ReadLocation(std::wstring* value);
void WriteLocation(const std::wstring& value);
void DeleteLocation();

// Keeps "Location" as it was found and puts it back on destruction.
class LocationGuard {
public:
    LocationGuard();
    ~LocationGuard();
    LocationGuard(const LocationGuard&) = delete;
    LocationGuard& operator=(const LocationGuard&) = delete;

private:
    bool m_bHad;
    std::wstring m_value;
};

// Seconds between an OLE Automation date and a SYSTEMTIME.
double SecondsApart(DATE date, const SYSTEMTIME& st);
