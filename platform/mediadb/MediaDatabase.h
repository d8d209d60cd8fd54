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
//   MDB_E_NO_FOLDER       Open: a missing folder of the path cannot be created
// CreateAttribute of an attribute that exists writes nothing but takes the writer's lock and
// opens the file for writing: MDB_OK from it means that writes can be made.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <oaidl.h>

#include "MediaDbCodes.h"

// {0B0D56AA-6569-4105-94AD-95C632020A54}
static const CLSID CLSID_MediaDatabase = {0x0B0D56AA, 0x6569, 0x4105, {0x94, 0xAD, 0x95, 0xC6, 0x32, 0x02, 0x0A, 0x54}};
// {567D9197-7BB3-40BA-8987-4C7D62EC3F5D}
static const IID IID_IMediaDatabase = {0x567D9197, 0x7BB3, 0x40BA, {0x89, 0x87, 0x4C, 0x7D, 0x62, 0xEC, 0x3F, 0x5D}};

#define MEDIADB_FRIENDLY_NAME L"Morvanta Media Database (stand-in)"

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

    // For hosts that list the library: every track at one instant, in one call, in the order of
    // GetTrackKey, each with its values of the count attributes ids names (count 0: keys only).
    // table is an out parameter like GetAttributeValue's; on MDB_OK it holds VT_ARRAY |
    // VT_VARIANT, one dimension from 0, row after row of 1 + count elements: the key (VT_BSTR),
    // then each value as GetAttributeValue gives it, VT_EMPTY where the track has none or no
    // attribute has that id. A value found damaged fails the call with MDB_E_DAMAGED.
    virtual LONG STDMETHODCALLTYPE GetTracks(LONG count, LPCWSTR const* ids, VARIANT* table) = 0;
};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IMediaDatabase, 0x567D9197, 0x7BB3, 0x40BA, 0x89, 0x87, 0x4C, 0x7D, 0x62, 0xEC, 0x3F, 0x5D)
#endif
