/*
 * Turns class ids into registry paths and reads values back, with a marker result in place of an
 * error.
 */
#include "Registry.h"

#include <objbase.h>

std::wstring GuidText(REFGUID guid)
{
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

std::wstring ClassKey(REFCLSID clsid) { return L"CLSID\\" + GuidText(clsid); }

bool RegKeyExists(HKEY root, const std::wstring& key)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

std::wstring RegString(HKEY root, const std::wstring& key, const wchar_t* value)
{
    wchar_t buffer[1024] = {};
    // Keeps the last character out of reach, so the text still ends in a zero.
    DWORD cb = sizeof buffer - sizeof(wchar_t), type = 0;
    // RRF_NOEXPAND keeps a REG_EXPAND_SZ from being expanded and reported as REG_SZ, so it counts
    // as missing.
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_ANY | RRF_NOEXPAND, &type, buffer, &cb) != ERROR_SUCCESS ||
        type != REG_SZ)
        return L"<missing>";
    return buffer;
}

DWORD RegDword(HKEY root, const std::wstring& key, const wchar_t* value)
{
    DWORD dw = 0, cb = sizeof dw, type = 0;
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_ANY, &type, &dw, &cb) != ERROR_SUCCESS || type != REG_DWORD)
        return 0xFFFFFFFF;
    return dw;
}
