#include "Analysis.h"

#include "CrtRandom.h"

#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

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
    std::vector<uint8_t> buffer(static_cast<size_t>(bufferBytes));
    const int64_t framesPerBuffer = bufferBytes / frameBytes;
    for (;;) {
        const int64_t frames = source.Read(buffer.data(), framesPerBuffer, error);
        if (frames < 0)
            return false;
        if (frames == 0)
            break;
        engine->Feed(buffer.data(), static_cast<int32_t>(frames * frameBytes));
        result.buffers += 1;
        result.wholeBlocks += frames / BLOCK_FRAMES;
        if (options.progress)
            options.progress(result.buffers * framesPerBuffer, format.frames);
    }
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
