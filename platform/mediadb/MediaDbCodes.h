// The media database's result codes and limits, apart from its COM interface so that the reader
// of its file format also builds natively (its fuzz target).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>
typedef int32_t LONG;
#endif

#include "MediaLibraryNames.h"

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
    MDB_E_LOCK_READ_ONLY = 25,  // no longer given: of the lock file of earlier builds
    MDB_E_LOCK_BLOCKED = 26,    // no longer given: of the lock file of earlier builds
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

#define MDB_VERSION 3                    // GetVersion: the interface's version; 2 has RemoveTrack, 3 GetTracks
#define MDB_MAX_PATH_CHARS 1023          // Open's path, without terminator
#define MDB_MAX_ID_CHARS 259             // attribute id: 1 .. 259 characters
#define MDB_MAX_NAME_CHARS 259           // display name: 0 .. 259 characters
#define MDB_MAX_KEY_CHARS 32767          // track key: 1 .. 32767 characters
#define MDB_MAX_VALUES_PER_CALL 1024     // SetAttributeValues count: 1 .. 1024
#define MDB_MAX_VALUE_BYTES (16u << 20)  // one stored value
#define MDB_LOCK_WAIT_MS 30000           // longest wait for another process's write
#define MDB_LOCK_BYTE 0x7FFFFFFFu        // the byte of the database file every process locks
