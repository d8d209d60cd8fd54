/*
 * Opens a WAV file by name and hands the shared header parser a callback that reads from the
 * handle, so parsing itself stays free of Windows calls.
 */
#include "WavHeader.h"

#include <windows.h>

#include "HostText.h"

WavVerdict ReadWavInfo(const std::wstring& path, WavInfo& info, std::string& reason)
{
    info = WavInfo{};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = "cannot open: " + Win32ErrorText(GetLastError());
        return WavVerdict::Refused;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        // The error text is taken before CloseHandle, which could overwrite the thread's last
        // error.
        reason = "cannot read: " + Win32ErrorText(GetLastError());
        CloseHandle(file);
        return WavVerdict::Refused;
    }
    // Every read seeks to its own absolute offset, so the parser may skip freely. A short read
    // counts as failure.
    const WavReader read = [file](uint64_t offset, uint8_t* out, size_t n) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD got = 0;
        return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
               ReadFile(file, out, static_cast<DWORD>(n), &got, nullptr) && got == n;
    };
    const WavVerdict verdict = ParseWavHeader(read, static_cast<uint64_t>(size.QuadPart), info, reason);
    CloseHandle(file);
    return verdict;
}
