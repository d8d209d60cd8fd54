/*
 * Finds the media database file and reads, lists and removes its tracks through the COM component.
 * CTrackReader::Open has to succeed before the other methods are called, since they use the
 * component pointer without checking it; the destructor closes only what Open opened. Read and
 * ReadAll both pass a value through ProfileOf, which accepts nothing but a byte array of exactly
 * the size of LevelProfile, and DateOf, which treats a missing date as ordinary. Component codes
 * are turned into a ReadStatus or an error text, while Remove and ProbeWrite hand them back as
 * they are.
 */
#include "Database.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <cstring>
#include <vector>

#include "DatabaseLocation.h"
#include "HostText.h"

namespace {

constexpr DWORD FOLDER_CAPACITY = DB_FOLDER_CCH;  // what Acquire reads the value into

}  // namespace

// Reads the raw registry value and judges only its length. If the key cannot be opened or the
// value cannot be queried, the result stays as constructed; a value that is not a string is marked
// present with its type but no text.
LocationValue ReadLocationValue()
{
    LocationValue value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return value;
    std::vector<wchar_t> buffer(FOLDER_CAPACITY * 4 + 1, L'\0');
    DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    const LONG status = RegQueryValueExW(key, MEDIADB_LOCATION_VALUE, nullptr, &value.type,
                                         reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    RegCloseKey(key);
    // The value is larger even than this buffer, so it is reported as too long and without text.
    if (status == ERROR_MORE_DATA) {
        value.present = value.tooLong = true;
    } else if (status == ERROR_SUCCESS) {
        value.present = true;
        if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
            value.text.assign(buffer.data(), bytes / sizeof(wchar_t));
            // Registry strings may be stored with or without terminating zeros, and the byte count
            // includes those that are there.
            while (!value.text.empty() && value.text.back() == L'\0')
                value.text.pop_back();
            // A length equal to the capacity is already too long, because the terminator needs a
            // place: with room for 10 characters, 9 would pass and 10 would not.
            value.tooLong = value.text.size() >= FOLDER_CAPACITY;
        }
    }
    return value;
}

// An empty result means that no folder or file name could be had, or that the two could not be
// joined.
std::wstring DatabaseFilePath()
{
    // Acquire's own rules: the stored Location, else the default, which is not stored here.
    wchar_t path[DB_FOLDER_CCH] = {};
    DWORD length = 0;
    if (GetDatabaseLocation(path, DB_FOLDER_CCH, &length) != MVI_OK && !GetDefaultDatabaseFolder(path))
        return std::wstring();
    wchar_t name[DB_NAME_CCH] = {};
    DWORD required = 0;
    if (GetDatabaseFileName(name, DB_NAME_CCH, &required) != 0 || !PathAppendW(path, name))
        return std::wstring();
    return path;
}

std::string DatabaseResultText(LONG code)
{
    // The position in the table is the code itself, so the order must match the component's
    // numbering: 16 gives "16 (MDB_E_NO_TRACK)". A code outside the table, such as -1 or 29, is
    // given as the bare number.
    static const char* const names[] = {
        "MDB_OK",          "MDB_E_FAIL",           "MDB_E_POINTER",      "MDB_E_ARG",
        "MDB_E_MODE",      "MDB_E_PATH",           "MDB_E_ALREADY_OPEN", "MDB_E_NOT_OPEN",
        "MDB_E_DAMAGED",   "MDB_E_VERSION",        "MDB_E_IO",           "MDB_E_LOCKED",
        "MDB_E_EXISTS",    "MDB_E_NO_ATTRIBUTE",   "MDB_E_TYPE",         "MDB_E_KEY",
        "MDB_E_NO_TRACK",  "MDB_E_NO_VALUE",       "MDB_E_BUFFER",       "MDB_E_RANGE",
        "MDB_S_CREATED",   "MDB_S_JOINED",         "MDB_E_FULL",         "MDB_E_OUTOFMEMORY",
        "MDB_E_READ_ONLY", "MDB_E_LOCK_READ_ONLY", "MDB_E_LOCK_BLOCKED", "MDB_E_NO_FOLDER",
        "MDB_E_OLD_FORMAT"};
    if (code >= 0 && code < static_cast<LONG>(sizeof names / sizeof names[0]))
        return std::to_string(code) + " (" + names[code] + ")";
    return std::to_string(code);
}

