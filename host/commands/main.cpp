// orlo-host: drives the Orlo Metadata plug-in the way the media library does, through the same
// public paths only: registration entry points, the plug-in category, COM creation by class
// id, the plug-in interfaces, a DirectShow graph and the media database component.
#include <windows.h>
#include <objbase.h>

#include <exception>
#include <fcntl.h>
#include <io.h>
#include <cstdio>

#include "Commands.h"
#include "HostOptions.h"
#include "HostText.h"

int UsageError(const std::string& why)
{
    PrintFailure(why);
    PrintErr(HostUsage());
    return 2;
}

int wmain(int argc, wchar_t** argv)
{
    // Lines end in "\n" alone: the output is read by scripts as often as by people.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 2)
        return UsageError("no command given");
    const std::wstring command = argv[1];
    const Args args(argv + 2, argv + argc);
    // Help and version answer before anything is started, after any command.
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--") {
            break;
        } else if (arg == L"-h" || arg == L"--help" || (i == 1 && arg == L"help")) {
            PrintOut(HostUsage());
            return 0;
        } else if (arg == L"--version") {
            PrintOut("orlo-host " ORLO_VERSION "\n");
            return 0;
        }
    }

    // The process's main thread joins the multithreaded apartment and stays in it, so that
    // the module stays loaded until the end for the --stats report.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        PrintFailure("cannot initialise COM: " + HResultText(hr));
        return 1;
    }
    int status = 1;
    try {
        if (command == L"register" || command == L"unregister") {
            status = RunRegister(args, command == L"register");
        } else if (command == L"acquire") {
            status = RunAcquire(args);
        } else if (command == L"play") {
            status = RunPlay(args);
        } else if (command == L"show") {
            status = RunShow(args);
        } else if (command == L"forget") {
            status = RunForget(args);
        } else {
            status = UsageError("unknown command " + Utf8(command));
        }
    } catch (const std::exception& e) {
        // Out of memory or no more threads: say so rather than vanish.
        PrintFailure(e.what());
    }
    CoUninitialize();
    return status;
}
