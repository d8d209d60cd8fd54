// The commands of orlo-host. Each takes the arguments after its name and returns the exit code:
// 0 all well, 1 something failed, 2 a usage error.
#pragma once

#include <string>
#include <vector>

using Args = std::vector<std::wstring>;

int RunRegister(const Args& args, bool bRegister);
int RunAcquire(const Args& args);
int RunShow(const Args& args);
int RunPlay(const Args& args);
int RunForget(const Args& args);

struct HostOptions;
// show --missing, once its options are read.
int RunShowMissing(const HostOptions& options);

int UsageError(const std::string& why);
// Parses a whole decimal number in [low, high].
bool ParseCount(const std::wstring& text, long low, long high, long& value);
