// One open database file as the whole process shares it: its content, the in-process lock,
// the cross-process lock (a named mutex per file) and the atomic, durable write.
#pragma once

#include <string>

#include "combase.h"
#include "dbfile.h"

namespace mediadb {

class CDbState {
public:
    explicit CDbState(const std::wstring& path);
    ~CDbState();
    CDbState(const CDbState&) = delete;
    CDbState& operator=(const CDbState&) = delete;

    // Every use of a state holds m_lock; operations that touch the file also hold the file lock.
    CCritSec m_lock;
    Content m_content;

    const std::wstring& Path() const { return m_path; }

    // With m_lock held: takes the cross-process lock and brings m_content up to date with
    // what another process may have written. Release with UnlockFile.
    LONG LockFile();
    void UnlockFile();

    // With both locks held: writes m_content under the next generation, durably and
    // atomically. Never throws. On failure the file and m_content's generation stay as they
    // were, and the caller undoes its change to m_content.
    LONG Write();

private:
    friend LONG AttachDatabase(LPCWSTR path, CDbState** ppState);
    friend void DetachDatabase(CDbState* pState);
    LONG Init();
    LONG Load(HANDLE hFile);

    std::wstring m_path;      // normalised full path
    std::wstring m_tempPath;  // the sibling each write goes through
    HANDLE m_hMutex = nullptr;
    Fingerprint m_loaded;  // the file state m_content reflects
    LONG m_cRef = 0;       // attached objects, under the table lock
};

// Holds the file lock for one scope.
class CFileLock {
public:
    explicit CFileLock(CDbState* pState) : m_pState(pState), m_result(pState->LockFile()) {}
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
