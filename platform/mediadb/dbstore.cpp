// The process-wide table of open databases, the file lock, and the file's reading, appending
// and whole replacement. Lock order: object lock, table lock, state lock, file lock.
#include "dbstore.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

namespace mediadb {

namespace {

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const DWORD kChunk = 1u << 20;
// Compact when more than half of a file of at least this size is superseded values.
const uint64_t kCompactMinBytes = 64u << 10;

CCritSec g_tableLock;
std::vector<CDbState*> g_states;  // under g_tableLock
// The state of the database closed last, kept for the next Open of it: a host opens and closes
// the database for every track, and this saves reading the whole file each time.
std::unique_ptr<CDbState> g_idle;  // under g_tableLock

OVERLAPPED At(uint64_t offset)
{
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

// MDB_OK, MDB_E_IO, or MDB_E_DAMAGED when the file ends first (it shrank under us).
LONG ReadAt(HANDLE h, uint64_t offset, void* buf, size_t size)
{
    for (size_t done = 0; done < size;) {
        OVERLAPPED ov = At(offset + done);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, kChunk));
        if (!ReadFile(h, static_cast<uint8_t*>(buf) + done, want, &got, &ov))
            return GetLastError() == ERROR_HANDLE_EOF ? MDB_E_DAMAGED : MDB_E_IO;
        if (got == 0)
            return MDB_E_DAMAGED;
        done += got;
    }
    return MDB_OK;
}

bool WriteAt(HANDLE h, uint64_t offset, const Bytes& data)
{
    for (size_t done = 0; done < data.size();) {
        OVERLAPPED ov = At(offset + done);
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, kChunk));
        if (!WriteFile(h, data.data() + done, want, &put, &ov) || put == 0)
            return false;
        done += put;
    }
    return true;
}

bool Truncate(HANDLE h, uint64_t size)
{
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

bool IsFolder(const std::wstring& path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsWriteRefused(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT; }

// Creates every missing folder above the file, from the root down.
LONG CreateFolders(const std::wstring& file)
{
    size_t pos = 3;  // after "X:\"
    if (file[1] != L':') {
        pos = file.find(L'\\', 2);  // after "\\server\share\"
        pos = pos == std::wstring::npos ? pos : file.find(L'\\', pos + 1);
        if (pos == std::wstring::npos)
            return MDB_E_PATH;
        pos++;
    }
    for (size_t next; (next = file.find(L'\\', pos)) != std::wstring::npos; pos = next + 1) {
        const std::wstring folder = file.substr(0, next);
        if (next > pos && !CreateDirectoryW(folder.c_str(), nullptr) && !IsFolder(folder))
            return MDB_E_NO_FOLDER;
    }
    return MDB_OK;
}

// A complete, flushed and closed new file beside the database holding data: "<file>.tmp" when
// that name is free, else a name of this process's own, so that no leftover name blocks it.
LONG WriteTemp(const std::wstring& file, const Bytes& data, std::wstring* name)
{
    static volatile LONG s_counter = 0;
    DWORD err = 0;
    for (int attempt = 0; attempt < 8; attempt++) {
        *name = file + L".tmp";
        if (attempt > 0)
            *name += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(InterlockedIncrement(&s_counter));
        HANDLE h = CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            err = GetLastError();
            if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED)
                break;
            continue;
        }
        const bool ok = WriteAt(h, 0, data) && FlushFileBuffers(h);
        if (CloseHandle(h) && ok)
            return MDB_OK;
        DeleteFileW(name->c_str());
        return MDB_E_IO;
    }
    return IsWriteRefused(err) ? MDB_E_READ_ONLY : MDB_E_IO;
}

