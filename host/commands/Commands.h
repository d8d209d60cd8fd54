// The commands of orlo-host. Each takes the arguments after its name and returns the exit code:
// 0 all well, 1 something failed, 2 a usage error.
#pragma once

#include <string>
#include <vector>

#include "HostText.h"

int RunRegister(const Args& args, bool bRegister);
int RunAcquire(const Args& args);
int RunShow(const Args& args);
int RunPlay(const Args& args);
int RunForget(const Args& args);

struct HostOptions;
// show --missing, once its options are read.
int RunShowMissing(const HostOptions& options);

class CTrackReader;
// What a command needs of the database: what is stored (it must be there), writes (it must be
// there and take them), or what is stored if it was made at all.
enum class DatabaseNeed { Read, Write, ReadIfMade };
// The database the plug-in writes to, opened into reader; false after saying why. With
// ReadIfMade, one not made yet holds no profile and the reader stays closed, but its Location
// and folder must be sound: they are checked as for a write.
bool OpenDatabase(DatabaseNeed need, CTrackReader& reader, std::wstring& path);

int UsageError(const std::string& why);
