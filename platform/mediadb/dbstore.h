// One open database file as the whole process shares it: the index of its log, the in-process
// lock, the file lock that serialises every process (a byte-range lock on the database file
// itself) and the durable append.
#pragma once

#include <string>

#include "combase.h"
#include "dblog.h"

namespace mediadb {

class CDbState {
public:
    explicit CDbState(const std::wstring& path);
    ~CDbState();
    CDbState(const CDbState&) = delete;
    CDbState& operator=(const CDbState&) = delete;

    // Every use of a state holds m_lock; operations that touch the file also hold the file lock.
    CCritSec m_lock;

    const std::wstring& Path() const { return m_path; }
    // With the file lock held: the index is current.
    CLogIndex& Index() { return m_index; }

    // With m_lock held: opens the file, takes its lock (exclusive for a writer, else shared),
    // finishes a compaction that a writer left half done, and brings the index up to date
    // with what another process may have appended.
    LONG LockFile(bool write);
    void UnlockFile();

    // With the writer's file lock held: appends one record durably and applies it to the
    // index. On failure the file and the index stay as they were.
    LONG Append(const Bytes& record);
    // With the file lock held: the bytes of a value the index holds, read and checked again.
    LONG ReadValue(const ValueRef& ref, Bytes* out);
    // With the file lock held: the file up to the end of its last whole record, for reading
    // many values at once.
    LONG ReadWhole(Bytes* out);

private:
    friend LONG AttachDatabase(LPCWSTR path, CDbState** ppState);
    friend void DetachDatabase(CDbState* pState);
    LONG Init();
    LONG Create();
    LONG OpenFile(bool write);
    LONG TakeLock(bool exclusive);
    LONG Recover();
    LONG Refresh();
    bool IsLastRecordUnchanged();
    LONG Compact();

    std::wstring m_path;         // normalised full path
    std::wstring m_journalPath;  // "<file>.compacting": a compaction's image while it is copied in
    bool m_bLocked = false;
    HANDLE m_hFile = nullptr;  // while the file lock is held: the database file
    bool m_bWritable = false;  // m_hFile is open for writing
    CLogIndex m_index;
    uint64_t m_fileId = 0;    // of the file the index reflects; 0: nothing loaded
    uint64_t m_end = 0;       // the end of the last whole record
    uint64_t m_fileSize = 0;  // beyond m_end: a torn tail, which the next append cuts off
    LONG m_cRef = 0;             // attached objects, under the table lock
};

// Holds the file lock for one scope.
class CFileLock {
public:
    CFileLock(CDbState* pState, bool write) : m_pState(pState), m_result(pState->LockFile(write)) {}
    ~CFileLock()
    {
        if (m_result == MDB_OK)
            m_pState->UnlockFile();
    }
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;
    LONG Result() const { return m_result; }

private:
    CDbState* m_pState;
    LONG m_result;
};

// Open: attaches to the process's state of the file at path, loading or creating it when no
// object of this process has it open. Returns MDB_OK, MDB_S_CREATED or MDB_S_JOINED with
// *ppState set, else a failure with *ppState null.
LONG AttachDatabase(LPCWSTR path, CDbState** ppState);
// Close: the last object to detach frees the state.
void DetachDatabase(CDbState* pState);
// Whether path names the state's file (after the same normalisation as AttachDatabase).
bool IsSameDatabase(const CDbState* pState, LPCWSTR path);

}  // namespace mediadb
