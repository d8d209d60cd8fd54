// libFuzzer target for the reading through FFmpeg's libraries: the packet index (an MP4's sample
// table, the MP3 frame scan, the demuxer's packets), the pre-roll before each block and the
// conversion to 16-bit PCM, sparse and from the start.
#include <cstdint>
#include <string>

#include "FfmpegSource.h"
#include "FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = InputFile(data, size);
    for (const bool sparse : {true, false}) {
        FfmpegSource source;
        std::string error;
        if (!source.Open(path, sparse, error))
            continue;
        ReadOpened(source, static_cast<uint32_t>(size));
    }
    return 0;
}
