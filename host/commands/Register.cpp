// register / unregister DIR: the registration entry points of the deliverables, called the way
// a registration tool calls them.
#include <windows.h>

#include "Commands.h"
#include "HostText.h"

namespace {

// Listed in the order of registering. RunRegister steps through exactly two entries and mirrors
// the index with 1 - i, so a change in the number of modules has to be made in that loop as well.
const wchar_t* const MODULES[] = {L"MediaDatabase.dll", L"MetaOrlo.ax"};

// Loads one module, calls its named entry point and unloads it again. It is true only when the
// module loaded, the entry was found and its HRESULT is a success code, which includes S_FALSE;
// result is filled in on every path.
bool CallEntry(const std::wstring& path, const char* entry, std::string& result)
{
    // With a full path, the module's own folder is searched for its imports (MVIntrfu.dll).
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        result = "cannot load: " + Win32ErrorText(GetLastError());
        return false;
    }
    typedef HRESULT(STDAPICALLTYPE * EntryPoint)();
    const EntryPoint call = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(module, entry)));
    bool ok = false;
    if (!call) {
        result = std::string("has no ") + entry;
    } else {
        const HRESULT hr = call();
        ok = SUCCEEDED(hr);
        result = std::string(entry) + " " + HResultText(hr);
    }
    FreeLibrary(module);
    return ok;
}

}  // namespace

int RunRegister(const Args& args, bool bRegister)
{
    if (args.size() != 1)
        return UsageError(bRegister ? "register takes one folder" : "unregister takes one folder");
    wchar_t folder[MAX_PATH] = {};
    const DWORD n = GetFullPathNameW(args[0].c_str(), MAX_PATH, folder, nullptr);
    // GetFullPathNameW gives 0 on failure and the size it needs when the buffer is too small, so
    // folder holds a path only for values in between.
    const DWORD attributes = n > 0 && n < MAX_PATH ? GetFileAttributesW(folder) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        PrintFailure(Utf8(args[0]) + ": not a folder");
        return 1;
    }
    int status = 0;
    // Unregistering goes in the reverse order of registering.
    for (int i = 0; i < 2; ++i) {
        // With i = 0, registering takes entry 0 and unregistering entry 1. A failure sets the
        // status but does not stop the other module from being tried.
        const wchar_t* name = MODULES[bRegister ? i : 1 - i];
        const std::wstring path = std::wstring(folder) + (folder[lstrlenW(folder) - 1] == L'\\' ? L"" : L"\\") + name;
        std::string result;
        bool ok;
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            result = "not found";
            ok = false;
        } else {
            ok = CallEntry(path, bRegister ? "DllRegisterServer" : "DllUnregisterServer", result);
        }
        PrintOut(std::string(bRegister ? "register " : "unregister ") + Utf8(path) + ": " + (ok ? "" : "FAILED: ") +
                 result + "\n");
        if (!ok)
            status = 1;
    }
    return status;
}
