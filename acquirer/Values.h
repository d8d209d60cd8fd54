// The values the commit writes, as the database takes them: a byte buffer as a VT_UI1 array,
// a moment as VT_DATE.
#pragma once

#include <windows.h>
#include <oaidl.h>

// Fills value with a one-dimensional VT_UI1 SAFEARRAY (lower bound 0) holding the count bytes,
// type VT_ARRAY | VT_UI1. When the array cannot be created or filled the value becomes VT_NULL
// and the failure is returned.
HRESULT MakeByteArrayVariant(VARIANT* value, const BYTE* bytes, ULONG count);

// The local time now as an OLE Automation date; false when it cannot be converted.
bool LocalDateNow(DATE* date);
