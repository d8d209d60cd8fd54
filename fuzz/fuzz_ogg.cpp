// libFuzzer target for the Ogg page reader and the seeking by pages' positions: pages found from
// offsets through the input and the page that ends it, then blocks in rising order as the sparse
// analysis reads them, then the whole stream from the start.
#include <cstdint>
#include <string>

#include "FuzzFile.h"
#include "OggPages.h"
#include "OggSource.h"

namespace {

// A reason the reader gives is its own: the file is then read from its start by the others.
bool Named(const std::string& why) { return why.rfind(OGG_PAGES_DO_NOT_ADD_UP, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = InputFile(data, size);
    FileReader file;
    if (!file.Open(path))
        return 0;
    // A page found begins where it was looked for, lies within the file and reads again as found.
    OggPage page, again;
    for (uint64_t from = 0; from < size; from += 1 + size / 5) {
        if (!FindOggPage(file, from, size, page))
            continue;
        if (page.at < from || page.End() > size || !ReadOggPage(file, page.at, again) || again.bytes != page.bytes ||
            again.granule != page.granule)
            __builtin_trap();
    }
    if (LastOggPage(file, page) && page.End() != size)
        __builtin_trap();
    for (const bool sparse : {true, false}) {
        OggSource source;
        std::string why;
        if (!source.Open(path, why)) {
            if (!why.empty() && !Named(why))
                __builtin_trap();
            return 0;
        }
        CheckOpened(source);
        if (sparse) {
            ReadBlocks(source, static_cast<uint32_t>(size), 6);
        } else {
            ReadThrough(source);
        }
        if (!source.Complete(why) && !Named(why))
            __builtin_trap();
    }
    return 0;
}
