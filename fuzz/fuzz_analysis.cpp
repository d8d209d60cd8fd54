// libFuzzer target for the whole analysis of one file as orlo-level makes it: the choice of
// reader and every fallback, sparse and with --decode-all.
#include <cstdint>
#include <string>

#include "Analysis.h"
#include "FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = InputFile(data, size);
    for (const bool fullRead : {false, true}) {
        AnalysisOptions options;
        options.fullRead = fullRead;
        Analysis result;
        std::string error;
        if (!AnalyseFile(path, options, result, error) && error.empty())
            __builtin_trap();  // a refusal names its cause
    }
    return 0;
}
