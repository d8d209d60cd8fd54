// A file's last write against a stored acquisition date, for rescans that redo only what changed.
#pragma once

#include <string>

// Whether the file at path was last written before the acquisition date acquired (local time,
// an OLE Automation date in whole seconds, as the plug-in stores it). The file's time is UTC:
// the date is taken as UTC by the zone's rules for that day before the two are compared, and a
// write within a second of the date counts as after it, so that nothing changed is ever taken
// as up to date. false when the file cannot be looked at.
bool AcquiredAfterWrite(const std::wstring& path, double acquired);
