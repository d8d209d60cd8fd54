/*
 * Makes causes as plain values and turns each into the sentence the user reads. The makers fill in
 * the kind and at most one more field, LengthNote decides whether two lengths differ enough to
 * mention, and Words picks the wording by kind. What count and detail mean depends on the kind, so
 * whoever fills a Cause and its case in Words have to agree.
 */
#include "Causes.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace {

std::string Seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

std::string WithDetail(const char* words, const std::string& detail)
{
    return detail.empty() ? std::string(words) : std::string(words) + ": " + detail;
}

}  // namespace

std::string Words(const Cause& c)
{
    switch (c.kind) {
    case CauseKind::NotAudio:
        return "not an audio file";
    case CauseKind::Channels:
        return std::to_string(c.count) + " channels: the plug-in measures mono and stereo";
    case CauseKind::Rate:
        return std::to_string(c.count) + " Hz: the plug-in measures rates up to " + std::to_string(MAX_MEASURED_RATE) +
               " Hz";
    case CauseKind::CutShort:
        return WithDetail("truncated or damaged", c.detail);
    case CauseKind::LengthDisagrees:
        return "the header declares " + Seconds(c.declared) + ", " + Seconds(c.decoded) +
               " decoded: measured what decodes";
    case CauseKind::Changed:
        return "changed while it was read";
    case CauseKind::NoDecoder:
        return WithDetail(c.count ? "no decoder in this system gives PCM audio for this file"
                                  : "no decoder in this system gives 8- or 16-bit PCM for this file",
                          c.detail);
    case CauseKind::TooShort:
        return "shorter than one second, not measured";
    case CauseKind::TooLong:
        return "too long to measure: " + std::to_string(c.count) + " s";
    case CauseKind::DecoderCrashed:
        return "the decoder crashed (signal " + std::to_string(c.count) + ", " +
               (c.detail.empty() ? "unknown" : c.detail) + ")";
    // The detail opens the sentence here, so it must read as a statement of what did not happen;
    // unlike in WithDetail, an empty one leaves a broken phrase.
    case CauseKind::TimedOut:
        return c.detail + " within " + std::to_string(c.count) + " s";
    // Leaves the switch for the return below, which hands the detail back untouched.
    case CauseKind::Other:
        break;
    }
    return c.detail;
}

Cause CauseOf(CauseKind kind) { return Cause{kind, 0, 0, 0, {}}; }
Cause ChannelsCause(int64_t channels) { return Cause{CauseKind::Channels, channels, 0, 0, {}}; }
Cause RateCause(int64_t rate) { return Cause{CauseKind::Rate, rate, 0, 0, {}}; }
Cause CutShortCause(std::string where) { return Cause{CauseKind::CutShort, 0, 0, 0, std::move(where)}; }
Cause OtherCause(std::string words) { return Cause{CauseKind::Other, 0, 0, 0, std::move(words)}; }

// With 10.0 s declared and 9.9 s decoded, the subtraction gives slightly less than 0.1 in binary,
// and the margin still lets it count. The comparison is negated so that a length that is not a
// number yields no note.
std::optional<Cause> LengthNote(double declaredSeconds, double decodedSeconds)
{
    // A hair under a tenth, so that frames compared exactly and their seconds agree.
    if (!(std::fabs(declaredSeconds - decodedSeconds) >= 0.1 - 1e-9))
        return std::nullopt;
    return Cause{CauseKind::LengthDisagrees, 0, declaredSeconds, decodedSeconds, {}};
}

std::optional<Cause> LengthNote(int64_t declaredFrames, int64_t decodedFrames, int64_t rate)
{
    if (rate <= 0)
        return std::nullopt;
    // Compared without multiplying: a header may declare a length near the 64-bit range.
    const int64_t apart = declaredFrames > decodedFrames ? declaredFrames - decodedFrames : decodedFrames - declaredFrames;
    // The tenth of a second is rounded up to whole frames: at 11025 Hz the bound is 1103, because
    // 1102 frames are just under a tenth.
    if (apart < (rate + 9) / 10)
        return std::nullopt;
    return Cause{CauseKind::LengthDisagrees, 0, static_cast<double>(declaredFrames) / static_cast<double>(rate),
                 static_cast<double>(decodedFrames) / static_cast<double>(rate), {}};
}
