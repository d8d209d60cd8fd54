/*
 * Turns one Analysis into what the user sees: a text report, a JSON line, or notes. PrintText and
 * PrintJson both take the loudness figure from LufsOf and its explanation from LufsNatureOf, so
 * the two outputs agree on when there is no figure. PrintText also shows the reason from
 * NothingMeasured, which the JSON line leaves out. The functions only read the Analysis and share
 * no state, so they can be called in any order.
 */
#include "Report.h"

#include "ProfileFormat.h"

#include <algorithm>

std::optional<TrackLoudness> LoudnessOf(const Analysis& a)
{
    const std::vector<double>& powers = a.loudness.BlockPowers();
    if (!a.loudness.Started() || powers.empty())
        return std::nullopt;
    TrackLoudness t;
    t.blockPowers = powers;
    // Each block stands for an equal share of the track's frames: 480000 frames over 100 powers
    // weigh 4800 each. The floor of 1 keeps the weight above zero when the frame count is not
    // positive, and the check above rules out a division by zero.
    t.blockWeight = static_cast<double>(std::max<int64_t>(a.format.frames, 1)) / static_cast<double>(powers.size());
    return t;
}

// With no block powers, lufs is left as it was, so callers must read it only after true.
bool LufsOf(const Analysis& a, double& lufs) { return !a.loudness.BlockPowers().empty() && a.loudness.Lufs(lufs); }

std::string LufsNatureOf(const Analysis& a)
{
    const size_t blocks = a.loudness.BlockPowers().size();
    // The rate is blamed only if configuring succeeded; a refused track says "nothing measured"
    // even at a low rate.
    if (!a.loudness.Started())
        return "no estimate: " + (a.format.sampleRate < LOUDNESS_MIN_RATE && a.configureResult == PA_OK
                                      ? "the rate is below " + std::to_string(LOUDNESS_MIN_RATE) + " Hz"
                                      : std::string("nothing measured"));
    if (blocks == 0)
        return "no estimate: nothing measured";
    double lufs = 0.0;
    if (!a.loudness.Lufs(lufs))
        return LufsNature(blocks) + ": none above the " + Fixed(LOUDNESS_ABSOLUTE_GATE, "%.0f") + " LUFS gate";
    return LufsNature(blocks);
}

void PrintJson(std::ostream& out, const Analysis& a)
{
    double lufs = 0.0;
    // ProfileJsonMembers has to supply bare members without braces, since they are spliced into
    // this object. A missing loudness is an unquoted null.
    out << "{\"file\":" << JsonString(a.file) << ",\"duration\":" << a.duration
        << ",\"decodedTo16Bit\":" << (a.format.decodedTo16Bit ? "true" : "false") << ","
        << ProfileJsonMembers(a.profile) << ",\"lufs\":" << (LufsOf(a, lufs) ? Fixed(lufs) : "null")
        << ",\"lufsNature\":" << JsonString(LufsNatureOf(a)) << "}\n";
}

void PrintJsonError(std::ostream& out, const std::string& file, const std::string& error)
{
    out << "{\"file\":" << JsonString(file) << ",\"error\":" << JsonString(error) << "}\n";
}

void PrintText(std::ostream& out, const Analysis& a)
{
    const AudioFormat& f = a.format;
    const std::string n = std::to_string(f.channels);
    std::string fields = FieldLine("stored as", f.stored);
    fields += FieldLine("fed as", std::to_string(f.bitsPerSample) + "-bit PCM, " + std::to_string(f.sampleRate) +
                                      " Hz, " + n + (f.channels == 1 ? " channel" : " channels") +
                                      (f.decodedTo16Bit ? " (decoded to 16-bit)" : " (the file's own bytes)"));
    fields += FieldLine("duration",
                        std::to_string(a.duration) + " s (" + std::to_string(f.declaredFrames) + " frames)");
    fields += FieldLine("buffers", std::to_string(a.buffers) + " of up to " + std::to_string(a.bufferBytes) +
                                       " bytes, " + std::to_string(a.wholeBlocks) + " whole blocks of " +
                                       std::to_string(BLOCK_FRAMES) + " frames");
    if (a.framesDecoded > 0) {
        // The share is of f.frames, not the declaredFrames shown under duration: 48000 decoded of
        // 480000 gives 10.0%.
        const double share = 100.0 * static_cast<double>(a.framesDecoded) /
                             static_cast<double>(std::max<int64_t>(f.frames, 1));
        fields += FieldLine("decoded", std::to_string(a.framesDecoded) + " frames (" + Fixed(share, "%.1f") + "%), " +
                                           (a.sparse ? "only around the measured blocks" : "every one"));
    }
    const std::string nothing = NothingMeasured(a);
    if (!nothing.empty())
        fields += FieldLine("note", nothing);
    double lufs = 0.0;
    fields += FieldLine("lufs", (LufsOf(a, lufs) ? Fixed(lufs) : std::string("-")) +
                                    "  (EBU R128 integrated loudness, " + LufsNatureOf(a) + "; not part of the profile)");
    out << FullView(a.file, fields, a.profile) << "\n";
}

std::string NothingMeasured(const Analysis& a)
{
    // The same failed configuration means two things, told apart by length: from 1 s up the track
    // is too long, below that it falls through to too short.
    if (a.configureResult != PA_OK && a.duration >= 1) {
        // A length the header declares (or lies about) beyond the engine's count of blocks.
        return "too long to measure: " + std::to_string(a.duration) + " s at " +
               std::to_string(a.format.sampleRate) + " Hz is more blocks than the engine counts: no profile built";
    }
    if (a.configureResult != PA_OK)
        return Words(CauseOf(CauseKind::TooShort)) + ": no profile built";
    if (a.wholeBlocks == 0) {
        return "nothing measured: the buffers (" + std::to_string(a.bufferBytes) +
               " bytes) were all shorter than one block of " + std::to_string(BLOCK_FRAMES) + " frames";
    }
    return std::string();
}

std::string PlatformConverts(const Analysis& a)
{
    const std::string& stored = a.format.stored;
    // An extensible WAV gets the note even if its samples are fed as stored; other decoded files
    // get it only in a WAV container, so FLAC does not.
    if (!a.format.extensible && !(a.format.decodedTo16Bit && a.format.wavContainer))
        return std::string();
    return "the plug-in measures this file (" + stored +
           ") only after the platform converts it to plain PCM: where the converter cuts buffers of another size "
           "than --buffer-bytes, its figures differ from these";
}

std::vector<std::string> Notes(const Analysis& a)
{
    // A copy, so that adding the conversion note leaves the analysis unchanged.
    std::vector<std::string> notes = a.notes;
    const std::string converted = PlatformConverts(a);
    if (!converted.empty())
        notes.push_back(converted);
    return notes;
}
