// Wine only: a Unix shell command run from a Windows program (chattr for the tests, dropping
// the page cache for the benchmark). Wine's "start /unix" does not wait for the command, so
// it writes its exit status into a marker file, which the caller waits for.
#pragma once

#include <string>

// The Unix path of a Windows path, or "" outside Wine.
std::string UnixPath(const std::wstring& windowsPath);
// Runs "/bin/sh -c COMMAND"; true when it succeeded within timeoutMs.
bool RunUnixShell(const std::string& command, unsigned timeoutMs = 20000);
