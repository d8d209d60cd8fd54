// orlo-level: measures audio files with the level analysis engine and prints their profiles.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Analysis.h"
#include "Report.h"

namespace {

const char USAGE[] = "usage: orlo-level [--json] [--seed N] [--buffer-bytes N] FILE...\n"
                     "  Measures each audio file as the Orlo Metadata filter would and prints its level profile.\n"
                     "  --json            one JSON object per file, one per line\n"
                     "  --seed N          deterministic block sampling (N: 0..4294967295)\n"
                     "  --buffer-bytes N  bytes per buffer fed to the engine (default: one second of audio)\n";

int UsageError(const std::string& why)
{
    std::cerr << "orlo-level: " << why << "\n" << USAGE;
    return 2;
}

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= max;
}

}  // namespace

int main(int argc, char** argv)
{
    AnalysisOptions options;
    bool json = false;
    std::vector<std::string> files;
    bool optionsDone = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
            files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            std::cout << USAGE;
            return 0;
        }
        if (arg == "--json") {
            json = true;
            continue;
        }
        std::string name = arg, value;
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (arg == "--seed" || arg == "--buffer-bytes") {
            if (i + 1 >= argc)
                return UsageError(arg + " needs a value");
            value = argv[++i];
        }
        unsigned long long n = 0;
        if (name == "--seed") {
            if (!ParseNumber(value, 0xFFFFFFFFull, n))
                return UsageError("bad --seed: " + value);
            options.seeded = true;
            options.seed = static_cast<uint32_t>(n);
        } else if (name == "--buffer-bytes") {
            if (!ParseNumber(value, MAX_BUFFER_BYTES, n) || n == 0) {
                return UsageError("bad --buffer-bytes: " + value + " (1.." + std::to_string(MAX_BUFFER_BYTES) + ")");
            }
            options.bufferBytes = static_cast<int32_t>(n);
        } else {
            return UsageError("unknown option " + arg);
        }
    }
    if (files.empty())
        return UsageError("no files given");

    int status = 0;
    for (const std::string& file : files) {
        Analysis analysis;
        std::string error;
        if (!AnalyseFile(file, options, analysis, error)) {
            std::cerr << "orlo-level: " << file << ": " << error << "\n";
            if (json)
                PrintJsonError(std::cout, file, error);
            status = 1;
            continue;
        }
        if (json) {
            PrintJson(std::cout, analysis);
        } else {
            PrintText(std::cout, analysis);
        }
        if (analysis.configureResult != PA_OK) {
            std::cerr << "orlo-level: " << file << ": warning: shorter than one second, no profile built\n";
        }
    }
    // A report lost on the way out (full disk, closed pipe) must not look like success.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "orlo-level: cannot write the report to standard output\n";
        return 1;
    }
    return status;
}
