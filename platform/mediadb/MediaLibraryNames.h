// The media library's published names, as its maker's SDK gives them: where the media database
// lives, its file, and the attributes a level acquirer fills. The plug-in, the host, the
// database component and the tests all take them from here; scripts read them from this file.
#pragma once

// The plug-in category in which a level acquirer registers through MVIntrfu.dll and the host
// looks for one.
#define MEDIALIB_ACQUIRER_CATEGORY L"CATEGORY_MetaDataAcquirer_Unicode"

// Under HKEY_CURRENT_USER: the folder of the database file.
#define MEDIADB_LOCATION_KEY L"SOFTWARE\\Morvanta Tech\\Media Database 2"
#define MEDIADB_LOCATION_VALUE L"Location"
// The folder used when "Location" cannot be read, below the user's application-data folder.
#define MEDIADB_DEFAULT_SUBFOLDER L"Morvanta\\Media Database"

// The database file in that folder, and the lock file beside it (the file's name + ".lock").
#define MEDIADB_FILE_NAME L"MTDT_1.dmd"
#define MEDIADB_LOCK_SUFFIX L".lock"

// Attribute types and the VARIANT each one takes (exactly this vt, nothing else):
#define ATTR_TYPE_STRING 1  // VT_BSTR (a null BSTR is the empty string)
#define ATTR_TYPE_INT32 2   // VT_I4
#define ATTR_TYPE_DATE 4    // VT_DATE, stored as the 8-byte double unchanged
#define ATTR_TYPE_BYTES 7   // VT_ARRAY | VT_UI1, one dimension (any lower bound); read back with lower bound 0

// The level profile of a track (436 bytes).
#define MEDIADB_LEVELGRAM_ID L"3256C18212C34FEE85EBBA34B579C02F"
#define MEDIADB_LEVELGRAM_NAME L"Levelgram"
#define MEDIADB_LEVELGRAM_TYPE ATTR_TYPE_BYTES
// When the profile was measured, local time; its id is its name.
#define MEDIADB_ACQUIRE_DATE_ID L"Last_Acquire_Date"
#define MEDIADB_ACQUIRE_DATE_NAME MEDIADB_ACQUIRE_DATE_ID
#define MEDIADB_ACQUIRE_DATE_TYPE ATTR_TYPE_DATE
