#include "Analysis.h"

#include "BlockCarry.h"
#include "CrtRandom.h"
#include "FfmpegModule.h"
#include "FlacSource.h"
#include "Mp3Source.h"
#include "SndfileSource.h"
#include "TrackList.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// A file another program cut short while it was read: what was read of it is not the file, and
// no other reader is tried on it.
void FailIfChanged(bool changed)
{
    if (changed)
        throw std::runtime_error(Words(CauseOf(CauseKind::Changed)));
}

// Why a source failed: the cause it refused with, or its own words.
Cause SourceCause(const AudioSource& source, const std::string& error)
{
    const Cause& refusal = source.Refusal();
    return refusal.kind == CauseKind::Other && refusal.detail.empty() ? OtherCause(error) : refusal;
}

// Fails the analysis for cause: false.
bool Fail(Analysis& result, std::string& error, Cause cause)
{
    error = Words(cause);
    result.failure = std::move(cause);
    return false;
}

void CountBuffer(int64_t framesPerBuffer, int64_t total, const AnalysisOptions& options, Analysis& result)
{
    result.buffers += 1;
    if (options.progress)
        options.progress(result.buffers * framesPerBuffer, total);
}

// The largest sample magnitude of a buffer of 8- or 16-bit PCM, full scale 1.
double BufferPeak(const uint8_t* data, int64_t samples, int32_t bitsPerSample)
{
    int32_t most = 0;
    if (bitsPerSample == 8) {
        for (int64_t i = 0; i < samples; ++i)
            most = std::max(most, std::abs(static_cast<int32_t>(data[i]) - 128));
        return most / 128.0;
    }
    for (int64_t i = 0; i < samples; ++i)
        most = std::max(most, std::abs(static_cast<int32_t>(static_cast<int16_t>(data[2 * i] | (data[2 * i + 1] << 8)))));
    return most / 32768.0;
}

// Every byte of the file, buffer by buffer, through the filter's carry of short buffers.
bool FeedAll(AudioSource& source, PreAnalyser& engine, int64_t framesPerBuffer, const AnalysisOptions& options,
             Analysis& result, std::string& error)
{
    const int32_t frameBytes = source.FrameBytes();
    std::vector<uint8_t> buffer(static_cast<size_t>(framesPerBuffer * frameBytes));
    BlockCarry carry;
    carry.Start(source.Format().channels, source.Format().bitsPerSample);
    for (;;) {
        const int64_t frames = source.Read(buffer.data(), framesPerBuffer, error);
        if (frames < 0)
            return Fail(result, error, SourceCause(source, error));
        if (frames == 0)
            return true;
        result.samplePeak = std::max(result.samplePeak, BufferPeak(buffer.data(), frames * source.Format().channels,
                                                                   source.Format().bitsPerSample));
        const int64_t held = carry.Held() / frameBytes;
        carry.Feed(engine, buffer.data(), static_cast<int32_t>(frames * frameBytes));
        // The blocks the engine was handed: the buffer's own, or those the carry filled.
        result.wholeBlocks += frames >= BLOCK_FRAMES ? frames / BLOCK_FRAMES : (held + frames) / BLOCK_FRAMES;
        CountBuffer(framesPerBuffer, source.Format().frames, options, result);
    }
}

// Reads the blocks the engine asks for, each from where it lies in the stream.
struct BlockReader {
    AudioSource& source;
    int64_t bufferStart;  // the current buffer's first frame
    std::vector<uint8_t> block;
    std::string& error;
    bool failed;
    std::optional<Cause> cause;  // where the short read is this walk's finding, not the source's

    static const uint8_t* Read(void* self, int32_t index)
    {
        BlockReader& r = *static_cast<BlockReader*>(self);
        const int64_t at = r.bufferStart + static_cast<int64_t>(index) * BLOCK_FRAMES;
        const int64_t got = r.source.ReadAt(at, r.block.data(), BLOCK_FRAMES, r.error);
        if (got == BLOCK_FRAMES)
            return r.block.data();
        if (got >= 0)
            r.cause = CutShortCause("frame " + std::to_string(at + got) + " of " +
                                    std::to_string(r.source.Format().frames) + " cannot be read");
        r.failed = true;
        return nullptr;
    }
};

