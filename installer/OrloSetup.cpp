// OrloSetup.dll: the installer package's custom actions. Windows Installer has no table that
// calls a module's own registration, and MetaOrlo.ax needs the media library's MVIntrfu.dll
// to register at all, so these find that library and call the module's DllRegisterServer and
// DllUnregisterServer with it loaded, as regsvr32 would from the media library's folder.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cwchar>
#include <string>

#include "MVIntrfu.h"
#include "MediaLibraryNames.h"
#include "MetaDataAcquirer.h"
#include "scoped.h"

namespace {

const WCHAR kInterfaceLibrary[] = L"MVIntrfu.dll";
const WCHAR kFolderProperty[] = L"MEDIALIBRARYDIR";
// Set by AppSearch from what an earlier install stored, so that uninstall and repair find the
// library again without being told.
const WCHAR kSavedFolderProperty[] = L"ORLO_SAVEDMEDIALIBRARYDIR";
// What FindMediaLibrary found: the library's full path (for the deferred actions' data) and its
// folder (stored for later maintenance).
const WCHAR kFoundLibraryProperty[] = L"ORLO_MVINTRFU";
const WCHAR kFoundFolderProperty[] = L"ORLO_MEDIALIBRARY";

std::wstring Property(MSIHANDLE hInstall, LPCWSTR name)
{
    WCHAR empty[1] = L"";
    DWORD cch = 0;
    if (MsiGetPropertyW(hInstall, name, empty, &cch) != ERROR_MORE_DATA)
        return std::wstring();
    std::wstring value(cch + 1, L'\0');
    cch = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(hInstall, name, &value[0], &cch) != ERROR_SUCCESS)
        return std::wstring();
    value.resize(cch);
    return value;
}

// A line in the installer's log; kind INSTALLMESSAGE_ERROR also shows it to the user when the
// installation has a user interface. The text goes in as a field, so brackets in a path are not
// taken for properties.
void Say(MSIHANDLE hInstall, INSTALLMESSAGE kind, const std::wstring& text)
{
    const MSIHANDLE record = MsiCreateRecord(1);
    if (!record)
        return;
    MsiRecordSetStringW(record, 0, L"Orlo Metadata: [1]");
    MsiRecordSetStringW(record, 1, text.c_str());
    MsiProcessMessage(hInstall, static_cast<INSTALLMESSAGE>(kind | (kind == INSTALLMESSAGE_ERROR ? MB_OK : 0)), record);
    MsiCloseHandle(record);
}

std::wstring Number(DWORD value, bool hex = false)
{
    WCHAR text[16];
    swprintf(text, 16, hex ? L"0x%08lX" : L"%lu", static_cast<unsigned long>(value));
    return text;
}

