// A scripted IMediaDatabase double, registered in the test process under the component's
// class id so that MVCreateInstance reaches it. It logs every call the commit makes, answers
// from a script, and keeps copies of the values it is given.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MediaDatabase.h"

struct WrittenValue {
    std::wstring key;
    std::wstring id;
    LONG flags = 0;
    VARTYPE vt = VT_EMPTY;
    UINT dims = 0;            // byte arrays only
    LONG lowerBound = -1;     // byte arrays only
    std::vector<BYTE> bytes;  // byte arrays only
    DATE date = 0;            // VT_DATE only
};

struct DatabaseScript {
    // What the double answers.
    HRESULT createHr = S_OK;  // the class object's CreateInstance
    LONG openResult = MDB_OK;
    std::map<std::wstring, LONG> findResult;              // per id; 0 unless given
    std::map<std::wstring, LONG> createResult;            // per id; 0 unless given
    std::map<std::wstring, LONG> writeResult;             // per id; 0 unless given
    bool lockByteArrays = false;                          // SafeArrayLock the array of every byte value written
    std::function<void(const std::wstring& id)> onWrite;  // called inside every write

    // The database's own state, shared by every object (as one file would be).
    std::set<std::wstring> attributes;

    // What the commit did.
    std::vector<std::wstring> calls;   // "New", "Open <path> <mode>", "Find <id>", ...
    std::vector<WrittenValue> writes;  // values of the writes that returned 0
    std::vector<SAFEARRAY*> lockedArrays;
    LONG liveObjects = 0;

    // Answers everything with success again; keeps state, records and onWrite.
    void Heal();
    // Unlocks and destroys the arrays that lockByteArrays kept.
    void FreeLockedArrays();
};

extern DatabaseScript g_script;

// Registers the double's class object for this thread's apartment; revoked by the destructor.
class ScriptedDatabaseRegistration {
public:
    ScriptedDatabaseRegistration();
    ~ScriptedDatabaseRegistration();
    ScriptedDatabaseRegistration(const ScriptedDatabaseRegistration&) = delete;
    ScriptedDatabaseRegistration& operator=(const ScriptedDatabaseRegistration&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
    DWORD m_dwCookie;
};
