/*
 * Runs a shell command from a Wine program and learns its outcome by polling a temporary file.
 * UnixPath turns the marker's Windows path into one the shell can write to, and an empty answer
 * ends RunUnixShell before anything is started. The command runs in a subshell, so even an "exit"
 * in it leaves the echo to run.
 */
#include "unix_shell.h"

#include <windows.h>

std::string UnixPath(const std::wstring& windowsPath)
{
    typedef char*(CDECL * UnixName)(LPCWSTR);
    const auto pfn = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* name = pfn ? pfn(windowsPath.c_str()) : nullptr;
    if (!name)
        return std::string();
    std::string s(name);
    // Wine allocates the name on the process heap, so it is copied first and freed here.
    HeapFree(GetProcessHeap(), 0, name);
    return s;
}

bool RunUnixShell(const std::string& command, unsigned timeoutMs)
{
    WCHAR temp[MAX_PATH], marker[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, temp) || !GetTempFileNameW(temp, L"ush", 0, marker))
        return false;
    // GetTempFileNameW has created the file; it is deleted so that only the shell's output can
    // supply a status.
    DeleteFileW(marker);
    const std::string unixMarker = UnixPath(marker);
    if (unixMarker.empty())
        return false;
    // Single quotes around the script: the command must hold none of its own.
    const std::string script = "(" + command + "); echo $? > '" + unixMarker + "'";
    std::wstring cmd = L"start.exe /unix /bin/sh -c \"" + std::wstring(script.begin(), script.end()) + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return false;
    WaitForSingleObject(pi.hProcess, timeoutMs);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // The marker holds the command's exit status once it has ended.
    char status[8] = {};
    for (unsigned waited = 0; waited < timeoutMs && !status[0]; waited += 20) {
        Sleep(20);
        HANDLE h = CreateFileW(marker, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        DWORD got = 0;
        if (h != INVALID_HANDLE_VALUE) {
            ReadFile(h, status, sizeof status - 1, &got, nullptr);
            CloseHandle(h);
        }
        status[got] = 0;
        // "12" without its newline may be part of "127", so it is dropped and read again.
        if (got && status[got - 1] != '\n')
            status[0] = 0;  // not all written yet
    }
    DeleteFileW(marker);
    return status[0] == '0' && status[1] == '\n';
}