// Deletes the temporary files of writers that died (only with the writer's lock held, when no
// other writer can be using one); folders are left alone.
void RemoveLeftovers(const std::wstring& file)
{
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((file + L".tmp*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    const std::wstring folder = file.substr(0, file.find_last_of(L'\\') + 1);
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileW((folder + fd.cFileName).c_str());
    } while (FindNextFileW(hFind, &fd));
    FindClose(hFind);
}

// Different for every file written whole, in any process; never 0.
uint64_t NewFileId()
{
    static volatile LONG s_counter = 0;
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t x =
        static_cast<uint64_t>(t.QuadPart) ^ (static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    x ^= static_cast<uint64_t>(GetCurrentProcessId()) << 40 ^ static_cast<uint64_t>(InterlockedIncrement(&s_counter));
    // splitmix64's finaliser, so that near inputs give far ids.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x ? x : 1;
}

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Only plain absolute paths ("X:\..." or "\\server\share\..."), never device or stream names.
LONG NormalisePath(LPCWSTR path, std::wstring* out)
{
    const size_t len = wcsnlen(path, MDB_MAX_PATH_CHARS + 1);
    if (len == 0 || len > MDB_MAX_PATH_CHARS)
        return MDB_E_PATH;
    const bool drive = len >= 3 && std::iswalpha(path[0]) && path[1] == L':' && IsSep(path[2]);
    const bool unc = len >= 3 && IsSep(path[0]) && IsSep(path[1]);
    if (!drive && !unc)
        return MDB_E_PATH;
    for (size_t i = 0; i < len; i++)
        if (path[i] < 32 || wcschr(L"*?\"<>|", path[i]) || (path[i] == L':' && i != 1))
            return MDB_E_PATH;
    WCHAR buf[MDB_MAX_PATH_CHARS + 1];
    const DWORD n = GetFullPathNameW(path, MDB_MAX_PATH_CHARS + 1, buf, nullptr);
    if (n == 0 || n > MDB_MAX_PATH_CHARS || IsSep(buf[n - 1]))
        return MDB_E_PATH;
    out->assign(buf, n);
    return MDB_OK;
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return towupper(x) == towupper(y); });
}

}  // namespace

CDbState::CDbState(const std::wstring& path) : m_path(path), m_journalPath(path + L".compacting") {}

CDbState::~CDbState() { UnlockFile(); }