// The same walk as FeedAll, of which only the blocks the engine measures are read. Buffers
// shorter than a block reach the engine through the carry as one block each, in stream order.
bool FeedSparse(AudioSource& source, PreAnalyser& engine, int64_t framesPerBuffer, const AnalysisOptions& options,
                Analysis& result, std::string& error)
{
    const int32_t frameBytes = source.FrameBytes();
    const int64_t total = source.Format().frames;
    const int64_t step = std::max<int64_t>(framesPerBuffer, BLOCK_FRAMES);
    BlockReader reader{source, 0, std::vector<uint8_t>(static_cast<size_t>(BLOCK_FRAMES) * frameBytes), error, false,
                       std::nullopt};
    int64_t counted = 0;  // buffers of the modelled stream passed so far
    for (int64_t start = 0; start < total; start += step) {
        const int64_t frames = std::min(step, total - start);
        reader.bufferStart = start;
        // A last short buffer stays in the carry, never filling a block.
        if (framesPerBuffer >= BLOCK_FRAMES || frames == BLOCK_FRAMES) {
            engine.FeedSparse(static_cast<int32_t>(frames * frameBytes), &BlockReader::Read, &reader);
            result.wholeBlocks += frames / BLOCK_FRAMES;
        }
        if (reader.failed)
            return Fail(result, error, reader.cause ? *reader.cause : SourceCause(source, error));
        const int64_t buffers = (std::min(start + step, total) + framesPerBuffer - 1) / framesPerBuffer;
        for (; counted < buffers; ++counted)
            CountBuffer(framesPerBuffer, total, options, result);
    }
    // A full read would have found a file that ends before its header says: so must this.
    if (total == 0)
        return true;
    const int64_t got = source.ReadAt(total - 1, reader.block.data(), 1, error);
    if (got == 0)
        return Fail(result, error, CutShortCause("its last frame cannot be read"));
    return got == 1 || Fail(result, error, SourceCause(source, error));
}

bool ChooseBuffer(const AudioSource& source, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    const int32_t frameBytes = source.FrameBytes();
    int64_t bufferBytes = options.bufferBytes;
    if (bufferBytes == 0)
        bufferBytes = static_cast<int64_t>(source.Format().sampleRate) * frameBytes;
    if (bufferBytes % frameBytes != 0)
        return Fail(result, error,
                    OtherCause("--buffer-bytes " + std::to_string(bufferBytes) + " is not a whole number of its " +
                               std::to_string(frameBytes) + "-byte frames"));
    if (bufferBytes > MAX_BUFFER_BYTES)
        return Fail(result, error,
                    OtherCause("one second of audio (" + std::to_string(bufferBytes) +
                               " bytes) is too large a buffer; give --buffer-bytes"));
    result.bufferBytes = static_cast<int32_t>(bufferBytes);
    return true;
}

// One run of the engine over the source, fed as the filter is.
bool Analyse(AudioSource& source, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    const AudioFormat& format = source.Format();
    const int64_t seconds = format.declaredFrames / format.sampleRate;
    // The host passes the duration as a signed 32-bit count of seconds.
    if (seconds > std::numeric_limits<int32_t>::max())
        return Fail(result, error, Cause{CauseKind::TooLong, seconds, 0, 0, {}});
    result.duration = static_cast<int32_t>(seconds);
    if (!ChooseBuffer(source, options, result, error))
        return false;

    // Without --seed, the sequence the plug-in draws, fresh for every track.
    SeededRandom seeded(options.seed);
    CrtRandom crt;
    std::unique_ptr<PreAnalyser> engine = options.seeded ? std::make_unique<PreAnalyser>(&SeededRandom::Next, &seeded)
                                                         : std::make_unique<PreAnalyser>(&CrtRandom::Next, &crt);
    // Result codes are ignored, as the filter ignores them: a refused Configure leaves the
    // engine idle and the record all zero, which is what the host would store.
    result.configureResult =
        engine->Configure(format.sampleRate, format.channels, format.bitsPerSample, result.duration);
    if (options.loudness && result.configureResult == PA_OK &&
        result.loudness.Start(format.sampleRate, format.channels))
        engine->SetBlockHook(&LoudnessEstimate::Hook, &result.loudness);

    const int64_t framesPerBuffer = result.bufferBytes / source.FrameBytes();
    result.sparse = source.SeeksExactly() && !options.fullRead;
    result.samplePeak = result.sparse ? -1.0 : 0.0;
    const bool fed = result.sparse ? FeedSparse(source, *engine, framesPerBuffer, options, result, error)
                                   : FeedAll(source, *engine, framesPerBuffer, options, result, error);
    FailIfChanged(source.Changed());
    if (!fed)
        return false;
    if (!source.Complete(error))
        return Fail(result, error, SourceCause(source, error));
    result.format = source.Format();
    result.framesDecoded = source.FramesDecoded();
    result.notes.insert(result.notes.end(), source.Notes().begin(), source.Notes().end());
    engine->Finish();
    engine->CopyProfile(&result.profile, sizeof result.profile);
    return true;
}

// A fresh result for the file.
Analysis Fresh(const std::string& path)
{
    Analysis a;
    a.file = path;
    return a;
}

// The source's format kept in the result even where the analysis fails.
bool AnalyseOpened(AudioSource& source, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    result.format = source.Format();
    return Analyse(source, options, result, error);
}

