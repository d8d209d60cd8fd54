// The causes both programs print: each kind's words, and the one rule for a length that is not
// the header's, which both its forms (frames at a rate, seconds) must apply alike.
#include "Causes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(Causes, EachKindHasItsWords)
{
    struct Case {
        Cause cause;
        const char* words;
    } const cases[] = {
        {CauseOf(CauseKind::NotAudio), "not an audio file"},
        {ChannelsCause(6), "6 channels: the plug-in measures mono and stereo"},
        {RateCause(2147483647), "2147483647 Hz: the plug-in measures rates up to 768000 Hz"},
        {CutShortCause("frame 9 of 10 cannot be read"), "truncated or damaged: frame 9 of 10 cannot be read"},
        {CutShortCause(""), "truncated or damaged"},
        {Cause{CauseKind::LengthDisagrees, 0, 3.5, 2.96, {}},
         "the header declares 3.5 s, 3.0 s decoded: measured what decodes"},
        {CauseOf(CauseKind::Changed), "changed while it was read"},
        {Cause{CauseKind::NoDecoder, 0, 0, 0, "0x80040217"},
         "no decoder in this system gives 8- or 16-bit PCM for this file: 0x80040217"},
        {Cause{CauseKind::NoDecoder, 1, 0, 0, {}}, "no decoder in this system gives PCM audio for this file"},
        {CauseOf(CauseKind::TooShort), "shorter than one second, not measured"},
        {Cause{CauseKind::TooLong, 3000000000, 0, 0, {}}, "too long to measure: 3000000000 s"},
        {Cause{CauseKind::DecoderCrashed, 11, 0, 0, "Segmentation fault"},
         "the decoder crashed (signal 11, Segmentation fault)"},
        {Cause{CauseKind::DecoderCrashed, 64, 0, 0, {}}, "the decoder crashed (signal 64, unknown)"},
        {Cause{CauseKind::TimedOut, 20, 0, 0, "playback did not end"}, "playback did not end within 20 s"},
        {OtherCause("is empty"), "is empty"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Words(c.cause), c.words);
}

TEST(Causes, ALengthIsANoteFromATenthOfASecondOnAndNeverLess)
{
    struct Case {
        int64_t declared, decoded, rate;
        bool noted;
    } const cases[] = {
        {44100 * 3, 44100 * 3, 44100, false},
        {44100 * 3 + 88, 44100 * 3, 44100, false},  // 2 ms
        {44100 * 3 + 4409, 44100 * 3, 44100, false},
        {44100 * 3 + 4410, 44100 * 3, 44100, true},
        {44100 * 3, 44100 * 3 + 4410, 44100, true},  // more decoded than declared
        {8000 + 799, 8000, 8000, false},
        {8000 + 800, 8000, 8000, true},
        {11025 + 1102, 11025, 11025, false},  // a tenth of 11025 frames rounds up to 1103
        {11025 + 1103, 11025, 11025, true},
        {std::numeric_limits<int64_t>::max(), 0, 44100, true},  // no overflow near the range's end
        {100, 0, 0, false},                                     // no rate, no length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.declared) + " declared, " + std::to_string(c.decoded) + " decoded at " +
                     std::to_string(c.rate));
        const std::optional<Cause> frames = LengthNote(c.declared, c.decoded, c.rate);
        ASSERT_EQ(frames.has_value(), c.noted);
        if (!c.noted || c.rate == 0)
            continue;
        EXPECT_EQ(frames->kind, CauseKind::LengthDisagrees);
        // The same lengths in seconds, as the host has them, come to the same verdict and words.
        if (c.declared < (int64_t{1} << 50)) {
            const double rate = static_cast<double>(c.rate);
            const std::optional<Cause> seconds = LengthNote(c.declared / rate, c.decoded / rate);
            ASSERT_TRUE(seconds.has_value());
            EXPECT_EQ(Words(*seconds), Words(*frames));
        }
    }
    // Just under the tenth in seconds, at rates whose tenth is a whole number of frames.
    for (const int64_t rate : {8000, 22050, 44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        const double r = static_cast<double>(rate);
        EXPECT_FALSE(LengthNote((rate * 3 + rate / 10 - 1) / r, 3.0));
        EXPECT_TRUE(LengthNote((rate * 3 + rate / 10) / r, 3.0));
    }
}