bool CTrackReader::Open(const std::wstring& path, std::string& error)
{
    // Checked first because the open mode below is the creating one: a missing file is to be an
    // error here, not a new empty database.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        error = "no database at " + Utf8(path);
        return false;
    }
    HRESULT hr = CoCreateInstance(CLSID_MediaDatabase, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaDatabase,
                                  m_pDatabase.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        error = "cannot create the media database component: " + HResultText(hr);
        return false;
    }
    // The code is kept in m_openResult whether or not the open succeeds.
    const LONG code = m_openResult = m_pDatabase->Open(path.c_str(), MDB_OPEN_CREATE);
    if (code != MDB_OK && code != MDB_S_JOINED && code != MDB_S_CREATED) {
        error = "cannot open the database " + Utf8(path) + ": " + DatabaseResultText(code);
        m_pDatabase.Reset();
        return false;
    }
    m_bOpen = true;
    return true;
}

CTrackReader::~CTrackReader()
{
    if (m_bOpen)
        m_pDatabase->Close();
}

namespace {

// The profile a read gave: Found, or Error with why.
ReadStatus ProfileOf(const VARIANT& value, LevelProfile& profile, std::string& error)
{
    SAFEARRAY* array = value.vt == (VT_ARRAY | VT_UI1) ? value.parray : nullptr;
    LONG lower = 0, upper = -1;
    // The bounds start as an empty range and are used only when both calls succeed.
    if (array == nullptr || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper))) {
        error = "the stored profile is not a byte array (VARIANT type " + std::to_string(value.vt) + ")";
        return ReadStatus::Error;
    }
    // Both bounds are inclusive, so 0 to 99 is 100 bytes. The exact match is what keeps the memcpy
    // below inside both the array and the profile.
    if (upper - lower + 1 != static_cast<LONG>(sizeof(LevelProfile))) {
        error = "the stored profile holds " + std::to_string(upper - lower + 1) + " bytes, not " +
                std::to_string(sizeof(LevelProfile));
        return ReadStatus::Error;
    }
    void* data = nullptr;
    const HRESULT hr = SafeArrayAccessData(array, &data);
    if (FAILED(hr)) {
        error = "cannot read the stored profile's bytes: " + HResultText(hr);
        return ReadStatus::Error;
    }
    std::memcpy(&profile, data, sizeof(LevelProfile));
    SafeArrayUnaccessData(array);
    return ReadStatus::Found;
}

void DateOf(const VARIANT& value, StoredTrack& track)
{
    track.hasDate = value.vt == VT_DATE;
    track.acquired = track.hasDate ? value.date : 0.0;
}

}  // namespace

ReadStatus CTrackReader::Read(const std::wstring& key, const wchar_t* profileAttributeId, StoredTrack& track,
                              std::string& error)
{
    track = StoredTrack{};
    VARIANT value;
    VariantInit(&value);
    LONG code = m_pDatabase->GetAttributeValue(key.c_str(), profileAttributeId, &value);
    // A key the component rejects cannot belong to a stored track, so it counts as not found, and
    // a caller trying several candidate keys can go on.
    if (code == MDB_E_NO_TRACK || code == MDB_E_KEY)
        return ReadStatus::NoTrack;
    if (code == MDB_E_NO_VALUE || code == MDB_E_NO_ATTRIBUTE)
        return ReadStatus::NoProfile;
    if (code != MDB_OK) {
        error = "cannot read the profile: " + DatabaseResultText(code);
        return ReadStatus::Error;
    }
    ReadStatus status = ProfileOf(value, track.profile, error);
    // The profile has been copied out by now, so the array can be freed and the same VARIANT used
    // for the date.
    VariantClear(&value);
    if (status != ReadStatus::Found)
        return status;

    VariantInit(&value);
    code = m_pDatabase->GetAttributeValue(key.c_str(), MEDIADB_ACQUIRE_DATE_ID, &value);
    if (code == MDB_OK)
        DateOf(value, track);
    else if (code != MDB_E_NO_VALUE && code != MDB_E_NO_ATTRIBUTE) {
        // Only a real read failure gets here; a track with no date stays Found with hasDate false.
        error = "cannot read the acquisition date: " + DatabaseResultText(code);
        status = ReadStatus::Error;
    }
    VariantClear(&value);
    return status;
}

