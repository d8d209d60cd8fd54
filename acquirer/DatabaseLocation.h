// Where the media database lives: the folder the media library names in the registry (or its
// default under the application-data folder), the file name, and opening the file there.
#pragma once

#include <windows.h>

#include "MVIntrfu.h"
#include "MediaDatabase.h"

// The registry value, default folder and file name are the media library's (MediaLibraryNames.h).

// Capacities of the working buffers, in UTF-16 code units.
constexpr DWORD DB_FOLDER_CCH = 1024;  // the folder and the full path of the database file
constexpr DWORD DB_NAME_CCH = 1024;    // the file name
constexpr DWORD DB_DEFAULT_CCH = 260;  // the default folder (a shell path, MAX_PATH)

// Fills folder (DB_FOLDER_CCH units) with the database folder: the stored "Location" when it can
// be read, else, when there is no "Location" at all, the default under the application-data
// folder, which is then stored as "Location". Returns 1; 0 (folder empty, nothing stored) when
// a "Location" is there but cannot be read as a folder (too long, not a string), or the
// application-data folder cannot be had, or the default does not fit.
LONG GetDatabaseFolder(LPWSTR folder);

// Fills folder (DB_FOLDER_CCH units) with the default database folder under the
// application-data folder, storing nothing. Returns 1; 0 (folder empty) when it cannot be had,
// or when "Location" is there at all: the default is for a first use only.
LONG GetDefaultDatabaseFolder(LPWSTR folder);

// Reads and writes "Location" through MVIntrfu.dll.
MVINTRFCRESULT GetDatabaseLocation(LPWSTR buffer, DWORD capacity, DWORD* length);
MVINTRFCRESULT SetDatabaseLocation(LPCWSTR path);

// Copies the database's file name (MEDIADB_FILE_NAME, "MTDT_1.dmd") into buffer and returns 0,
// or returns 10 without copying when capacity is below 11. With a null buffer it stores 11 (the
// units needed) in *required and returns 0.
LONG GetDatabaseFileName(LPWSTR buffer, DWORD capacity, DWORD* required);

// SHGetFolderPathW(hwnd, folder | CSIDL_FLAG_CREATE, no token, current path) through
// "SHFolder.dll", loaded for the call. path (DB_DEFAULT_CCH units) starts empty; E_FAIL when the
// library or its function is missing, else the shell's result.
HRESULT GetShellFolderPath(HWND hwnd, int folder, LPWSTR path);

// Creates the database object through MVIntrfu.dll and opens the file in the database folder.
// Returns it with one reference, or null when it cannot be created or opened.
IMediaDatabase* OpenMediaDatabase();
