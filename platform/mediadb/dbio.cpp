// File-system steps of the store (dbio.h).
#include "dbio.h"

#include <algorithm>

#include "MediaDatabase.h"
#include "dblog.h"

namespace mediadb {

namespace {

// Wraps the Win32 file calls and turns most of their failures into MDB_ codes. Reads, writes and
// locks carry their own offset in an OVERLAPPED, so they do not depend on the handle's file
// pointer. New files are built under a temporary name by CreateTemp or WriteTemp, and
// RemoveLeftovers finds abandoned ones by the same naming pattern.
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Transfers go in pieces of at most 1 MiB, so each length fits a DWORD.
const DWORD kChunk = 1u << 20;

// Splits the offset into halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
OVERLAPPED At(uint64_t offset)
{
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

// Keeps the trailing backslash. Without any backslash, npos + 1 wraps to 0 and the result is
// empty.
std::wstring FolderOf(const std::wstring& file) { return file.substr(0, file.find_last_of(L'\\') + 1); }

}  // namespace

// Does not create a missing file. On failure it returns INVALID_HANDLE_VALUE with the reason in
// GetLastError; the caller closes the handle.
HANDLE OpenShared(const std::wstring& path, bool write)
{
    return CreateFileW(path.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, kShareAll, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Loops because one call may return less than asked: 2.5 MiB takes at least three reads. A size of
// 0 succeeds without touching the file.
LONG ReadFully(HANDLE h, uint64_t offset, void* buf, size_t size)
{
    uint8_t* p = static_cast<uint8_t*>(buf);
    for (size_t done = 0; done < size;) {
        OVERLAPPED ov = At(offset + done);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, kChunk));
        // With an OVERLAPPED, a synchronous read at the end of the file fails with
        // ERROR_HANDLE_EOF rather than returning 0 bytes; both outcomes count as a short file.
        if (!ReadFile(h, p + done, want, &got, &ov))
            return GetLastError() == ERROR_HANDLE_EOF ? MDB_E_DAMAGED : MDB_E_IO;
        if (got == 0)
            return MDB_E_DAMAGED;  // shrank under us: not a file we can trust
        done += got;
    }
    return MDB_OK;
}

LONG WriteFully(HANDLE h, uint64_t offset, const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < size;) {
        OVERLAPPED ov = At(offset + done);
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, kChunk));
        // A write that reports success but no bytes must end the loop, or it would spin forever.
        if (!WriteFile(h, p + done, want, &put, &ov) || put == 0)
            return MDB_E_IO;
        done += put;
    }
    return MDB_OK;
}

// Moves the handle's file pointer, which the offset-based calls above ignore.
LONG Truncate(HANDLE h, uint64_t size)
{
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) && SetEndOfFile(h) ? MDB_OK : MDB_E_IO;
}

// Shared holders can coexist, an exclusive one excludes the others. The last error is left for the
// caller to read.
bool TryLockByte(HANDLE h, bool exclusive)
{
    OVERLAPPED ov = At(kLockOffset);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(h, flags, 0, 1, 0, &ov) != FALSE;
}

void UnlockByte(HANDLE h)
{
    // Unlocking must name exactly the range that was locked: the same offset, one byte.
    OVERLAPPED ov = At(kLockOffset);
    UnlockFileEx(h, 0, 1, 0, &ov);
}

bool IsFolder(const std::wstring& path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Needs a full path, drive or UNC. For "C:\a\b\c.db" it creates "C:\a", then "C:\a\b", and stops
// once pos passes the last backslash.
LONG CreateFolders(const std::wstring& file)
{
    const size_t last = file.find_last_of(L'\\');
    size_t pos = 3;  // after "X:\"
    if (file[1] != L':') {
        // After "\\server\share\".
        pos = file.find(L'\\', 2);
        // The first backslash ends the server name, the second the share; neither can be created,
        // so a path lacking them is refused.
        pos = pos == std::wstring::npos ? pos : file.find(L'\\', pos + 1);
        if (pos == std::wstring::npos)
            return MDB_E_PATH;
        pos++;
    }
    while (pos <= last) {
        size_t next = file.find(L'\\', pos);
        const std::wstring folder = file.substr(0, next);
        // An empty segment from a doubled backslash is skipped. ERROR_ALREADY_EXISTS is also
        // reported for a plain file of that name, hence IsFolder.
        if (next > pos && !CreateDirectoryW(folder.c_str(), nullptr) &&
            !(GetLastError() == ERROR_ALREADY_EXISTS && IsFolder(folder)))
            return MDB_E_PATH;
        pos = next + 1;
    }
    return MDB_OK;
}

// CREATE_NEW refuses an existing name, so another writer's file is not opened. For "m.db" the
// names tried are "m.db.tmp", then the likes of "m.db.tmp.1234-1". The caller owns the handle.
LONG CreateTemp(const std::wstring& file, HANDLE* ph, std::wstring* name)
{
    static volatile LONG s_counter = 0;
    for (int attempt = 0; attempt < 8; attempt++) {
        std::wstring n = file + L".tmp";
        if (attempt > 0)
            n += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(InterlockedIncrement(&s_counter));
        HANDLE h = CreateFileW(n.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *ph = h;
            *name = n;
            return MDB_OK;
        }
        const DWORD err = GetLastError();
        // A file whose deletion is still pending answers with access denied, so that too moves on
        // to the next name.
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED)
            return MDB_E_IO;
    }
    return MDB_E_IO;
}

LONG WriteTemp(const std::wstring& file, const void* data, size_t size, std::wstring* name)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    LONG r = CreateTemp(file, &h, name);
    if (r != MDB_OK)
        return r;
    r = WriteFully(h, 0, data, size);
    // Flushed before closing, so the data is on disk before the caller puts the file to use.
    if (r == MDB_OK && !FlushFileBuffers(h))
        r = MDB_E_IO;
    // Closed after a failure too, ahead of the delete below.
    if (!CloseHandle(h))
        r = MDB_E_IO;
    if (r != MDB_OK)
        DeleteFileW(name->c_str());
    return r;
}

// The pattern also covers the names with process id and counter. Deletion is best effort; a file
// that cannot be deleted stays.
void RemoveLeftovers(const std::wstring& file)
{
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((file + L".tmp*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    // The search yields bare names, so the folder has to be put in front.
    const std::wstring folder = FolderOf(file);
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileW((folder + fd.cFileName).c_str());
    } while (FindNextFileW(hFind, &fd));
    FindClose(hFind);
}

uint64_t NewFileId()
{
    static volatile LONG s_counter = 0;
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t x =
        static_cast<uint64_t>(t.QuadPart) ^ (static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    // The counter separates calls of one process within one clock tick, the process id those of
    // different processes.
    x ^= static_cast<uint64_t>(GetCurrentProcessId()) << 40 ^ static_cast<uint64_t>(InterlockedIncrement(&s_counter));
    // splitmix64's finaliser, so that near inputs give far ids.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // 0 is kept out because CheckLogHeader refuses it as an id.
    return x ? x : 1;
}

}  // namespace mediadb