enum class Paged { Measured, Failed, NotByPages };

// An Ogg file of Vorbis or Opus sought by its pages' positions. NotByPages, with the reason in
// `why` where its pages gave one, for a file to be read from its start.
Paged AnalyseOggByPages(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& why,
                        std::string& error)
{
    const std::unique_ptr<AudioSource> ogg = OpenOggByPages(path, why);
    if (ogg == nullptr)
        return Paged::NotByPages;
    if (Analyse(*ogg, options, result, error))
        return Paged::Measured;
    result = Fresh(path);
    if (!ogg->IndexMisled())
        return Paged::Failed;
    why = error;
    return Paged::NotByPages;
}

bool AnalyseWithFfmpeg(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    std::string pagesWhy;
    const auto measured = [&] {
        if (!pagesWhy.empty())
            result.notes.insert(result.notes.begin(), pagesWhy + ": read from its start");
        return true;
    };
    if (!options.fullRead) {
        const Paged paged = AnalyseOggByPages(path, options, result, pagesWhy, error);
        if (paged != Paged::NotByPages)
            return paged == Paged::Measured;
        const std::unique_ptr<AudioSource> sparse = OpenWithFfmpeg(path, true, error);
        if (sparse != nullptr && Analyse(*sparse, options, result, error))
            return measured();
        // Timestamps that mislead a seek, or a packet that would not decode: decode every sample.
        result = Fresh(path);
    }
    const std::unique_ptr<AudioSource> source = OpenWithFfmpeg(path, false, error);
    return source != nullptr && AnalyseOpened(*source, options, result, error) && measured();
}

bool AnalyseScanned(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& error);

// An MP3 whose frames the header scan finds, in MPEG-1 stereo, through libmpg123, sparse or in
// full alike; the rest, and an MP3 that libmpg123 stops on, through FFmpeg's libraries.
bool AnalyseDecoded(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    // Sparse, a constant-bitrate MP3 has its frames placed by arithmetic, and only those around
    // the blocks read; frames not where it puts them (or damage) send it on to the scan.
    bool misplaced = false;
    if (!options.fullRead) {
        Mp3Frames placed;
        const Mp3Placement placement = PlaceMp3Frames(path, placed);
        FailIfChanged(placed.file != nullptr && placed.file->Changed());
        misplaced = placement == Mp3Placement::Misplaced;
        if (placement == Mp3Placement::Placed && Mp3Source::SettlesExactly(placed)) {
            Mp3Source source;
            std::string why;
            if (source.Open(std::move(placed), true, why) && AnalyseOpened(source, options, result, why))
                return true;
            misplaced = source.Misplaced();
            result = Fresh(path);
        }
    }
    if (AnalyseScanned(path, options, result, error)) {
        if (misplaced)
            result.notes.insert(result.notes.begin(), MP3_FRAMES_MISPLACED + std::string(": found by a scan of every frame"));
        return true;
    }
    return false;
}

// An MP3 through the scan of its frames, as AnalyseDecoded describes.
bool AnalyseScanned(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    Mp3Frames scan;
    const bool scanned = ScanMp3Frames(path, scan);
    FailIfChanged(scan.file != nullptr && scan.file->Changed());
    if (!scanned || !Mp3Source::SettlesExactly(scan))
        return AnalyseWithFfmpeg(path, options, result, error);
    std::string why;
    {
        Mp3Source source;
        if (source.Open(std::move(scan), !options.fullRead, why) && AnalyseOpened(source, options, result, why))
            return true;
    }
    result = Fresh(path);
    if (!AnalyseWithFfmpeg(path, options, result, error)) {
        error = why;
        return false;
    }
    result.notes.insert(result.notes.begin(), "libmpg123 stopped (" + why + "): decoded with FFmpeg's libraries");
    return true;
}

// Whether the file begins as the containers libsndfile reads exactly do (WAV, RF64, W64, AIFF,
// AU, CAF, FLAC): the others go to FFmpeg first, and libsndfile's MP3 and Ogg decoders, which
// would only be opened to be passed over, say nothing.
bool LooksExactForLibsndfile(const std::string& path)
{
    char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    const std::string magic(head, static_cast<size_t>(in.gcount()));
    for (const char* m : {"RIFF", "RF64", "riff", "FORM", ".snd", "caff", "fLaC"})
        if (magic == m)
            return true;
    return false;
}

// A native FLAC file through its own frame index. False for any file the index cannot account
// for, or a frame that does not decode: those are read as they were before it.
bool AnalyseIndexedFlac(const std::string& path, const AnalysisOptions& options, Analysis& result)
{
    FlacSource flac;
    std::string why;
    if (flac.Open(path, why))
        return AnalyseOpened(flac, options, result, why);
    FailIfChanged(flac.Changed());
    return false;
}

