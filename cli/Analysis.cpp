#include "Analysis.h"

#include "CrtRandom.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

void CountBuffer(int64_t frames, int64_t framesPerBuffer, int64_t total, const AnalysisOptions& options,
                 Analysis& result)
{
    result.buffers += 1;
    result.wholeBlocks += frames / BLOCK_FRAMES;
    if (options.progress)
        options.progress(result.buffers * framesPerBuffer, total);
}

// Every byte of the file, buffer by buffer.
bool FeedAll(AudioSource& source, PreAnalyser& engine, int64_t framesPerBuffer, const AnalysisOptions& options,
             Analysis& result, std::string& error)
{
    const int32_t frameBytes = source.FrameBytes();
    std::vector<uint8_t> buffer(static_cast<size_t>(framesPerBuffer * frameBytes));
    for (;;) {
        const int64_t frames = source.Read(buffer.data(), framesPerBuffer, error);
        if (frames < 0)
            return false;
        if (frames == 0)
            return true;
        engine.Feed(buffer.data(), static_cast<int32_t>(frames * frameBytes));
        CountBuffer(frames, framesPerBuffer, source.Format().frames, options, result);
    }
}

// Reads the blocks the engine asks for, each from where it lies in the file.
struct BlockReader {
    AudioSource& source;
    int64_t bufferStart;  // the current buffer's first frame
    std::vector<uint8_t> block;
    std::string& error;
    bool failed;

    static const uint8_t* Read(void* self, int32_t index)
    {
        BlockReader& r = *static_cast<BlockReader*>(self);
        const int64_t at = r.bufferStart + static_cast<int64_t>(index) * BLOCK_FRAMES;
        const int64_t got = r.source.ReadAt(at, r.block.data(), BLOCK_FRAMES, r.error);
        if (got == BLOCK_FRAMES)
            return r.block.data();
        if (got >= 0)
            r.error = "truncated or damaged: frame " + std::to_string(at + got) + " of " +
                      std::to_string(r.source.Format().frames) + " cannot be read";
        r.failed = true;
        return nullptr;
    }
};

// The same buffers as FeedAll, of which only the blocks the engine measures are read.
bool FeedSparse(AudioSource& source, PreAnalyser& engine, int64_t framesPerBuffer, const AnalysisOptions& options,
                Analysis& result, std::string& error)
{
    const int32_t frameBytes = source.FrameBytes();
    const int64_t total = source.Format().frames;
    BlockReader reader{source, 0, std::vector<uint8_t>(static_cast<size_t>(BLOCK_FRAMES) * frameBytes), error, false};
    for (int64_t start = 0; start < total; start += framesPerBuffer) {
        const int64_t frames = std::min(framesPerBuffer, total - start);
        reader.bufferStart = start;
        engine.FeedSparse(static_cast<int32_t>(frames * frameBytes), &BlockReader::Read, &reader);
        if (reader.failed)
            return false;
        CountBuffer(frames, framesPerBuffer, total, options, result);
    }
    // A full read would have found a file that ends before its header says: so must this.
    if (total == 0)
        return true;
    const int64_t got = source.ReadAt(total - 1, reader.block.data(), 1, error);
    if (got == 0)
        error = "truncated or damaged: its last frame cannot be read";
    return got == 1;
}

bool Analyse(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    AudioSource source;
    if (!source.Open(path, error))
        return false;
    const AudioFormat& format = source.Format();
    const int32_t frameBytes = source.FrameBytes();

    result = Analysis{};
    result.file = path;
    result.format = format;

    const int64_t seconds = format.frames / format.sampleRate;
    // The host passes the duration as a signed 32-bit count of seconds.
    if (seconds > std::numeric_limits<int32_t>::max()) {
        error = "too long to measure: " + std::to_string(seconds) + " s";
        return false;
    }
    result.duration = static_cast<int32_t>(seconds);

    int64_t bufferBytes = options.bufferBytes;
    if (bufferBytes == 0)
        bufferBytes = static_cast<int64_t>(format.sampleRate) * frameBytes;
    if (bufferBytes % frameBytes != 0) {
        error = "--buffer-bytes " + std::to_string(bufferBytes) + " is not a whole number of its " +
                std::to_string(frameBytes) + "-byte frames";
        return false;
    }
    if (bufferBytes > MAX_BUFFER_BYTES) {
        error = "one second of audio (" + std::to_string(bufferBytes) +
                " bytes) is too large a buffer; give --buffer-bytes";
        return false;
    }
    result.bufferBytes = static_cast<int32_t>(bufferBytes);

    // Without --seed, the sequence the plug-in draws, fresh for every track.
    SeededRandom seeded(options.seed);
    CrtRandom crt;
    std::unique_ptr<PreAnalyser> engine = options.seeded ? std::make_unique<PreAnalyser>(&SeededRandom::Next, &seeded)
                                                         : std::make_unique<PreAnalyser>(&CrtRandom::Next, &crt);
    result.configureResult =
        engine->Configure(format.sampleRate, format.channels, format.bitsPerSample, result.duration);

    // Result codes are ignored, as the filter ignores them: a refused Configure leaves the
    // engine idle and the record all zero, which is what the host would store.
    const int64_t framesPerBuffer = bufferBytes / frameBytes;
    result.sparse = source.SeeksExactly() && !options.fullRead;
    if (result.sparse ? !FeedSparse(source, *engine, framesPerBuffer, options, result, error)
                      : !FeedAll(source, *engine, framesPerBuffer, options, result, error))
        return false;
    if (!source.Complete(error))
        return false;

    engine->Finish();
    engine->CopyProfile(&result.profile, sizeof result.profile);
    return true;
}

}  // namespace

bool AnalyseFile(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    // A buffer the header's rate or --buffer-bytes asks for may not fit in memory: that file
    // fails, the others are still measured.
    try {
        return Analyse(path, options, result, error);
    } catch (const std::bad_alloc&) {
        error = "not enough memory for its buffers";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}
