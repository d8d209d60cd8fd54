// A program of the build run as a shell runs it, its standard output and error caught in files.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct CliRun {
    int status = -1;  // exit code; 128 + signal when killed
    std::string out, err;
};

inline std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string ReadText(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The program with its arguments and standard input; its outputs are kept in dir.
inline CliRun RunProgram(const char* program, const std::vector<std::string>& args, const std::filesystem::path& dir,
                         const std::string& stdinFile = "/dev/null")
{
    std::string cmd = Quote(program);
    for (const std::string& a : args)
        cmd += " " + Quote(a);
    cmd += " <" + Quote(stdinFile);
    cmd += " >" + Quote((dir / "stdout").string()) + " 2>" + Quote((dir / "stderr").string());
    const int raw = std::system(cmd.c_str());
    CliRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = ReadText(dir / "stdout");
    r.err = ReadText(dir / "stderr");
    return r;
}
