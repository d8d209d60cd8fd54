// Why a file was not measured, or what is worth saying of one that was, as a value: the
// readers, orlo-level and orlo-host decide by its kind, and Words gives it the one wording both
// programs print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class CauseKind {
    NotAudio,         // no reader takes it and its first bytes are of no audio format
    Channels,         // more than two channels (count)
    Rate,             // a rate above what the host passes on (count: Hz)
    CutShort,         // truncated or damaged (detail: where, in the reader's terms; declared and
                      // decoded: the header's length and what the file holds, in seconds, where known)
    LengthDisagrees,  // measured, but its length is not the header's (declared, decoded: seconds)
    Changed,          // another program changed the file while it was read
    NoDecoder,        // no decoder in this system gives PCM the plug-in takes (detail: the platform's code;
                      // count 1: no PCM of any kind, where the graph has no filter to take it)
    TooShort,         // shorter than one second: the acquirer takes no zero duration
    TooLong,          // a duration in seconds beyond the host's 32-bit count (count: seconds)
    DecoderCrashed,   // a decoder library took its process down (count: signal; detail: its name)
    TimedOut,         // a step of the host's did not finish within its bound (detail: what did not
                      // happen; count: the bound in seconds)
    Other,            // a reason of its own, already in words (detail)
};

struct Cause {
    CauseKind kind = CauseKind::Other;
    int64_t count = 0;
    double declared = 0, decoded = 0;
    std::string detail;
};

// The cause as both programs print it after the file's name.
std::string Words(const Cause& cause);

// The highest sample rate the host passes on: above it no recording exists, and the platform's
// parser would try to play the file for as long as the play bound allows.
constexpr int64_t MAX_MEASURED_RATE = 768000;

// A cause that needs no more than its kind.
Cause CauseOf(CauseKind kind);
Cause ChannelsCause(int64_t channels);
Cause RateCause(int64_t rate);
Cause CutShortCause(std::string where);
Cause OtherCause(std::string words);

// The one rule for a length that disagrees with the header's, in both programs: what decodes is
// measured, never refused for it; a difference of a tenth of a second or more is a note, a
// smaller one (an encoder's padding, a header rounded) is nothing to say.
std::optional<Cause> LengthNote(double declaredSeconds, double decodedSeconds);
// The same for counts of frames at a rate, compared exactly.
std::optional<Cause> LengthNote(int64_t declaredFrames, int64_t decodedFrames, int64_t rate);
