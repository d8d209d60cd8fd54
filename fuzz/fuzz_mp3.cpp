// libFuzzer target for the MP3 frame scan and the placement by arithmetic, the pre-roll and
// reservoir frame built from the frames, and libmpg123's reading of what the scan accepts, sparse
// and from the start, and of what the placement accepts, sparse; also the length the host reads
// from an info frame.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzFile.h"
#include "Mp3Frames.h"
#include "Mp3Header.h"
#include "Mp3Source.h"

namespace {

// The pre-roll and the reservoir frame of every frame, from frames given as they come.
void PreRollEach(const std::vector<Mp3FrameBytes>& frames)
{
    const auto frame = [&frames](size_t j) { return frames.at(j); };
    for (size_t k = 0; k < frames.size(); ++k) {
        const int back = Mp3PreRoll(k, frame);
        if (back < 0 || static_cast<size_t>(back) > k)
            __builtin_trap();  // the pre-roll reaches before the first frame
        Mp3ReservoirFrame(k, frame);
    }
}

// The input cut into frames by a 16-bit length before each: frames the scan would never pass.
std::vector<Mp3FrameBytes> Cut(const uint8_t* data, size_t size)
{
    std::vector<Mp3FrameBytes> frames;
    for (size_t at = 0; size - at >= 2 && frames.size() < 64;) {
        const size_t n = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 2);
        frames.push_back({data + at + 2, static_cast<int>(n)});
        at += 2 + n;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PreRollEach(Cut(data, size));
    double declared = -1;
    if (Mp3DeclaredSeconds(data, size, declared) && !(declared >= 0))
        __builtin_trap();  // a length the rule could not compare
    const std::string& path = InputFile(data, size);
    // Frames placed by arithmetic, read where the blocks are as the sparse analysis reads them.
    Mp3Frames placed;
    if (PlaceMp3Frames(path, placed) == Mp3Placement::Placed) {
        Mp3Source source;
        std::string error;
        if (source.Open(std::move(placed), true, error)) {
            CheckOpened(source);
            ReadBlocks(source, static_cast<uint32_t>(size), 6);
        }
    }
    Mp3Frames scan;
    if (!ScanMp3Frames(path, scan))
        return 0;
    std::vector<Mp3FrameBytes> frames;
    for (const Mp3Frames::Frame& f : scan.frames)
        frames.push_back({data + f.offset, f.size});  // the file's bytes are the input's
    PreRollEach(frames);
    for (const bool sparse : {true, false}) {
        Mp3Frames again;
        if (!ScanMp3Frames(path, again))
            __builtin_trap();  // the same bytes scan the same
        Mp3Source source;
        std::string error;
        if (!source.Open(std::move(again), sparse, error))
            continue;
        CheckOpened(source);
        if (sparse)
            ReadBlocks(source, static_cast<uint32_t>(size), 6);
        else
            ReadThrough(source);
    }
    return 0;
}
