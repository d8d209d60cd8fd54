// lufs_cost [--rounds N] FILE...: what the loudness estimate costs orlo-level. Each file is
// analysed as orlo-level analyses it (AnalyseFile, default options), with the estimate and
// without, alternately, round after round; the best round of each is kept, so that load that
// comes and goes falls on both alike. Prints the two totals and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Analysis.h"

namespace {

double Run(const std::vector<std::string>& files, bool loudness)
{
    AnalysisOptions options;
    options.loudness = loudness;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& f : files) {
        Analysis a;
        std::string error;
        if (!AnalyseFile(f, options, a, error)) {
            std::fprintf(stderr, "lufs_cost: %s: %s\n", f.c_str(), error.c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
            files.emplace_back(argv[i]);
    }
    if (files.empty() || rounds < 1) {
        std::fprintf(stderr, "usage: lufs_cost [--rounds N] FILE...\n");
        return 2;
    }
    Run(files, true);  // warm: page cache, decoders, allocator
    double with = 1e9, without = 1e9;
    for (int r = 0; r < rounds; ++r) {
        without = std::min(without, Run(files, false));
        with = std::min(with, Run(files, true));
    }
    std::printf("%zu files: %.1f ms without the estimate, %.1f ms with it: %+.1f%%\n", files.size(), 1e3 * without,
                1e3 * with, 100.0 * (with / without - 1.0));
    return 0;
}
