// The file-system steps the store is made of: whole reads and writes at an offset, the lock
// byte, folders, and temporary files that no leftover name can block.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace mediadb {

// Opens for reading (and writing), sharing everything, so that other processes can read,
// append and replace the file meanwhile.
HANDLE OpenShared(const std::wstring& path, bool write);

// MDB_OK, MDB_E_IO, or MDB_E_DAMAGED when the file ends first.
LONG ReadFully(HANDLE h, uint64_t offset, void* buf, size_t size);
LONG WriteFully(HANDLE h, uint64_t offset, const void* data, size_t size);
LONG Truncate(HANDLE h, uint64_t size);

// The byte-range lock on the lock file at kLockOffset, without waiting: false with ERROR_LOCK_VIOLATION when
// someone else holds it.
bool TryLockByte(HANDLE h, bool exclusive);
void UnlockByte(HANDLE h);

bool IsFolder(const std::wstring& path);
// Creates every missing folder above the file, from the root down.
LONG CreateFolders(const std::wstring& file);

// A new, empty temporary file beside the database, open for reading and writing: the sibling
// "<file>.tmp" when that name is free, else a name of this process's own.
LONG CreateTemp(const std::wstring& file, HANDLE* ph, std::wstring* name);
// A complete, flushed and closed temporary file holding data (CreateTemp's name in *name); on
// failure nothing of it is left.
LONG WriteTemp(const std::wstring& file, const void* data, size_t size, std::wstring* name);
// Deletes the temporary files that writers which died left beside the database (only with the
// writer's lock held, when no other writer can be using one); folders are left alone.
void RemoveLeftovers(const std::wstring& file);

// Different for every file written whole, in any process; never 0.
uint64_t NewFileId();

}  // namespace mediadb
