// The process-wide table of open databases, the cross-process lock and the file's reading and
// atomic writing. Lock order: object lock, table lock, state lock, file lock (named mutex).
#include "dbstore.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

namespace mediadb {

namespace {

CCritSec g_tableLock;
std::vector<CDbState*> g_states;  // under g_tableLock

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

// One mutex per file for all processes; a name clash only serialises two databases needlessly.
std::wstring MutexName(const std::wstring& path)
{
    const std::wstring f = Folded(path);
    const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(f.data()), f.size() * sizeof(wchar_t));
    uint32_t fnv = 2166136261u;
    for (wchar_t c : f)
        fnv = (fnv ^ static_cast<uint16_t>(c)) * 16777619u;
    WCHAR name[64];
    swprintf(name, 64, L"MorvantaMediaDatabase-%08X%08X", crc, fnv);
    return name;
}

LONG ReadAll(HANDLE h, Bytes* out)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size))
        return MDB_E_IO;
    if (size.QuadPart > static_cast<LONGLONG>(kMaxFileBytes))
        return MDB_E_DAMAGED;
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN))
        return MDB_E_IO;
    Bytes b(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < b.size()) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(b.size() - done, 1u << 20));
        if (!ReadFile(h, b.data() + done, want, &got, nullptr))
            return MDB_E_IO;
        if (got == 0)
            return MDB_E_DAMAGED;  // shrank under us: not a file we can trust
        done += got;
    }
    *out = std::move(b);
    return MDB_OK;
}

LONG ReadAt(HANDLE h, LONGLONG offset, void* buf, DWORD size)
{
    LARGE_INTEGER pos;
    pos.QuadPart = offset;
    DWORD got = 0;
    if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) || !ReadFile(h, buf, size, &got, nullptr))
        return MDB_E_IO;
    return got == size ? MDB_OK : MDB_E_DAMAGED;
}

HANDLE OpenForRead(const std::wstring& path)
{
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The new file is complete and flushed before it replaces the old one in a single rename.
LONG WriteAtomic(const std::wstring& temp, const std::wstring& path, const Bytes& data)
{
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return MDB_E_IO;
    bool ok = true;
    for (size_t done = 0; ok && done < data.size();) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
        ok = WriteFile(h, data.data() + done, want, &put, nullptr) && put == want;
        done += put;
    }
    ok = ok && FlushFileBuffers(h);
    ok = CloseHandle(h) && ok;
    ok = ok && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        DeleteFileW(temp.c_str());
        return MDB_E_IO;
    }
    return MDB_OK;
}