bool IsFile(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring InFolder(std::wstring folder, LPCWSTR name)
{
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    return folder + L'\\' + name;
}

// The full path of the library that LoadLibrary finds by its name alone: the system's DLL
// search path. Empty when there is none.
std::wstring OnSearchPath()
{
    CLibrary library(LoadLibraryW(kInterfaceLibrary));
    if (!library)
        return std::wstring();
    WCHAR path[MAX_PATH * 4];
    const DWORD cch = GetModuleFileNameW(library.Get(), path, MAX_PATH * 4);
    return cch > 0 && cch < MAX_PATH * 4 ? std::wstring(path, cch) : std::wstring();
}

// The two paths a deferred action is given: "MODULE|MVINTRFU" (no file name holds a '|').
bool ActionData(MSIHANDLE hInstall, std::wstring& module, std::wstring& library)
{
    const std::wstring data = Property(hInstall, L"CustomActionData");
    const size_t bar = data.find(L'|');
    if (bar == std::wstring::npos)
        return false;
    module = data.substr(0, bar);
    library = data.substr(bar + 1);
    return !module.empty();
}

// Whether the registration is in place and is this module's: the class's server is the
// installed file, and the media library's category lists the class.
bool IsRegistered(HMODULE library, const std::wstring& module, std::wstring& why)
{
    WCHAR clsid[40];
    StringFromGUID2(CLSID_OrloMetadata, clsid, 40);
    const std::wstring key = std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32";
    WCHAR server[MAX_PATH * 4] = L"";
    DWORD cb = sizeof(server) - sizeof(WCHAR);
    const LONG rc = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, server, &cb);
    if (rc != ERROR_SUCCESS || lstrcmpiW(server, module.c_str()) != 0) {
        why = L"HKEY_CLASSES_ROOT\\" + key + L" does not name " + module;
        return false;
    }

    using EnumFn = MVINTRFCRESULT(WINAPI*)(LPCWSTR, DWORD, CLSID*, LPWSTR, DWORD);
    const auto pfnEnum = reinterpret_cast<EnumFn>(reinterpret_cast<void*>(GetProcAddress(library, "MVEnumCategory")));
    if (!pfnEnum) {
        why = std::wstring(kInterfaceLibrary) + L" has no MVEnumCategory to read its plug-in category with";
        return false;
    }
    CLSID entry;
    for (DWORD i = 0; pfnEnum(MEDIALIB_ACQUIRER_CATEGORY, i, &entry, nullptr, 0) == MVI_OK; ++i) {
        if (IsEqualCLSID(entry, CLSID_OrloMetadata))
            return true;
    }
    why = std::wstring(L"the media library's plug-in category ") + MEDIALIB_ACQUIRER_CATEGORY + L" does not list " +
          clsid + L" (MVRegisterServer of " + kInterfaceLibrary + L" failed)";
    return false;
}

