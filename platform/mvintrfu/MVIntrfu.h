// MVIntrfu.dll: the media library maker's interface library (our stand-in).
// Plug-in category registration, in-process object creation and registry string access.
// All strings are UTF-16 and zero-terminated; every function is stdcall and exported
// under its plain name (no @N decoration), so a host may also reach it by GetProcAddress.
#pragma once

#include <windows.h>
#include <unknwn.h>

// Where a plug-in category lives, under HKEY_LOCAL_MACHINE. A host enumerates a category by
// listing the subkeys of MVI_PLUGINS_KEY "\\" <category>: each subkey is named by a class id
// in registry form ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"), its default value (REG_SZ) is the
// friendly name and its value MVI_MODULE_VALUE (REG_SZ) the full path of the registering module.
#define MVI_PLUGINS_ROOT HKEY_LOCAL_MACHINE
#define MVI_PLUGINS_KEY L"SOFTWARE\\Morvanta Tech\\Plug-ins"
#define MVI_MODULE_VALUE L"Module"

// The library itself takes the class and interface ids as pointers, so that it can refuse a
// null one; for callers they are references. Both are passed as one address.
#ifdef MVINTRFU_BUILDING
#define MVI_REFCLSID const CLSID*
#define MVI_REFIID const IID*
#else
#define MVI_REFCLSID REFCLSID
#define MVI_REFIID REFIID
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tagMVINTRFCRESULT {
    MVI_OK = 0,          // success
    MVI_E_ARG = 1,       // a required argument is null or malformed
    MVI_E_NOTFOUND = 2,  // the key, value or enumeration entry does not exist
    MVI_E_TOOSMALL = 3,  // the destination cannot hold the string and its terminator
    MVI_E_TYPE = 4,      // the registry value exists but is not REG_SZ
    MVI_E_REGISTRY = 5,  // any other registry failure (access denied, ...)
    MVI_E_CREATE = 6,    // the object could not be created (CoCreateInstance failed)
    MVI_E_MEMORY = 7     // out of memory
} MVINTRFCRESULT;

// Enters clsid in the plug-in category: key MVI_PLUGINS_KEY\<category>\{clsid}, default value
// friendlyName (empty when null), value "Module" = GetModuleFileNameW(hModule). Registering
// again overwrites the one entry. hModule, clsid and category are required; category must be
// non-empty and hold no backslash. reserved1 and reserved2 are ignored.
MVINTRFCRESULT WINAPI MVRegisterServer(HINSTANCE hModule, MVI_REFCLSID clsid, LPCWSTR friendlyName, LPCWSTR category,
                                       LPCWSTR reserved1, LPCWSTR reserved2);

// Removes clsid's key (with anything under it) from the category, and the category key once it
// holds nothing more. An entry that is not there counts as removed: MVI_OK.
MVINTRFCRESULT WINAPI MVUnregisterServer(MVI_REFCLSID clsid, LPCWSTR category, LPCWSTR reserved1, LPCWSTR reserved2);

// Creates a COM object: CoCreateInstance(clsid, outer, context, iid, ppv), where context 0
// means CLSCTX_INPROC_SERVER and any other value is taken as CLSCTX flags. COM must be
// initialised on the calling thread. *ppv is null unless the result is MVI_OK, and on MVI_OK
// it is non-null and holds one reference.
MVINTRFCRESULT WINAPI MVCreateInstance(MVI_REFCLSID clsid, LPUNKNOWN outer, DWORD context, MVI_REFIID iid, void** ppv);

// Reads a REG_SZ value, or a REG_EXPAND_SZ value with its environment variables expanded (as
// Windows' own readers of path values give it); other types give MVI_E_TYPE. subkey null means
// root itself, valueName null its default value. The string ends at the first NUL in the data
// or at the data's end, whether the stored value is terminated or not; the rules below apply to
// the expanded string.
// - MVI_OK: it fitted capacity units WITH its terminator (a string of n characters needs
//   capacity n + 1); dest holds it zero-terminated; *length = n.
// - MVI_E_TOOSMALL: *length = n, the characters needed without the terminator.
// - On every result but MVI_OK, dest (when capacity > 0) holds the empty string, never a part.
// root and dest are required; length may be null.
MVINTRFCRESULT WINAPI MVGetRegistryStringValueData(HKEY root, LPCWSTR subkey, LPCWSTR valueName, LPWSTR dest,
                                                   DWORD capacity, DWORD* length);

// Writes value as REG_SZ with its terminator, creating the key (and its parents) when missing.
// subkey null means root itself, valueName null its default value; root and value are required.
MVINTRFCRESULT WINAPI MVSetRegistryStringValueData(HKEY root, LPCWSTR subkey, LPCWSTR valueName, LPCWSTR value);

// A host's helper: the index-th (from 0) class id entered in category, with its friendly name
// when friendlyName is not null (capacity units, terminator included; MVI_E_TOOSMALL with
// *clsid still set when the name does not fit). Subkeys not named by a class id are skipped.
// MVI_E_NOTFOUND past the last entry or when the category does not exist.
MVINTRFCRESULT WINAPI MVEnumCategory(LPCWSTR category, DWORD index, CLSID* clsid, LPWSTR friendlyName, DWORD capacity);

#ifdef __cplusplus
}
#endif
