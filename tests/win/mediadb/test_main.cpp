// The test program; started with "--mediadb-child <path> <prefix> <count>" or one of the roles
// of sessions.h it is the second process of the cross-process tests instead.
#include "db_fixture.h"
#include "sessions.h"

#include <shellapi.h>

int main(int argc, char** argv)
{
    int wargc = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    if (wargv && wargc == 5 && wcscmp(wargv[1], L"--mediadb-child") == 0) {
        const int code = dbtest::RunChild(wargv[2], wargv[3], _wtoi(wargv[4]));
        LocalFree(wargv);
        return code;
    }
    int code = 0;
    const bool role = wargv && dbtest::RunRole(wargc, wargv, &code);
    LocalFree(wargv);
    if (role)
        return code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
