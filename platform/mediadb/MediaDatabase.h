// The media library's database component (our stand-in): an in-process COM server, class
// CLSID_MediaDatabase, interface IMediaDatabase. One database is one file (by default
// "MTDT_1.dmd", format in FORMAT.md) holding attributes (id, display name, type) and, per
// track key, one typed value per attribute.
//
// Every operation returns a MediaDbResult: 0 (MDB_OK) is success; Open also succeeds with
// MDB_S_CREATED (20) and MDB_S_JOINED (21). All strings are UTF-16 and zero-terminated.
// Threading model "Both": any thread may call any object. Objects of one process that open
// the same file share one state, and writes of several processes are serialised (each write
// first reads what another process wrote), so no write is ever lost. Every write that returns
// MDB_OK is on disk before the call returns; a write cut short by a crash is not there after
// it. Track keys are opaque data: never part of a path or a name.
//
// Why a database cannot be written, by code (each leaves the file unchanged; reads go on
// wherever the file can be read):
//   MDB_E_READ_ONLY       the database file cannot be opened for writing, or created: a
//                         read-only file or mount, an immutable file (chattr +i), permissions
//   MDB_E_LOCK_READ_ONLY  the lock file "<file>.lock" cannot be created or opened for writing:
//                         a read-only folder or mount, an immutable or read-only lock file
//   MDB_E_LOCK_BLOCKED    something that is not a file (a folder) stands at the lock file's name
//   MDB_E_NO_FOLDER       Open: a missing folder of the path cannot be created
// CreateAttribute of an attribute that exists writes nothing but takes the writer's lock and
// opens the file for writing: MDB_OK from it means that writes can be made.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <oaidl.h>

#include "MediaLibraryNames.h"

// {0B0D56AA-6569-4105-94AD-95C632020A54}
static const CLSID CLSID_MediaDatabase = {0x0B0D56AA, 0x6569, 0x4105, {0x94, 0xAD, 0x95, 0xC6, 0x32, 0x02, 0x0A, 0x54}};
// {567D9197-7BB3-40BA-8987-4C7D62EC3F5D}
static const IID IID_IMediaDatabase = {0x567D9197, 0x7BB3, 0x40BA, {0x89, 0x87, 0x4C, 0x7D, 0x62, 0xEC, 0x3F, 0x5D}};

#define MEDIADB_FRIENDLY_NAME L"Morvanta Media Database (stand-in)"

enum MediaDbResult : LONG {
    MDB_OK = 0,                 // success; for Open: an existing database file was opened and loaded
    MDB_E_FAIL = 1,             // unexpected internal failure
    MDB_E_POINTER = 2,          // a required pointer argument is null
    MDB_E_ARG = 3,              // an argument is out of range: count, flags, type code, id or name length
    MDB_E_MODE = 4,             // Open with a mode other than MDB_OPEN_CREATE
    MDB_E_PATH = 5,             // path empty, relative, longer than MDB_MAX_PATH_CHARS, or names a folder
    MDB_E_ALREADY_OPEN = 6,     // Open on an object that has another database open
    MDB_E_NOT_OPEN = 7,         // the object has no database open
    MDB_E_DAMAGED = 8,          // the file is not a valid database (foreign, empty, truncated, damaged);
                                // it is left exactly as it is
    MDB_E_VERSION = 9,          // the file is a database of a format version this component does not know
    MDB_E_IO = 10,              // another failure to read or write the file; the file on disk is unchanged
    MDB_E_LOCKED = 11,          // another process kept the database locked longer than MDB_LOCK_WAIT_MS
    MDB_E_EXISTS = 12,          // CreateAttribute: the id exists with another display name or type
    MDB_E_NO_ATTRIBUTE = 13,    // no attribute with that id
    MDB_E_TYPE = 14,            // a value does not match its attribute's type (nothing was written)
    MDB_E_KEY = 15,             // the track key is empty or longer than MDB_MAX_KEY_CHARS
    MDB_E_NO_TRACK = 16,        // no record for that track key
    MDB_E_NO_VALUE = 17,        // the track has no value for that attribute
    MDB_E_BUFFER = 18,          // the buffer cannot hold the string and its terminator
    MDB_E_RANGE = 19,           // GetTrackKey: index outside 0 .. count - 1
    MDB_S_CREATED = 20,         // Open: the file did not exist; it was created (with its folders), empty
    MDB_S_JOINED = 21,          // Open: the database was already open in this process (by this object or
                                // another one); this object shares that state, nothing was read
    MDB_E_FULL = 22,            // a size limit would be exceeded (value, attributes, file)
    MDB_E_OUTOFMEMORY = 23,     // out of memory; nothing was changed
    MDB_E_READ_ONLY = 24,       // the database file cannot be written or created (see above)
    MDB_E_LOCK_READ_ONLY = 25,  // the lock file cannot be created or written (see above)
    MDB_E_LOCK_BLOCKED = 26,    // a folder or device stands at the lock file's name (see above)
    MDB_E_NO_FOLDER = 27,       // Open: a folder of the path is missing and cannot be created
    MDB_E_OLD_FORMAT = 28,      // Open: a database of the first format (version 1), left as it is;
                                // FORMAT.md says how to convert it
};

