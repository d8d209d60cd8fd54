// orlo-host's command line, from one table of options: the shared rows (frontend/) each command
// takes and the host's own, each with the commands that take it. The usage text and the parse
// are made from that table.
#pragma once

#include <string>
#include <vector>

#include "BatchRunner.h"
#include "HostText.h"
#include "SharedOptions.h"

struct ShowOptions {
    bool all = false;
    bool missing = false;  // --missing: the operands are folders, listed by what has no profile
};

struct ForgetOptions {
    bool gone = false;  // every stored key whose file no longer exists
};

// Everything a command line sets; each command reads its own part.
struct HostOptions {
    SharedOptions shared;  // the view, --target, --albums, and (copied into batch) the files and jobs
    BatchOptions batch;
    ShowOptions show;
    ForgetOptions forget;
    std::vector<std::wstring> operands;  // files, folders or keys, in order
};

// The commands that take options, as a set.
enum HostCommand : unsigned { CMD_ACQUIRE = 1, CMD_PLAY = 2, CMD_SHOW = 4, CMD_FORGET = 8 };

// Options anywhere among the operands, "--" ends them. Returns 0, or the exit status of a usage
// error after printing it.
int ParseHostOptions(HostCommand command, const Args& args, HostOptions& options);

// The whole usage text, made from the table; test-only options are left out.
std::string HostUsage();
