// The media database as the media library reads it back: the file that Acquire writes to, and
// one track's stored level profile and acquisition date.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "MediaDatabase.h"
#include "PreAnalyser.h"
#include "combase.h"

// The database file Acquire uses: the folder its "Location" value names (MediaLibraryNames.h),
// or the same default Acquire falls back to, with the database file name appended; empty when
// no name fits. Nothing is written, not even the default.
std::wstring DatabaseFilePath();

// The registry value "Location" as it stands, for telling why the database cannot be used.
struct LocationValue {
    bool present = false;  // the value exists
    DWORD type = 0;        // its registry type
    bool tooLong = false;  // longer than Acquire reads
    std::wstring text;     // a REG_SZ's text
};
LocationValue ReadLocationValue();

struct StoredTrack {
    LevelProfile profile{};
    bool hasDate = false;
    double acquired = 0.0;  // local time, OLE Automation date
};

enum class ReadStatus { Found, NoTrack, NoProfile, Error };

// One track of a listing: its key, and what Read would give for it.
struct ListedTrack {
    std::wstring key;
    ReadStatus status = ReadStatus::Found;
    StoredTrack track;
    std::string error;
};

class CTrackReader {
public:
    // Opens the database through its component; false with a reason when it cannot.
    // A missing file is reported, never created.
    bool Open(const std::wstring& path, std::string& error);
    // The component's answer to the last Open; -1 before any.
    LONG OpenResult() const { return m_openResult; }
    bool IsOpen() const { return m_bOpen; }
    ~CTrackReader();

    ReadStatus Read(const std::wstring& key, const wchar_t* profileAttributeId, StoredTrack& track, std::string& error);
    // Every track at one instant, in the database's order of keys, with its profile and date
    // (profileAttributeId null: keys only); false with why when it cannot be read.
    bool ReadAll(const wchar_t* profileAttributeId, std::vector<ListedTrack>& tracks, std::string& error);
    // Removes the track's record: the component's code (MDB_E_NO_TRACK when there is none).
    LONG Remove(const std::wstring& key);
    // Whether writes can be made now, without writing: the component's code for making sure of
    // an attribute that exists (MDB_OK: they can). MDB_E_NO_ATTRIBUTE when no attribute exists
    // to try it with.
    LONG ProbeWrite();

private:
    ComPtr<IMediaDatabase> m_pDatabase;
    bool m_bOpen = false;
    LONG m_openResult = -1;
};

// Names the database component's result codes in messages.
std::string DatabaseResultText(LONG code);
