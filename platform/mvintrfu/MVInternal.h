// Shared inside MVIntrfu.dll only.
#pragma once

#define MVINTRFU_BUILDING
#include "MVIntrfu.h"

namespace mvi {

// The library's result for a Win32 registry error code.
MVINTRFCRESULT FromWin32(LONG rc);

// Reads the REG_SZ value valueName of an open key by the rules of MVGetRegistryStringValueData.
MVINTRFCRESULT ReadString(HKEY key, LPCWSTR valueName, LPWSTR dest, DWORD capacity, DWORD* length);

}  // namespace mvi
