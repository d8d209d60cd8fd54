// libFuzzer target for the FLAC frame index, the search for frames by their headers' numbers
// and the decode of the frames they find: blocks in rising order as the sparse analysis reads
// them, then the whole stream from the start.
#include <cstdint>
#include <string>

#include "FlacSource.h"
#include "FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = InputFile(data, size);
    // Indexed, and searched for by the headers' numbers as in a file of 32 MB and more.
    for (const uint64_t searchFrom : {FlacSource::SEARCH_FROM, uint64_t{0}}) {
        for (const bool sparse : {true, false}) {
            FlacSource source;
            std::string error;
            if (!source.Open(path, error, searchFrom))
                return 0;
            CheckOpened(source);
            // The index accounts for every sample: frames follow on, each where the last ended.
            int64_t next = 0;
            size_t offset = 0;
            for (const FlacSource::Frame& f : source.Frames()) {
                if (f.first != next || f.blockSize < 1 || f.offset < offset || f.offset >= size)
                    __builtin_trap();
                next += f.blockSize;
                offset = f.offset + 1;
            }
            if (!source.Searched() && next != source.Format().frames)
                __builtin_trap();
            if (sparse)
                ReadBlocks(source, static_cast<uint32_t>(size), 6);
            else
                ReadThrough(source);
        }
    }
    return 0;
}