// Loads the media library's MVIntrfu.dll by its full path first, so that MetaOrlo.ax's import of
// it binds to that one (a module of the same name already loaded is used wherever it lies), then
// calls the module's export. With verify, also checks that the registration took.
bool CallModule(MSIHANDLE hInstall, const std::wstring& module, const std::wstring& libraryPath, const char* entry,
                bool verify, std::wstring& why)
{
    const std::wstring name(entry, entry + strlen(entry));
    CLibrary library(libraryPath.empty() ? nullptr
                                         : LoadLibraryExW(libraryPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!library) {
        const DWORD error = GetLastError();
        why = std::wstring(L"cannot load the media library's ") + kInterfaceLibrary + L" (" +
              (libraryPath.empty() ? std::wstring(L"not found") : libraryPath + L", error " + Number(error)) + L")";
        return false;
    }
    CLibrary ax(LoadLibraryExW(module.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!ax) {
        const DWORD error = GetLastError();
        why = L"cannot load " + module + L" (error " + Number(error) + L")";
        return false;
    }
    using EntryFn = HRESULT(STDAPICALLTYPE*)();
    const auto pfn = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(GetProcAddress(ax.Get(), entry)));
    if (!pfn) {
        why = module + L" has no " + name;
        return false;
    }
    Say(hInstall, INSTALLMESSAGE_INFO, L"calling " + name + L" of " + module + L" with " + libraryPath);
    const HRESULT hr = pfn();
    if (FAILED(hr)) {
        why = name + L" of " + module + L" failed with " + Number(static_cast<DWORD>(hr), true);
        return false;
    }
    return !verify || IsRegistered(library.Get(), module, why);
}

// Registration that fails fails the installation, which Windows Installer then rolls back; what
// the module had registered before the failure is taken out first.
UINT Register(MSIHANDLE hInstall)
{
    std::wstring module, library, why;
    if (!ActionData(hInstall, module, library)) {
        Say(hInstall, INSTALLMESSAGE_ERROR, L"the registration was given no module to register");
        return ERROR_INSTALL_FAILURE;
    }
    if (CallModule(hInstall, module, library, "DllRegisterServer", true, why))
        return ERROR_SUCCESS;
    Say(hInstall, INSTALLMESSAGE_ERROR, L"registering the plug-in failed: " + why);
    std::wstring ignored;
    CallModule(hInstall, module, library, "DllUnregisterServer", false, ignored);
    return ERROR_INSTALL_FAILURE;
}

// Unregistration never stops an uninstall (a media library removed first leaves no
// MVIntrfu.dll to unregister with); what went wrong is logged.
UINT Unregister(MSIHANDLE hInstall)
{
    std::wstring module, library, why;
    if (ActionData(hInstall, module, library) && CallModule(hInstall, module, library, "DllUnregisterServer", false, why))
        return ERROR_SUCCESS;
    Say(hInstall, INSTALLMESSAGE_WARNING, L"unregistering the plug-in failed: " + why);
    return ERROR_SUCCESS;
}

template <class Fn>
UINT Guarded(MSIHANDLE hInstall, Fn fn)
{
    try {
        return fn(hInstall);
    } catch (...) {
        Say(hInstall, INSTALLMESSAGE_ERROR, L"out of memory");
        return ERROR_INSTALL_FAILURE;
    }
}

UINT Find(MSIHANDLE hInstall)
{
    const bool removing = lstrcmpiW(Property(hInstall, L"REMOVE").c_str(), L"ALL") == 0;
    const std::wstring folder = Property(hInstall, kFolderProperty);
    const std::wstring saved = Property(hInstall, kSavedFolderProperty);
    std::wstring path, from;
    if (!folder.empty() && IsFile(InFolder(folder, kInterfaceLibrary))) {
        path = InFolder(folder, kInterfaceLibrary);
        from = std::wstring(L"from ") + kFolderProperty;
    } else if (!saved.empty() && IsFile(InFolder(saved, kInterfaceLibrary))) {
        path = InFolder(saved, kInterfaceLibrary);
        from = L"the folder the installation used";
    } else {
        path = OnSearchPath();
        from = L"on the DLL search path";
    }

    if (path.empty()) {
        std::wstring text = std::wstring(L"the media library's ") + kInterfaceLibrary + L" was not found: ";
        text += folder.empty() ? std::wstring(kFolderProperty) + L" is not set"
                               : L"it is not in " + folder + L" (" + kFolderProperty + L")";
        text += L", and it is not on the system's DLL search path.";
        if (removing) {
            Say(hInstall, INSTALLMESSAGE_WARNING, text + L" The plug-in is removed without being unregistered.");
            return ERROR_SUCCESS;
        }
        Say(hInstall, INSTALLMESSAGE_ERROR,
            text + L" Install again with " + kFolderProperty +
                L" set to the media library's folder, for example: msiexec /i OrloMetadata.msi " + kFolderProperty +
                L"=\"C:\\Program Files\\Morvanta\\Media Library\\\"");
        return ERROR_INSTALL_FAILURE;
    }

    const std::wstring found = path.substr(0, path.find_last_of(L"\\/") + 1);
    MsiSetPropertyW(hInstall, kFoundLibraryProperty, path.c_str());
    MsiSetPropertyW(hInstall, kFoundFolderProperty, found.c_str());
    Say(hInstall, INSTALLMESSAGE_INFO, std::wstring(L"the media library's ") + kInterfaceLibrary + L": " + path + L" (" +
                                           from + L")");
    return ERROR_SUCCESS;
}

}  // namespace

// Immediate, before anything is installed: where the media library's MVIntrfu.dll is.
extern "C" UINT __stdcall FindMediaLibrary(MSIHANDLE hInstall)
{
    return Guarded(hInstall, Find);
}

// Deferred (and as the rollback of an uninstall's unregistration).
extern "C" UINT __stdcall RegisterModule(MSIHANDLE hInstall)
{
    return Guarded(hInstall, Register);
}

// Deferred before the file is removed (and as the rollback of a registration).
extern "C" UINT __stdcall UnregisterModule(MSIHANDLE hInstall)
{
    return Guarded(hInstall, Unregister);
}
