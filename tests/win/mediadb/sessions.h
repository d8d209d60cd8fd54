// The test program's other roles, as a separate process (possibly in another Wine session):
// a writer, a checker, and a process that takes the database's lock and waits to be killed.
#pragma once

#include <string>

namespace dbtest {

// The role named by the command line, run to its end; false when the command line names none.
bool RunRole(int argc, wchar_t** argv, int* exitCode);

}  // namespace dbtest
