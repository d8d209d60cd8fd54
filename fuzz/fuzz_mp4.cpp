// libFuzzer target for an MP4's boxes and sample table read without the demuxer: every sample
// the table lists lies within the file, in time order, and the lookup by time finds the one that
// holds it; then the track read sparsely through FFmpeg's decoder, as the analysis reads it.
#include <cstdint>
#include <string>

#include "FfmpegSource.h"
#include "FuzzCheck.h"
#include "FuzzFile.h"
#include "Mp4SampleTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = InputFile(data, size);
    Mp4SampleTable table;
    std::string why;
    const Mp4Reading read = table.Open(path, why);
    CHECK((read == Mp4Reading::Damaged || read == Mp4Reading::Unsupported) == !why.empty());
    if (read != Mp4Reading::Read)
        return 0;
    CHECK(table.Count() > 0 && table.Count() <= size);  // a sample takes a byte at least
    int64_t before = INT64_MIN;
    for (size_t j = 0; j < table.Count(); ++j) {
        const Mp4SampleTable::Sample s = table.At(j);
        CHECK(s.size > 0 && s.offset <= size && s.size <= size - s.offset);
        CHECK(s.time >= before && s.duration >= 0);
        before = s.time;
    }
    CHECK(before < table.Duration());
    // From the end back, as reads after a seek come: the last sample at or before each time.
    for (size_t j = table.Count(); j-- > 0;) {
        const int64_t time = table.At(j).time;
        const size_t k = table.Holding(time);
        CHECK(k >= j && table.At(k).time == time && (k + 1 == table.Count() || table.At(k + 1).time > time));
    }
    FfmpegSource source;
    if (source.Open(path, true, why))
        ReadOpened(source, static_cast<uint32_t>(size));
    return 0;
}