LONG CDbState::Init()
{
    if (IsFolder(m_path))
        return MDB_E_PATH;
    LONG created = MDB_OK;
    if (GetFileAttributesW(m_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
            return MDB_E_IO;
        LONG r = CreateFolders(m_path);
        if (r == MDB_OK)
            r = Create();
        if (r != MDB_OK && r != MDB_S_CREATED)
            return r;
        created = r;
    }
    // A database that cannot be written is still read.
    LONG r = LockFile(true);
    const bool writer = r == MDB_OK;
    if (r == MDB_E_READ_ONLY)
        r = LockFile(false);
    if (r != MDB_OK)
        return r;
    if (writer)
        RemoveLeftovers(m_path);
    UnlockFile();
    return created;
}

// A new database is complete (its header) before it takes its name, which it never takes from
// another file: of two processes creating it at once, one creates it and the other opens it.
LONG CDbState::Create()
{
    Bytes image;
    PutLogHeader(&image, NewFileId());
    std::wstring temp;
    const LONG r = WriteTemp(m_path, image, &temp);
    if (r != MDB_OK)
        return r;
    if (MoveFileExW(temp.c_str(), m_path.c_str(), MOVEFILE_WRITE_THROUGH))
        return MDB_S_CREATED;
    DeleteFileW(temp.c_str());
    return GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES ? MDB_OK : MDB_E_IO;
}

LONG CDbState::OpenFile(bool write)
{
    m_hFile = CreateFileW(m_path.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, kShareAll, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    m_bWritable = write && m_hFile != INVALID_HANDLE_VALUE;
    if (m_hFile != INVALID_HANDLE_VALUE)
        return MDB_OK;
    m_hFile = nullptr;
    if (write && IsWriteRefused(GetLastError()))
        return MDB_E_READ_ONLY;
    return IsFolder(m_path) ? MDB_E_PATH : MDB_E_IO;
}

// The lock is on a byte of the database file itself, beyond the largest file, so that no file
// beside it (deleted, replaced) can take its place. Wine mirrors a byte-range lock as a POSIX
// lock, which other sessions see; an exclusive one needs the file open for writing.
LONG CDbState::TakeLock(bool exclusive)
{
    const DWORD start = GetTickCount();
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    for (DWORD pause = 0;; pause = std::min<DWORD>(pause + 1, 2)) {
        OVERLAPPED ov = At(MDB_LOCK_BYTE);
        if (LockFileEx(m_hFile, flags, 0, 1, 0, &ov))
            break;
        if (GetLastError() != ERROR_LOCK_VIOLATION)
            return MDB_E_IO;
        if (GetTickCount() - start >= MDB_LOCK_WAIT_MS)
            return MDB_E_LOCKED;
        Sleep(pause);
    }
    m_bLocked = true;
    return MDB_OK;
}

LONG CDbState::LockFile(bool write)
{
    LONG r = OpenFile(write);
    if (r == MDB_OK)
        r = TakeLock(write);
    // A compaction's journal: the writer that made it died before it was copied in whole.
    if (r == MDB_OK && GetFileAttributesW(m_journalPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (!write) {
            UnlockFile();
            r = OpenFile(true);
            if (r == MDB_OK)
                r = TakeLock(true);
            else if (r == MDB_E_READ_ONLY && (r = OpenFile(false)) == MDB_OK)
                r = TakeLock(false);  // no one can finish it: read the file as it stands
        }
        if (r == MDB_OK && m_bWritable)
            r = Recover();
    }
    if (r != MDB_OK) {
        UnlockFile();
        return r;
    }
    try {
        r = Refresh();
    } catch (const std::bad_alloc&) {
        r = MDB_E_OUTOFMEMORY;
    }
    if (r != MDB_OK) {
        m_fileId = 0;  // perhaps half applied: load afresh next time
        UnlockFile();
    }
    return r;
}

void CDbState::UnlockFile()
{
    if (m_bLocked) {
        OVERLAPPED ov = At(MDB_LOCK_BYTE);
        UnlockFileEx(m_hFile, 0, 1, 0, &ov);
    }
    m_bLocked = false;
    if (m_hFile)
        CloseHandle(m_hFile);
    m_hFile = nullptr;
}

// With the writer's lock: a journal that holds a whole image for this file (its old file id,
// or its new one once copying began, or a header the copy left torn) is copied in again;
// a journal cut short (its writer died before the copy began) or of another file is deleted.
LONG CDbState::Recover()
{
    HANDLE h = CreateFileW(m_journalPath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? MDB_OK : MDB_E_IO;
    LARGE_INTEGER size = {};
    Bytes journal;
    LONG r = GetFileSizeEx(h, &size) && size.QuadPart <= static_cast<LONGLONG>(kMaxFileBytes + kJournalTrailer)
                 ? MDB_OK
                 : MDB_E_IO;
    if (r == MDB_OK) {
        journal.resize(static_cast<size_t>(size.QuadPart));
        r = ReadAt(h, 0, journal.data(), journal.size());
    }
    CloseHandle(h);
    if (r != MDB_OK)
        return r;
    uint64_t oldId = 0, newId = 0;
    const size_t imageSize = CheckJournal(journal.data(), journal.size(), &oldId, &newId);
    uint8_t header[kLogHeaderSize] = {};
    uint64_t fileId = 0;
    const bool headerRead = ReadAt(m_hFile, 0, header, sizeof header) == MDB_OK;
    const LONG headerCheck = headerRead ? CheckLogHeader(header, sizeof header, &fileId) : MDB_E_DAMAGED;
    if (imageSize && (headerCheck != MDB_OK || fileId == oldId || fileId == newId)) {
        journal.resize(imageSize);
        if (!WriteAt(m_hFile, 0, journal) || !Truncate(m_hFile, imageSize) || !FlushFileBuffers(m_hFile))
            return MDB_E_IO;
    }
    return DeleteFileW(m_journalPath.c_str()) ? MDB_OK : MDB_E_IO;
}

// Whether the last record the index took is still where it was, as it was: a file written
// whole elsewhere with the same id (a copy put back) is then read whole.
bool CDbState::IsLastRecordUnchanged()
{
    const uint32_t n = m_index.LastRecordSize();
    if (n == 0)
        return true;
    Bytes record(n);
    return ReadAt(m_hFile, m_index.LastRecord(), record.data(), n) == MDB_OK && IsStillSound(record.data(), n) &&
           Load32(record.data() + n - kRecordCrcSize) == m_index.LastRecordCrc();
}

// Reads what was appended since the index was made, or the whole file when it is another file
// (a new file id: compacted, or made anew), shorter than the index knows, or its last record
// differs from the one the index took.
LONG CDbState::Refresh()
{
    LARGE_INTEGER length = {};
    if (!GetFileSizeEx(m_hFile, &length))
        return MDB_E_IO;
    const uint64_t size = static_cast<uint64_t>(length.QuadPart);
    uint8_t header[kLogHeaderSize] = {};
    LONG r = ReadAt(m_hFile, 0, header, static_cast<size_t>(std::min<uint64_t>(size, sizeof header)));
    uint64_t fileId = 0;
    if (r == MDB_OK)
        r = CheckLogHeader(header, static_cast<size_t>(std::min<uint64_t>(size, sizeof header)), &fileId);
    if (r == MDB_OK && size > kMaxFileBytes)
        r = MDB_E_DAMAGED;
    if (r != MDB_OK)
        return r;
    const bool whole = fileId != m_fileId || size < m_end || !IsLastRecordUnchanged();
    if (!whole && size == m_fileSize)
        return MDB_OK;  // nothing appended since
    const uint64_t from = whole ? kLogHeaderSize : m_end;
    Bytes data(static_cast<size_t>(size - from));
    CLogIndex fresh;
    CLogIndex& index = whole ? fresh : m_index;
    uint64_t end = 0;
    r = ReadAt(m_hFile, from, data.data(), data.size());
    if (r == MDB_OK)
        r = index.Scan(data.data(), data.size(), from, &end);
    if (r != MDB_OK)
        return r;  // the caller forgets the index, which may hold part of what was read
    if (whole)
        m_index = std::move(fresh);
    m_fileId = fileId;
    m_end = end;
    m_fileSize = size;
    return MDB_OK;
}

LONG CDbState::Append(const Bytes& record)
{
    if (m_end + record.size() > kMaxFileBytes) {
        const LONG r = Compact();
        if (m_fileId == 0)
            return r == MDB_OK ? MDB_E_FAIL : r;  // left half copied in, for the next writer to finish
        if (m_end + record.size() > kMaxFileBytes)
            return MDB_E_FULL;
    }
    // A torn tail that a writer which died left after the last whole record goes first.
    if (m_fileSize != m_end && !Truncate(m_hFile, m_end))
        return MDB_E_IO;
    m_fileSize = m_end;
    if (!WriteAt(m_hFile, m_end, record) || !FlushFileBuffers(m_hFile)) {
        const DWORD err = GetLastError();
        // Not reported as written, so not left behind either (a reader would take it).
        if (!Truncate(m_hFile, m_end))
            m_fileSize = m_end + record.size();
        return IsWriteRefused(err) ? MDB_E_READ_ONLY : MDB_E_IO;
    }
    uint64_t end = 0;
    try {
        if (m_index.Scan(record.data(), record.size(), m_end, &end) != MDB_OK || end != m_end + record.size())
            m_fileId = 0;  // cannot happen for a record built here; load afresh should it
    } catch (const std::bad_alloc&) {
        m_fileId = 0;  // the record is stored; the next operation reads it from the file
    }
    m_end = m_fileSize = m_end + record.size();
    if (m_end >= kCompactMinBytes && m_index.LiveBytes() * 2 < m_end)
        Compact();  // the record is stored whether or not this succeeds
    return MDB_OK;
}

LONG CDbState::ReadValue(const ValueRef& ref, Bytes* out)
{
    Bytes record(ref.recordSize);
    const LONG r = ReadAt(m_hFile, ref.record, record.data(), record.size());
    if (r != MDB_OK)
        return r;
    if (!IsStillSound(record.data(), ref.recordSize))
        return MDB_E_DAMAGED;
    const size_t at = ref.pos - ref.record;
    out->assign(record.begin() + at, record.begin() + at + ref.size);
    return MDB_OK;
}

LONG CDbState::ReadWhole(Bytes* out)
{
    out->resize(static_cast<size_t>(m_end));
    return ReadAt(m_hFile, 0, out->data(), out->size());
}

// Every track's current values in one record each, in key order, written over the file in
// place: the file keeps its identity, and with it the lock that every process takes on it.
// The image goes to the journal first, complete and flushed, so that a writer that dies while
// copying it in leaves it for the next one to copy (Recover). Each record the image comes from
// is checked again: a damaged file is never rewritten.
LONG CDbState::Compact()
{
    try {
        Bytes old(static_cast<size_t>(m_end));
        LONG r = ReadAt(m_hFile, 0, old.data(), old.size());
        if (r != MDB_OK)
            return r;
        Bytes image;
        image.reserve(static_cast<size_t>(m_index.LiveBytes() + kJournalTrailer));
        const uint64_t id = NewFileId();
        PutLogHeader(&image, id);
        for (uint32_t a = 0; a < m_index.AttrCount(); a++)
            PutAttributeRecord(&image, m_index.Attr(a));
        std::vector<ValueIn> values;
        for (size_t i = 0; i < m_index.TrackCount(); i++) {
            const std::wstring& key = m_index.SortedKey(i);
            values.clear();
            for (const ValueRef& v : *m_index.FindTrack(key)) {
                if (!IsStillSound(old.data() + v.record, v.recordSize))
                    return MDB_E_DAMAGED;
                values.push_back(ValueIn{v.attr, old.data() + v.pos, v.size});
            }
            PutValuesRecord(&image, key, values);
        }
        old = Bytes();
        CLogIndex fresh;
        uint64_t end = 0;
        const size_t imageSize = image.size();
        if (fresh.Scan(image.data() + kLogHeaderSize, imageSize - kLogHeaderSize, kLogHeaderSize, &end) != MDB_OK ||
            end != imageSize)
            return MDB_E_FAIL;
        PutJournalTrailer(&image, m_fileId, id);
        HANDLE h = CreateFileW(m_journalPath.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return MDB_E_IO;
        const bool journaled = WriteAt(h, 0, image) && FlushFileBuffers(h);
        CloseHandle(h);
        if (!journaled) {
            DeleteFileW(m_journalPath.c_str());
            return MDB_E_IO;
        }
        image.resize(imageSize);
        m_fileId = 0;  // until the copy is whole
        if (!WriteAt(m_hFile, 0, image) || !Truncate(m_hFile, imageSize) || !FlushFileBuffers(m_hFile))
            return MDB_E_IO;  // the journal stays: the next writer copies it in
        m_index = std::move(fresh);
        // A journal that stays would be copied in again over whatever is appended next.
        if (!DeleteFileW(m_journalPath.c_str()) && GetFileAttributesW(m_journalPath.c_str()) != INVALID_FILE_ATTRIBUTES)
            return MDB_E_IO;
        m_fileId = id;
        m_end = m_fileSize = imageSize;
        return MDB_OK;
    } catch (const std::bad_alloc&) {
        return MDB_E_OUTOFMEMORY;
    }
}

LONG AttachDatabase(LPCWSTR path, CDbState** ppState)
{
    *ppState = nullptr;
    std::wstring full;
    LONG r = NormalisePath(path, &full);
    if (r != MDB_OK)
        return r;

    CAutoLock table(&g_tableLock);
    for (CDbState* s : g_states) {
        if (SamePath(s->m_path, full)) {
            s->m_cRef++;
            *ppState = s;
            return MDB_S_JOINED;
        }
    }
    std::unique_ptr<CDbState> s;
    if (g_idle && SamePath(g_idle->m_path, full)) {
        s = std::move(g_idle);
    } else {
        s.reset(new CDbState(full));
    }
    g_states.reserve(g_states.size() + 1);
    r = s->Init();
    if (r != MDB_OK && r != MDB_S_CREATED)
        return r;
    s->m_cRef = 1;
    *ppState = s.get();
    g_states.push_back(s.release());
    return r;
}

void DetachDatabase(CDbState* pState)
{
    CAutoLock table(&g_tableLock);
    if (--pState->m_cRef > 0)
        return;
    g_states.erase(std::find(g_states.begin(), g_states.end(), pState));
    g_idle.reset(pState);
}

bool IsSameDatabase(const CDbState* pState, LPCWSTR path)
{
    std::wstring full;
    return NormalisePath(path, &full) == MDB_OK && SamePath(pState->Path(), full);
}

}  // namespace mediadb
