// Reading the registry as a host or DirectShow finds it.
#pragma once

#include <windows.h>

#include <string>

std::wstring GuidText(REFGUID guid);
// "CLSID\{...}" under HKEY_CLASSES_ROOT.
std::wstring ClassKey(REFCLSID clsid);

bool RegKeyExists(HKEY root, const std::wstring& key);
// The REG_SZ value (nullptr: the key's default), or "<missing>" when there is none of that type.
std::wstring RegString(HKEY root, const std::wstring& key, const wchar_t* value);
// The REG_DWORD value, or 0xFFFFFFFF when there is none of that type.
DWORD RegDword(HKEY root, const std::wstring& key, const wchar_t* value);
