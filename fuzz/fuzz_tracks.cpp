// libFuzzer target for what folder scans read of a file: the audio formats its first bytes
// announce, and lists of paths one a line.
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "TrackList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The scan looks at no more than 32 bytes, in a buffer just as long as what was read.
    const size_t n = size < 32 ? size : 32;
    const auto head = std::make_unique<unsigned char[]>(n);
    std::memcpy(head.get(), data, n);
    const char* format = AudioContent(head.get(), n);
    if (format != nullptr && std::strlen(format) == 0)
        __builtin_trap();  // a format has a name
    TrackList list;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    AddListed(in, list);
    for (const auto& path : list.files)
        if (path.empty() || PathToUtf8(PathFromUtf8(PathToUtf8(path))) != PathToUtf8(path))
            __builtin_trap();  // a listed path is kept as written
    return 0;
}