// Open mode: open read-write, creating the file and its folders when missing. The only mode.
#define MDB_OPEN_CREATE 1

// SetAttributeValues flag: create the track's record when the key has none. Without it an
// unknown key is MDB_E_NO_TRACK.
#define MDB_SET_CREATE_TRACK 1

// The attribute types (ATTR_TYPE_*) are in MediaLibraryNames.h.

#define MDB_VERSION 2                    // GetVersion: the interface's version; 2 has RemoveTrack
#define MDB_MAX_PATH_CHARS 1023          // Open's path, without terminator
#define MDB_MAX_ID_CHARS 259             // attribute id: 1 .. 259 characters
#define MDB_MAX_NAME_CHARS 259           // display name: 0 .. 259 characters
#define MDB_MAX_KEY_CHARS 32767          // track key: 1 .. 32767 characters
#define MDB_MAX_VALUES_PER_CALL 1024     // SetAttributeValues count: 1 .. 1024
#define MDB_MAX_VALUE_BYTES (16u << 20)  // one stored value
#define MDB_LOCK_WAIT_MS 30000           // longest wait for another process's write

struct IMediaDatabase : public IUnknown {
    // *version = MDB_VERSION. Needs no open database.
    virtual LONG STDMETHODCALLTYPE GetVersion(LONG* version) = 0;
    // The open database's full path (as normalised by Open). MDB_E_BUFFER leaves "" when capacity > 0.
    virtual LONG STDMETHODCALLTYPE GetPath(LPWSTR buffer, ULONG capacity) = 0;
    // Opens the database file at the full path, creating it and its folders when missing.
    // Results: MDB_OK, MDB_S_CREATED, MDB_S_JOINED (all mean open); on any other result the
    // object stays closed. Opening the path this object already has open is MDB_S_JOINED. A
    // file that can be read but not written is opened: its writes fail with the cause's code.
    virtual LONG STDMETHODCALLTYPE Open(LPCWSTR path, LONG mode) = 0;
    // Leaves the database; the last object of the process to leave frees the shared state.
    // MDB_E_NOT_OPEN when nothing is open. Release closes too.
    virtual LONG STDMETHODCALLTYPE Close() = 0;
    // MDB_OK with *found 1 when the attribute exists, else *found 0.
    virtual LONG STDMETHODCALLTYPE FindAttribute(LPCWSTR id, LONG* found) = 0;
    // Creates attribute (id, name, type) and stores it at once; flags must be 0. Creating an
    // attribute that exists with the same name and type is MDB_OK and changes nothing, so that
    // several writers can each make sure of it; another name or type is MDB_E_EXISTS.
    virtual LONG STDMETHODCALLTYPE CreateAttribute(LPCWSTR id, LPCWSTR name, LONG type, LONG flags) = 0;
    // Sets count values of one track, all or nothing: every id must exist and every value match
    // its type, or nothing is written. A value replaces the track's earlier one for that id (the
    // last wins when an id repeats). flags: 0 or MDB_SET_CREATE_TRACK.
    virtual LONG STDMETHODCALLTYPE SetAttributeValues(LPCWSTR key, LONG count, LPCWSTR const* ids,
                                                      const VARIANT* values, LONG flags) = 0;

    // Read-back for hosts. Reads see what other processes have written.
    // value is an out parameter: it is VariantInit'ed on entry (anything it held is not freed),
    // and on MDB_OK holds a copy that the caller frees with VariantClear.
    virtual LONG STDMETHODCALLTYPE GetAttributeValue(LPCWSTR key, LPCWSTR id, VARIANT* value) = 0;
    // name may be null (capacity then ignored); type may be null.
    virtual LONG STDMETHODCALLTYPE GetAttributeInfo(LPCWSTR id, LPWSTR name, ULONG capacity, LONG* type) = 0;
    virtual LONG STDMETHODCALLTYPE GetTrackCount(LONG* count) = 0;
    // Tracks in ascending order of their keys, compared code unit by code unit.
    virtual LONG STDMETHODCALLTYPE GetTrackKey(LONG index, LPWSTR buffer, ULONG capacity) = 0;

    // For hosts that forget tracks (the plug-in never calls it): removes the track's record,
    // every value of it, durably like a write. MDB_E_NO_TRACK when the key has no record.
    virtual LONG STDMETHODCALLTYPE RemoveTrack(LPCWSTR key) = 0;
};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IMediaDatabase, 0x567D9197, 0x7BB3, 0x40BA, 0x89, 0x87, 0x4C, 0x7D, 0x62, 0xEC, 0x3F, 0x5D)
#endif