// Whether the file's first bytes are a container's or codec's magic, or a frame header.
bool AnnouncesAFormat(const std::string& path)
{
    unsigned char head[32] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return AudioContent(head, static_cast<size_t>(in.gcount())) != nullptr;
}

// Whether libsndfile would read the file with decoders of the kind FFmpeg's libraries already
// refused it with, to no gain: MPEG audio (by its name, an ID3v2 tag or a frame header where it
// begins), which its own libmpg123 decodes, printing notes on standard error; and Ogg, whose
// libvorbis leaks what it set up for a stream it refuses.
bool LibsndfileAddsNothing(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".mp1" || ext == ".mp2" || ext == ".mp3")
        return true;
    unsigned char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head), sizeof head))
        return false;
    return (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) || std::memcmp(head, "ID3", 3) == 0 ||
           std::memcmp(head, "OggS", 4) == 0;
}

// FLAC by its frame index first; libsndfile for what it reads exactly (PCM containers, FLAC);
// FFmpeg's libraries for the rest and for what libsndfile refuses; libsndfile's own decoders
// where FFmpeg cannot open a file.
bool AnalyseAny(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    result = Fresh(path);
    if (AnalyseIndexedFlac(path, options, result))
        return true;
    result = Fresh(path);
    const bool ffmpegFirst = !LooksExactForLibsndfile(path);
    std::string ffError, loadError;
    if (ffmpegFirst && AnalyseDecoded(path, options, result, ffError))
        return true;
    const bool ffmpegLoaded = FfmpegLoadable(loadError);
    if (ffmpegFirst && ffmpegLoaded && LibsndfileAddsNothing(path))
        return Fail(result, error, AnnouncesAFormat(path) ? OtherCause(ffError) : CauseOf(CauseKind::NotAudio));
    SndfileSource snd;
    std::string sndError;
    const bool opened = snd.Open(path, sndError);
    result = Fresh(path);
    Cause sndCause = opened ? Cause{} : SourceCause(snd, sndError);
    if (opened && snd.SeeksExactly()) {
        if (AnalyseOpened(snd, options, result, sndError))
            return true;
        // A header that disagrees with the data is refused by libsndfile, not by a player: decode
        // what is there. Other failures (a buffer size that does not fit, ...) stand.
        sndCause = result.failure;
        if (sndCause.kind != CauseKind::CutShort)
            return Fail(result, error, sndCause);
    }
    const bool refused = !opened || snd.SeeksExactly();
    if (!ffmpegFirst) {
        Analysis decoded = Fresh(path);
        if (AnalyseWithFfmpeg(path, options, decoded, ffError)) {
            // A data chunk longer than the file: what the other reader decoded is measured, with the
            // note the length rule gives, as the host notes it.
            if (sndCause.kind == CauseKind::CutShort && sndCause.declared > 0) {
                const std::optional<Cause> note = LengthNote(sndCause.declared, sndCause.decoded);
                if (note && std::find(decoded.notes.begin(), decoded.notes.end(), Words(*note)) == decoded.notes.end())
                    decoded.notes.insert(decoded.notes.begin(), Words(*note));
            } else if (opened || sndCause.kind == CauseKind::CutShort) {
                decoded.notes.insert(decoded.notes.begin(),
                                     "libsndfile refused it (" + sndError + "): decoded with FFmpeg's libraries");
            }
            result = std::move(decoded);
            return true;
        }
    }
    if (refused) {
        // In the words of the reader that knows the format: libsndfile for its containers,
        // FFmpeg's libraries for the rest; libsndfile's for a file whose first bytes announce
        // no format, which FFmpeg's probe may take for anything.
        if (ffmpegFirst && ffmpegLoaded && AnnouncesAFormat(path))
            return Fail(result, error, OtherCause(ffError));
        return Fail(result, error, ffmpegLoaded ? sndCause : OtherCause(sndError + "; " + loadError));
    }
    result = Fresh(path);
    return AnalyseOpened(snd, options, result, error);
}

// A buffer the header's rate or --buffer-bytes asks for may not fit in memory, and a file may
// change while it is read: that file fails, the others are still measured.
template <typename Run>
bool Guarded(std::string& error, Run run)
{
    try {
        return run();
    } catch (const std::bad_alloc&) {
        error = "not enough memory for its buffers";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

}  // namespace

bool AnalyseSource(AudioSource& source, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    return Guarded(error, [&] { return AnalyseOpened(source, options, result, error); });
}

FileStamp StampOf(const std::string& path)
{
    FileStamp s;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return s;
    s.known = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

bool AnalyseFile(const std::string& path, const AnalysisOptions& options, Analysis& result, std::string& error)
{
    const FileStamp stamp = StampOf(path);
    return Guarded(error, [&] {
        const bool ok = AnalyseAny(path, options, result, error);
        result.stamp = stamp;
        return ok;
    });
}