// Fetches the whole list in one call. A bad profile marks its own entry as Error with the reason
// and the rest are still listed; false means that the list itself could not be read.
bool CTrackReader::ReadAll(const wchar_t* profileAttributeId, std::vector<ListedTrack>& tracks, std::string& error)
{
    tracks.clear();
    const LPCWSTR ids[2] = {profileAttributeId, MEDIADB_ACQUIRE_DATE_ID};
    // The table is flat, with the key first in each row: key, profile, date makes 3 cells, and a
    // null profile id asks for keys alone, 1 cell.
    const LONG width = profileAttributeId ? 3 : 1;
    VARIANT table;
    const LONG code = m_pDatabase->GetTracks(width - 1, ids, &table);
    if (code != MDB_OK) {
        error = "cannot list the tracks: " + DatabaseResultText(code);
        return false;
    }
    VARIANT* cell = nullptr;
    const LONG cells = table.parray->rgsabound[0].cElements;
    if (FAILED(SafeArrayAccessData(table.parray, reinterpret_cast<void**>(&cell)))) {
        VariantClear(&table);
        error = "cannot read the list of tracks";
        return false;
    }
    tracks.reserve(cells / width);
    // With 6 cells and a width of 3, rows start at 0 and 3. The condition keeps an incomplete last
    // row from being read.
    for (LONG i = 0; i + width <= cells; i += width) {
        ListedTrack t;
        t.key.assign(cell[i].bstrVal, SysStringLen(cell[i].bstrVal));
        if (width > 1 && cell[i + 1].vt == VT_EMPTY)
            t.status = ReadStatus::NoProfile;
        else if (width > 1)
            t.status = ProfileOf(cell[i + 1], t.track.profile, t.error);
        if (width > 1)
            DateOf(cell[i + 2], t.track);
        tracks.push_back(std::move(t));
    }
    // The array must be unlocked before VariantClear, which cannot destroy a locked one.
    SafeArrayUnaccessData(table.parray);
    VariantClear(&table);
    return true;
}

LONG CTrackReader::Remove(const std::wstring& key) { return m_pDatabase->RemoveTrack(key.c_str()); }

LONG CTrackReader::ProbeWrite()
{
    // Making sure of an attribute that exists writes nothing, but takes the writer's lock and
    // opens the file for writing.
    static const struct {
        const wchar_t* id;
        const wchar_t* name;
        LONG type;
    } attributes[] = {{MEDIADB_LEVELGRAM_ID, MEDIADB_LEVELGRAM_NAME, MEDIADB_LEVELGRAM_TYPE},
                      {MEDIADB_ACQUIRE_DATE_ID, MEDIADB_ACQUIRE_DATE_NAME, MEDIADB_ACQUIRE_DATE_TYPE}};
    for (const auto& a : attributes) {
        LONG found = 0;
        // CreateAttribute is called only for an attribute already found, so the probe adds none.
        // The first one found decides the result; with neither present nothing is tried and
        // MDB_E_NO_ATTRIBUTE is returned.
        if (m_pDatabase->FindAttribute(a.id, &found) == MDB_OK && found)
            return m_pDatabase->CreateAttribute(a.id, a.name, a.type, 0);
    }
    return MDB_E_NO_ATTRIBUTE;
}
