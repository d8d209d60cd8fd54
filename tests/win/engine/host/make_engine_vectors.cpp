// Writes each engine vector's profile, as computed by the native build, one "name hex" line
// per vector: the expected values of the Windows engine parity test.
#include <cstdio>

#include "../EngineVectors.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_engine_vectors OUT\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    for (const EngineVector& v : EngineVectors()) {
        std::fprintf(out, "%s %s\n", v.name, ToHex(RunEngineVector(v)).c_str());
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
