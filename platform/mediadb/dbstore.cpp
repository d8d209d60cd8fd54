// The process-wide table of open databases, the file lock, and the file's reading, appending
// and whole replacement. Lock order: object lock, table lock, state lock, file lock.
#include "dbstore.h"

#include "dbio.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace mediadb {

namespace {

CCritSec g_tableLock;
std::vector<CDbState*> g_states;  // under g_tableLock
// The state of the database closed last, kept for the next Open of it: a host opens and closes
// the database for every track, and this saves reading the whole file each time.
std::unique_ptr<CDbState> g_idle;  // under g_tableLock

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
    for (size_t i = 0; i < len; i++) {
        const wchar_t c = path[i];
        if (c < 32 || wcschr(L"*?\"<>|", c) || (c == L':' && i != 1))
            return MDB_E_PATH;
    }
    WCHAR buf[MDB_MAX_PATH_CHARS + 1];
    const DWORD n = GetFullPathNameW(path, MDB_MAX_PATH_CHARS + 1, buf, nullptr);
    if (n == 0 || n > MDB_MAX_PATH_CHARS || IsSep(buf[n - 1]))
        return MDB_E_PATH;
    out->assign(buf, n);
    return MDB_OK;
}

std::wstring Folded(const std::wstring& s)
{
    std::wstring f(s);
    for (wchar_t& c : f)
        c = static_cast<wchar_t>(std::towupper(c));
    return f;
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return a.size() == b.size() && Folded(a) == Folded(b); }

const size_t kReadChunk = 2u << 20;
const size_t kCarryRoom = 64u << 10;  // ahead of each part read, for the record the one before began
const size_t kParallelCrcBytes = 1u << 20;

// One second thread for a whole read, given one job after the other: creating a thread costs
// more under Wine than checking the CRCs of a part.
class CHelper {
public:
    CHelper() : m_thread([this] { Run(); }) {}
    ~CHelper()
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_bQuit = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void Start(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_job = std::move(job);
            m_bDone = false;
        }
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [this] { return m_bDone; });
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> l(m_mutex);
        for (;;) {
            m_cv.wait(l, [this] { return m_bQuit || m_job; });
            if (!m_job)
                return;
            std::function<void()> job = std::move(m_job);
            m_job = nullptr;
            l.unlock();
            job();
            l.lock();
            m_bDone = true;
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<void()> m_job;
    bool m_bDone = true;
    bool m_bQuit = false;
    std::thread m_thread;  // last: starts once the rest is made
};

// The log form of a first-form file's content, as the first write will store it.
void ImageOf(const Content& c, Bytes* image)
{
    PutLogHeader(image, NewFileId());
    std::map<std::wstring, uint32_t> indexOf;
    for (const auto& a : c.attributes) {
        indexOf.emplace(a.first, static_cast<uint32_t>(indexOf.size()));
        PutAttributeRecord(image, a.first, a.second);
    }
    std::vector<ValueIn> values;
    for (const auto& t : c.tracks) {
        values.clear();
        for (const auto& v : t.second)  // in id order, which is index order
            values.push_back(ValueIn{indexOf.at(v.first), v.second.data(), v.second.size()});
        if (!values.empty())
            PutValuesRecord(image, t.first.data(), t.first.size(), values);
    }
}

}  // namespace

CDbState::CDbState(const std::wstring& path) : m_path(path), m_lockPath(path + L".lock") {}

CDbState::~CDbState()
{
    if (m_hFile)
        UnlockFile();
    if (m_hLock != INVALID_HANDLE_VALUE)
        CloseHandle(m_hLock);
}

