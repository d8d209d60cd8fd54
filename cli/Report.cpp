/*
 * Turns a finished Analysis into output: a text report or one JSON line written to the caller's
 * stream, and strings of remarks that the caller prints itself. NothingMeasured is the shared
 * verdict: the text report shows it as a note, and main's exit status follows from it. No state is
 * kept between calls. The streams are not checked for failed writes, so the caller tests them
 * afterwards.
 */
#include "Report.h"

#include "ProfileFormat.h"

#include <algorithm>
#include <iomanip>

void PrintJson(std::ostream& out, const Analysis& a)
{
    out << "{\"file\":" << JsonString(a.file) << ",\"duration\":" << a.duration
        << ",\"decodedTo16Bit\":" << (a.format.decodedTo16Bit ? "true" : "false") << ","
        << ProfileJsonMembers(a.profile) << "}\n";
}

void PrintJsonError(std::ostream& out, const std::string& file, const std::string& error)
{
    out << "{\"file\":" << JsonString(file) << ",\"error\":" << JsonString(error) << "}\n";
}

void PrintText(std::ostream& out, const Analysis& a)
{
    const AudioFormat& f = a.format;
    out << a.file << "\n";
    out << "  stored as      " << f.stored << "\n";
    out << "  fed as         " << f.bitsPerSample << "-bit PCM, " << f.sampleRate << " Hz, " << f.channels
        << (f.channels == 1 ? " channel" : " channels")
        << (f.decodedTo16Bit ? " (decoded to 16-bit)" : " (the file's own bytes)") << "\n";
    out << "  duration       " << a.duration << " s (" << f.declaredFrames << " frames)\n";
    out << "  buffers        " << a.buffers << " of up to " << a.bufferBytes << " bytes, " << a.wholeBlocks
        << " whole blocks of " << BLOCK_FRAMES << " frames\n";
    // A file fed as stored counts no decoded frames and gets no such line. The divisor is at least
    // 1, so a track of 0 frames does not divide by zero.
    if (a.framesDecoded > 0) {
        out << "  decoded        " << a.framesDecoded << " frames (" << std::fixed << std::setprecision(1)
            << 100.0 * static_cast<double>(a.framesDecoded) / static_cast<double>(std::max<int64_t>(f.frames, 1))
            << "%), " << (a.sparse ? "only around the measured blocks" : "every one") << "\n";
        out.unsetf(std::ios::floatfield);
    }
    const std::string nothing = NothingMeasured(a);
    if (!nothing.empty())
        out << "  note           " << nothing << "\n";
    out << ProfileText(a.profile) << "\n";
}

std::string NothingMeasured(const Analysis& a)
{
    if (a.configureResult != PA_OK)
        return "shorter than one second, not measured: no profile built";
    // In 16-bit stereo a frame is 4 bytes, so --buffer-bytes 400 gives buffers of 100 frames; if
    // BLOCK_FRAMES is larger, no buffer holds a whole block.
    if (a.wholeBlocks == 0) {
        return "nothing measured: the buffers (" + std::to_string(a.bufferBytes) +
               " bytes) were all shorter than one block of " + std::to_string(BLOCK_FRAMES) + " frames";
    }
    return std::string();
}

std::string PlatformConverts(const Analysis& a)
{
    // libsndfile names a plain WAV file's container "WAV (...)", FFmpeg's libraries "WAV / WAVE (...)".
    const std::string& stored = a.format.stored;
    // The space in "WAV " keeps names such as "WAVEX" from matching; those files are caught by the
    // extensible flag instead. A plain 16-bit WAV meets neither condition and gives the empty
    // string.
    if (!a.format.extensible && !(a.format.decodedTo16Bit && stored.compare(0, 4, "WAV ") == 0))
        return std::string();
    return "the plug-in measures this file (" + stored +
           ") only after the platform converts it to plain PCM: where the converter cuts buffers of another size "
           "than --buffer-bytes, its figures differ from these";
}

std::vector<std::string> Notes(const Analysis& a)
{
    std::vector<std::string> notes = a.notes;
    const std::string converted = PlatformConverts(a);
    if (!converted.empty())
        notes.push_back(converted);
    return notes;
}