bool IsFolder(const std::wstring& path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates every missing folder above the file, from the root down.
LONG CreateFolders(const std::wstring& file)
{
    const size_t last = file.find_last_of(L'\\');
    size_t pos = 3;  // after "X:\"
    if (file[1] != L':') {
        // After "\\server\share\".
        pos = file.find(L'\\', 2);
        pos = pos == std::wstring::npos ? pos : file.find(L'\\', pos + 1);
        if (pos == std::wstring::npos)
            return MDB_E_PATH;
        pos++;
    }
    while (pos <= last) {
        size_t next = file.find(L'\\', pos);
        const std::wstring folder = file.substr(0, next);
        if (next > pos && !CreateDirectoryW(folder.c_str(), nullptr) &&
            !(GetLastError() == ERROR_ALREADY_EXISTS && IsFolder(folder)))
            return MDB_E_PATH;
        pos = next + 1;
    }
    return MDB_OK;
}

// Owns the file lock until released or kept; an exception on the way releases it.
class CMutexHold {
public:
    explicit CMutexHold(HANDLE hMutex) : m_hMutex(hMutex)
    {
        const DWORD w = WaitForSingleObject(hMutex, MDB_LOCK_WAIT_MS);
        // An abandoned mutex still hands us the lock, and the file is whole: writes are atomic.
        m_bHeld = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
        m_result = m_bHeld ? MDB_OK : w == WAIT_TIMEOUT ? MDB_E_LOCKED : MDB_E_FAIL;
    }
    ~CMutexHold()
    {
        if (m_bHeld)
            ReleaseMutex(m_hMutex);
    }
    CMutexHold(const CMutexHold&) = delete;
    CMutexHold& operator=(const CMutexHold&) = delete;
    LONG Result() const { return m_result; }
    // The lock stays taken beyond this scope.
    void Keep() { m_bHeld = false; }

private:
    HANDLE m_hMutex;
    bool m_bHeld;
    LONG m_result;
};

class CFileHandle {
public:
    explicit CFileHandle(HANDLE h) : m_h(h) {}
    ~CFileHandle()
    {
        if (m_h != INVALID_HANDLE_VALUE)
            CloseHandle(m_h);
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    HANDLE Get() const { return m_h; }
    bool Valid() const { return m_h != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_h;
};

bool SamePath(const std::wstring& a, const std::wstring& b) { return a.size() == b.size() && Folded(a) == Folded(b); }

}  // namespace

CDbState::CDbState(const std::wstring& path) : m_path(path), m_tempPath(path + L".tmp") {}

CDbState::~CDbState()
{
    if (m_hMutex)
        CloseHandle(m_hMutex);
}

LONG CDbState::Init()
{
    m_hMutex = CreateMutexW(nullptr, FALSE, MutexName(m_path).c_str());
    if (!m_hMutex)
        return MDB_E_FAIL;
    CMutexHold hold(m_hMutex);
    if (hold.Result() != MDB_OK)
        return hold.Result();

    LONG r;
    // A temporary file left by a crashed writer: it was never renamed, so it holds nothing
    // the database does not already have.
    DeleteFileW(m_tempPath.c_str());
    CFileHandle file(OpenForRead(m_path));
    if (file.Valid()) {
        r = Load(file.Get());
    } else {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            r = CreateFolders(m_path);
            if (r == MDB_OK)
                r = Write();
            if (r == MDB_OK)
                r = MDB_S_CREATED;
        } else {
            r = IsFolder(m_path) ? MDB_E_PATH : MDB_E_IO;
        }
    }
    return r;
}

LONG CDbState::Load(HANDLE hFile)
{
    Bytes file;
    LONG r = ReadAll(hFile, &file);
    if (r != MDB_OK)
        return r;
    Content c;
    r = ParseFile(file.data(), file.size(), &c);
    if (r != MDB_OK)
        return r;
    m_content = std::move(c);
    m_loaded = FingerprintOf(file);
    return MDB_OK;
}

LONG CDbState::LockFile()
{
    CMutexHold hold(m_hMutex);
    if (hold.Result() != MDB_OK)
        return hold.Result();

    LONG r = MDB_E_IO;
    CFileHandle file(OpenForRead(m_path));
    if (file.Valid()) {
        const HANDLE h = file.Get();
        // Only a changed file is read whole.
        uint8_t header[kHeaderSize];
        uint8_t trailer[4];
        LARGE_INTEGER size;
        r = GetFileSizeEx(h, &size) ? MDB_OK : MDB_E_IO;
        if (r == MDB_OK && size.QuadPart < static_cast<LONGLONG>(kHeaderSize + sizeof trailer))
            r = MDB_E_DAMAGED;
        if (r == MDB_OK)
            r = ReadAt(h, 0, header, sizeof header);
        if (r == MDB_OK)
            r = ReadAt(h, size.QuadPart - sizeof trailer, trailer, sizeof trailer);
        if (r == MDB_OK && FingerprintOf(header, static_cast<uint64_t>(size.QuadPart), trailer) != m_loaded)
            r = Load(h);
    }
    if (r == MDB_OK)
        hold.Keep();
    return r;
}

void CDbState::UnlockFile() { ReleaseMutex(m_hMutex); }

LONG CDbState::Write()
{
    // Nothing changes in memory unless the file has changed.
    try {
        Bytes file;
        const uint64_t generation = m_content.generation + 1;
        LONG r = SerialiseFile(m_content, generation, &file);
        if (r == MDB_OK)
            r = WriteAtomic(m_tempPath, m_path, file);
        if (r != MDB_OK)
            return r;
        m_content.generation = generation;
        m_loaded = FingerprintOf(file);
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
    std::unique_ptr<CDbState> s(new CDbState(full));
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
    delete pState;
}

bool IsSameDatabase(const CDbState* pState, LPCWSTR path)
{
    std::wstring full;
    return NormalisePath(path, &full) == MDB_OK && SamePath(pState->Path(), full);
}

}  // namespace mediadb
