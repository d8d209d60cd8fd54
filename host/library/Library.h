// The library's bookkeeping around the stored profiles: which key a name stands for, whether a
// stored profile is older than its file, and whether the file of a key is gone.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "Database.h"

// Why Windows cannot hold the file's name (Wine lists such names from a Unix folder, but no
// call opens them); empty when it can.
std::string FileNameProblem(const std::wstring& path);

// The key acquire stores a file under by default: its full path. A name Windows cannot hold is
// kept as given, since making it a full path would drop its trailing dot or space.
std::wstring DefaultKey(const std::wstring& path);

// Every key of the database, in its order; false with why when one cannot be read.
bool ReadAllKeys(CTrackReader& reader, std::vector<std::wstring>& keys, std::string& error);

// The keys a name given on the command line may be stored under, in the order to try them: the
// name itself, then its full path (the default key), which needs no file to exist.
std::vector<std::wstring> KeyCandidates(const std::wstring& given);

// The first candidate of given that the database holds, with its track; NoTrack when none.
ReadStatus FindTrack(CTrackReader& reader, const std::wstring& given, const wchar_t* attributeId, std::wstring& key,
                     StoredTrack& track, std::string& error);

// For acquire --update: true when key holds a profile acquired after path was last written,
// which is then in stored. Any doubt (no database, no date, a read that fails) says false.
bool StoredUpToDate(const std::wstring& path, const std::wstring& key, const wchar_t* attributeId, StoredTrack& stored);

// Whether the file a key names is there. Only a key that is a full path, whose drive or share
// answers, and whose file the system reports missing, is Gone; a key that is no path, or whose
// volume cannot be reached, is Unknown, with why.
enum class KeyFile { Present, Gone, Unknown };
KeyFile KeyFileState(const std::wstring& key, std::string& why);