LONG CDbState::Init()
{
    if (IsFolder(m_path))
        return MDB_E_PATH;
    if (GetFileAttributesW(m_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
            return MDB_E_IO;
        // The lock file goes beside the database, so its folders come first.
        const LONG r = CreateFolders(m_path);
        if (r != MDB_OK)
            return r;
    }
    // A database we may not write is still read.
    LONG r = TakeLock(true);
    if (r == MDB_E_IO)
        r = TakeLock(false);
    if (r != MDB_OK)
        return r;
    if (GetFileAttributesW(m_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        r = m_bWriter ? Create() : MDB_E_IO;
        ReleaseLock();
        return r;
    }
    m_hFile = OpenShared(m_path, m_bWriter);
    if (m_hFile == INVALID_HANDLE_VALUE && m_bWriter) {
        m_bWriter = false;
        m_hFile = OpenShared(m_path, false);
    }
    if (m_hFile == INVALID_HANDLE_VALUE) {
        m_hFile = nullptr;
        ReleaseLock();
        return IsFolder(m_path) ? MDB_E_PATH : MDB_E_IO;
    }
    try {
        r = Refresh();
    } catch (const std::bad_alloc&) {
        r = MDB_E_OUTOFMEMORY;
    }
    if (r == MDB_OK && m_bWriter)
        RemoveLeftovers(m_path);
    UnlockFile();
    return r;
}

// With the writer's lock: a new database is complete (its header) before it takes its name.
LONG CDbState::Create()
{
    Bytes image;
    const uint64_t id = NewFileId();
    PutLogHeader(&image, id);
    RemoveLeftovers(m_path);
    std::wstring temp;
    const LONG r = WriteTemp(m_path, image.data(), image.size(), &temp);
    if (r != MDB_OK)
        return r;
    if (!MoveFileExW(temp.c_str(), m_path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        return MDB_E_IO;
    }
    m_index = CLogIndex();
    m_fileId = id;
    m_end = m_fileSize = image.size();
    return MDB_S_CREATED;
}

// The lock file is never renamed or deleted, and kept open (not deletable) for the state's
// life; the lock on its byte dies with the process that holds it. Wine mirrors a byte-range
// lock as a POSIX lock, which is what other sessions see; an exclusive one needs write access.
LONG CDbState::TakeLock(bool exclusive)
{
    if (m_hLock == INVALID_HANDLE_VALUE) {
        m_bLockWritable = true;
        m_hLock = CreateFileW(m_lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_hLock == INVALID_HANDLE_VALUE) {
            m_bLockWritable = false;
            m_hLock = CreateFileW(m_lockPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        if (m_hLock == INVALID_HANDLE_VALUE) {
            // Where no lock file can be made, no writer can be at work: a reader reads alone.
            const bool none = GetFileAttributesW(m_lockPath.c_str()) == INVALID_FILE_ATTRIBUTES;
            m_bWriter = false;
            m_bLocked = false;
            return !exclusive && none ? MDB_OK : MDB_E_IO;
        }
    }
    if (exclusive && !m_bLockWritable)
        return MDB_E_IO;
    const DWORD start = GetTickCount();
    for (DWORD pause = 0; !TryLockByte(m_hLock, exclusive); pause = std::min<DWORD>(pause + 1, 10)) {
        if (GetLastError() != ERROR_LOCK_VIOLATION)
            return MDB_E_IO;
        if (GetTickCount() - start >= MDB_LOCK_WAIT_MS)
            return MDB_E_LOCKED;
        Sleep(pause);
    }
    m_bWriter = exclusive;
    m_bLocked = true;
    return MDB_OK;
}

void CDbState::ReleaseLock()
{
    if (m_bLocked)
        UnlockByte(m_hLock);
    m_bLocked = false;
}

LONG CDbState::LockFile(bool write)
{
    LONG r = TakeLock(write);
    if (r != MDB_OK)
        return r;
    m_hFile = OpenShared(m_path, write);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        m_hFile = nullptr;
        ReleaseLock();
        return MDB_E_IO;
    }
    try {
        r = Refresh();
    } catch (const std::bad_alloc&) {
        m_fileId = 0;  // half applied: load afresh next time
        r = MDB_E_OUTOFMEMORY;
    }
    if (r != MDB_OK)
        UnlockFile();
    return r;
}

void CDbState::UnlockFile()
{
    if (m_hFile)
        CloseHandle(m_hFile);
    m_hFile = nullptr;
    ReleaseLock();
}

// GetFileTime and GetFileSizeEx, not GetFileInformationByHandle: under Wine that one asks for
// the volume too and costs more than a whole append.
Stamp CDbState::CurrentStamp() const
{
    FILETIME written;
    LARGE_INTEGER size;
    Stamp s;
    if (GetFileTime(m_hFile, nullptr, nullptr, &written) && GetFileSizeEx(m_hFile, &size)) {
        s.written = static_cast<uint64_t>(written.dwHighDateTime) << 32 | written.dwLowDateTime;
        s.size = static_cast<uint64_t>(size.QuadPart);
        s.fileId = m_fileId;
    }
    return s;
}

void CDbState::RecordStamp()
{
    m_stamp = CurrentStamp();
    m_bStampValid = m_stamp != Stamp();
}

LONG CDbState::ReadAt(uint64_t offset, uint8_t* buf, size_t size)
{
    if (m_image.empty())
        return ReadFully(m_hFile, offset, buf, size);
    if (offset > m_image.size() || size > m_image.size() - offset)
        return MDB_E_DAMAGED;
    std::copy(m_image.begin() + static_cast<size_t>(offset), m_image.begin() + static_cast<size_t>(offset + size), buf);
    return MDB_OK;
}

LONG CDbState::Refresh()
{
    LARGE_INTEGER li;
    if (!GetFileSizeEx(m_hFile, &li))
        return MDB_E_IO;
    const uint64_t size = static_cast<uint64_t>(li.QuadPart);
    if (size < kLogHeaderSize || size > kMaxFileBytes)
        return MDB_E_DAMAGED;
    uint8_t header[kLogHeaderSize];
    LONG r = ReadFully(m_hFile, 0, header, sizeof header);
    if (r != MDB_OK)
        return r;
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return MDB_E_DAMAGED;
    if (VersionOf(header) == kFormatVersion)
        return LoadFirstForm(size);
    if (VersionOf(header) != kLogVersion)
        return MDB_E_VERSION;
    uint64_t fileId = 0;
    r = CheckLogHeader(header, &fileId);
    if (r != MDB_OK)
        return r;
    // Whether the file is still exactly what this index was made from (by a whole load or our
    // own appends); an index kept from an earlier Open is trusted only then.
    if (!m_bStampValid || CurrentStamp() != m_stamp)
        m_bStampValid = false;
    if (m_bCheckStamp && !m_bStampValid)
        m_fileId = 0;
    m_bCheckStamp = false;
    if (fileId != m_fileId || !m_image.empty() || size < m_end)
        return LoadWhole(size);
    if (size > m_end) {
        uint64_t end = m_end;
        r = ReadRecords(m_end, size, &m_index, &end);
        if (r != MDB_OK) {
            m_fileId = 0;  // the index may hold part of what was read
            return r;
        }
        m_end = end;
    }
    m_fileSize = size;
    return MDB_OK;
}

LONG CDbState::LoadWhole(uint64_t size)
{
    CLogIndex fresh;
    fresh.Reserve(size);
    uint64_t end = 0;
    m_image.clear();  // ReadRecords reads the file
    const LONG r = ReadRecords(kLogHeaderSize, size, &fresh, &end);
    if (r != MDB_OK) {
        m_fileId = 0;
        return r;
    }
    uint8_t header[kLogHeaderSize];
    ReadFully(m_hFile, 0, header, sizeof header);
    CheckLogHeader(header, &m_fileId);
    m_index = std::move(fresh);
    m_end = end;
    m_fileSize = size;
    RecordStamp();
    return MDB_OK;
}

// A whole first-form file, checked as before and served from its log form in memory.
LONG CDbState::LoadFirstForm(uint64_t size)
{
    if (size < kHeaderSize + 4)
        return MDB_E_DAMAGED;
    uint8_t header[kHeaderSize], trailer[4];
    LONG r = ReadFully(m_hFile, 0, header, sizeof header);
    if (r == MDB_OK)
        r = ReadFully(m_hFile, size - 4, trailer, sizeof trailer);
    if (r != MDB_OK)
        return r;
    const Fingerprint fp = FingerprintOf(header, size, trailer);
    if (!m_image.empty() && fp == m_firstForm && !m_bCheckStamp)
        return MDB_OK;
    m_bCheckStamp = false;
    Bytes file(static_cast<size_t>(size));
    r = ReadFully(m_hFile, 0, file.data(), file.size());
    Content c;
    if (r == MDB_OK)
        r = ParseFile(file.data(), file.size(), &c);
    if (r != MDB_OK)
        return r;
    file.clear();
    Bytes image;
    ImageOf(c, &image);
    CLogIndex fresh;
    size_t used = 0, need = 0;
    if (fresh.ScanRecords(image.data() + kLogHeaderSize, image.size() - kLogHeaderSize, kLogHeaderSize, &used, &need) !=
        kScanEnd)
        return MDB_E_FAIL;
    m_index = std::move(fresh);
    CheckLogHeader(image.data(), &m_fileId);
    m_end = m_fileSize = image.size();
    m_image = std::move(image);
    m_firstForm = fp;
    return MDB_OK;
}

// Applies the whole records in [from, size) to index; a torn tail (a record cut short, or
// zeros to the end) ends the log and is left out of *end. A large file is read as a pipeline:
// while this thread applies the records of one part, a second thread checks their CRCs and
// reads the next part. The index takes records before their CRCs are known, so a failed CRC
// anywhere among them fails the whole read, and the caller discards the index.
LONG CDbState::ReadRecords(uint64_t from, uint64_t size, CLogIndex* index, uint64_t* end)
{
    // A part: the file's bytes from pos at buf.data() + at, len of them. Room is kept in front
    // for what the part before it left of a record it holds only the start of.
    struct Part {
        Bytes buf;
        size_t at = 0, len = 0;
        LONG r = MDB_OK;
    };
    auto fill = [&](Part* part, uint64_t offset) {
        part->len = static_cast<size_t>(std::min<uint64_t>(size - offset, kReadChunk));
        part->at = kCarryRoom;
        part->buf.resize(kCarryRoom + part->len);
        part->r = ReadAt(offset, part->buf.data() + kCarryRoom, part->len);
    };
    Part cur, next;
    std::unique_ptr<CHelper> helper;
    fill(&cur, from);
    uint64_t pos = from, readTo = from + cur.len;
    for (;;) {
        if (cur.r != MDB_OK)
            return cur.r;
        const uint8_t* data = cur.buf.data() + cur.at;
        const size_t n = cur.len;
        const bool more = readTo < size;
        size_t used = 0, need = 0;
        ScanStop stop;
        if (!more && n < kParallelCrcBytes) {
            stop = index->ScanRecords(data, n, pos, &used, &need);
        } else {
            if (!helper)
                helper.reset(new CHelper);
            size_t bad = SIZE_MAX;
            helper->Start([&] {
                bad = FirstBadCrc(data, n);
                if (more)
                    fill(&next, readTo);
            });
            stop = index->ScanRecords(data, n, pos, &used, &need, false);
            helper->Wait();
            // None of the records the index took may be where a CRC failed.
            if (bad < used)
                return MDB_E_DAMAGED;
        }
        pos += used;
        if (stop == kScanDamaged)
            return MDB_E_DAMAGED;
        if (stop == kScanZeroHead) {
            for (uint64_t at = pos; at < size;) {
                Bytes zeros(static_cast<size_t>(std::min<uint64_t>(size - at, kReadChunk)));
                const LONG r = ReadAt(at, zeros.data(), zeros.size());
                if (r != MDB_OK)
                    return r;
                if (std::any_of(zeros.begin(), zeros.end(), [](uint8_t b) { return b != 0; }))
                    return MDB_E_DAMAGED;
                at += zeros.size();
            }
            break;
        }
        if (!more)
            break;  // every record applied, or a torn tail
        // The start of a record this part holds only in part goes in front of the next part.
        readTo += next.len;
        const size_t rest = n - used;
        if (rest > next.at) {
            Bytes joined(rest + next.len);
            std::copy(data + used, data + n, joined.begin());
            std::copy(next.buf.begin() + next.at, next.buf.begin() + next.at + next.len, joined.begin() + rest);
            next.buf.swap(joined);
            next.at = 0;
        } else {
            next.at -= rest;
            std::copy(data + used, data + n, next.buf.begin() + next.at);
        }
        next.len += rest;
        std::swap(cur, next);
    }
    *end = pos;
    return MDB_OK;
}

LONG CDbState::ReadValue(const ValueRef& ref, Bytes* out)
{
    Bytes record(ref.recordSize);
    LONG r = ReadAt(ref.record, record.data(), record.size());
    if (r != MDB_OK)
        return r;
    // Read again, so checked again: damage since the load is refused, never passed on.
    const uint32_t len = static_cast<uint32_t>(LoadLE(record.data(), 4));
    if (record.size() < kRecordHeadSize + kRecordCrcSize || len != record.size() - kRecordHeadSize - kRecordCrcSize ||
        Crc32(record.data() + kRecordHeadSize, len) != LoadLE(record.data() + kRecordHeadSize + len, 4))
        return MDB_E_DAMAGED;
    const size_t at = ref.pos - ref.record;
    out->assign(record.begin() + at, record.begin() + at + ref.size);
    return MDB_OK;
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
        s->m_bCheckStamp = true;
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
    for (size_t i = 0; i < g_states.size(); i++) {
        if (g_states[i] == pState) {
            g_states.erase(g_states.begin() + i);
            break;
        }
    }
    // Kept without its lock file open, so that nothing of it holds the folder.
    CloseHandle(pState->m_hLock);
    pState->m_hLock = INVALID_HANDLE_VALUE;
    g_idle.reset(pState);
}

bool IsSameDatabase(const CDbState* pState, LPCWSTR path)
{
    std::wstring full;
    return NormalisePath(path, &full) == MDB_OK && SamePath(pState->Path(), full);
}

}  // namespace mediadb
