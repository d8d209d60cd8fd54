// The host's WAV header reader: the duration it gives the acquirer and the files it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "WavHeader.h"
#include "wav_bytes.h"

namespace {

using wav_bytes::Build;
using wav_bytes::Wav;

TEST(WavHeader, DurationIsWholeSecondsOfWholeFrames)
{
    struct Case {
        const char* what;
        Wav wav;
        int32_t seconds;
        uint64_t frames;
    };
    Wav stereo16;
    // The default format has 4 bytes a frame, so these 705596 bytes are 176399 frames. Divided by
    // 44100 that is just under 4, and the duration must be cut to 3, not rounded up.
    stereo16.dataBytes = stereo16.dataPresent = 44100 * 4 * 3 + 4 * 44099;  // 3 s and one frame short of 4
    Wav stereo8;
    stereo8.bits = 8;
    stereo8.rate = 8000;
    // 33001 bytes at 2 bytes a frame give 16500 frames with one byte left over, which must not
    // count; 16500 / 8000 is cut to 2 seconds.
    stereo8.dataBytes = stereo8.dataPresent = 8000 * 2 * 2 + 2 * 500 + 1;  // 2 s, 500 frames, a stray byte
    stereo8.extraChunk = "odd";                                            // padded to an even size
    Wav coverArt;                                                          // several MB of pictures before the audio
    // 5 << 20 is 5242880 bytes, an even size, so Build adds no pad byte here. The reader has to
    // step over the whole chunk to reach fmt.
    coverArt.extraChunk = std::string(5 << 20, 'j');
    coverArt.dataBytes = coverArt.dataPresent = 44100 * 4;
    Wav tiny;
    tiny.dataBytes = tiny.dataPresent = 500 * 4;
    // Both data sizes stay 0: a header without audio is still playable, with no frames and no
    // duration.
    Wav empty;
    const Case cases[] = {
        {"16-bit stereo", stereo16, 3, 44100 * 3 + 44099},
        {"8-bit stereo after an odd chunk", stereo8, 2, 16500},
        {"after a 5 MB chunk", coverArt, 1, 44100},
        {"shorter than a second", tiny, 0, 500},
        {"no frames", empty, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = Build(c.wav);
        WavInfo info;
        std::string error;
        ASSERT_EQ(WavVerdict::Playable, ParseWavHeader(bytes.data(), bytes.size(), bytes.size(), info, error)) << error;
        EXPECT_EQ(info.durationSeconds, c.seconds);
        EXPECT_EQ(info.frames, c.frames);
        EXPECT_EQ(info.channels, c.wav.channels);
        EXPECT_EQ(info.sampleRate, c.wav.rate);
        EXPECT_EQ(info.bitsPerSample, c.wav.bits);
    }
}

// A data chunk that runs past the file's end plays what the file holds, its length noted by the
// one rule both programs apply: from a tenth of a second on.
TEST(WavHeader, ADataChunkPastTheEndPlaysWhatItHolds)
{
    // Counts are in frames, so a tenth of a second is 4410 of them. The first case lacks 88, about
    // 2 ms, and gets no note; the second lacks 22050 and gets one.
    struct Case {
        const char* what;
        uint32_t declared, present;  // frames of 16-bit stereo at 44100 Hz
        int32_t seconds;
        const char* note;  // or empty
    } const cases[] = {
        {"2 ms short", 3 * 44100 + 88, 3 * 44100, 3, ""},
        {"half a second short", 3 * 44100 + 22050, 3 * 44100, 3,
         "the header declares 3.5 s, 3.0 s decoded: measured what decodes"},
        {"two seconds of four", 4 * 44100, 2 * 44100, 2, "the header declares 4.0 s, 2.0 s decoded: measured what decodes"},
        {"whole", 44100, 44100, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wav wav;
        // Four bytes a frame: two channels of two bytes each, the defaults of Wav.
        wav.dataBytes = c.declared * 4;
        wav.dataPresent = c.present * 4;
        const std::vector<uint8_t> bytes = Build(wav);
        WavInfo info;
        std::string error;
        ASSERT_EQ(WavVerdict::Playable, ParseWavHeader(bytes.data(), bytes.size(), bytes.size(), info, error)) << error;
        EXPECT_EQ(info.frames, c.present);
        // The size reported is the one present, not the one declared: in the half-second case
        // 529200 bytes, where the header says 617400.
        EXPECT_EQ(info.dataBytes, c.present * 4);
        EXPECT_EQ(info.durationSeconds, c.seconds);
        const std::optional<Cause> note = WavLengthNote(info);
        // A missing note is compared as an empty string, so the cases with an empty text require
        // that nothing is noted.
        EXPECT_EQ(note ? Words(*note) : std::string(), c.note);
    }
}

TEST(WavHeader, RefusesOrHandsOnWhatTheFilterDoesNotTakeWithAReason)
{
    // PlatformConverts is expected for sample formats that the filter itself does not take,
    // Refused for what conversion would not help or for a damaged header. The files carry no
    // audio, so the header alone decides.
    struct Case {
        const char* what;
        Wav wav;
        WavVerdict verdict;
        const char* reason;  // how the message starts
    };
    Wav bits24;
    bits24.bits = 24;
    Wav bits32;
    bits32.bits = 32;
    // Only the tag changes; bits stays at 16, which is why the expected reason says 16-bit float.
    Wav floatTag;
    floatTag.tag = 3;
    Wav extensible;
    extensible.tag = 0xFFFE;
    extensible.subFormat = 1;
    Wav extensibleFloat = extensible;
    extensibleFloat.subFormat = 3;
    extensibleFloat.bits = 32;
    Wav six;
    six.channels = 6;
    // Wrong in two ways, format and channel count. The channel count must win: the verdict is
    // Refused, not PlatformConverts.
    Wav sixFloat = six;
    sixFloat.tag = 3;
    sixFloat.bits = 32;
    Wav unplayable;
    // One more than a signed 32-bit integer holds, so the message must print the rate as unsigned.
    // Build's byte rate, rate times 4, wraps to 0 here, yet the reason must still be the rate.
    unplayable.rate = 0x80000000u;
    Wav unmeasured;
    unmeasured.rate = 0x7FFFFFFFu;
    Wav highest;
    // One above the limit of 768000, which pins down the boundary.
    highest.rate = 768001;
    Wav badAlign;
    // 16-bit stereo needs 4, so 3 contradicts the other fields.
    badAlign.blockAlign = 3;
    Wav noChannels;
    noChannels.channels = 0;
    // Left at 0, Build would derive the block align from the channel count and write 0 too; the
    // explicit 4 keeps that field nonzero.
    noChannels.blockAlign = 4;
    Wav dataFirst;
    dataFirst.dataBeforeFormat = true;
    const Case cases[] = {
        {"24-bit", bits24, WavVerdict::PlatformConverts, "24-bit PCM"},
        {"32-bit", bits32, WavVerdict::PlatformConverts, "32-bit PCM"},
        {"IEEE float", floatTag, WavVerdict::PlatformConverts, "16-bit float"},
        {"extensible PCM", extensible, WavVerdict::PlatformConverts,
         "16-bit PCM in a WAVE_FORMAT_EXTENSIBLE header: the filter takes only plain PCM (format tag 1); convert it "
         "with `sox IN -t wavpcm OUT`"},
        {"extensible float", extensibleFloat, WavVerdict::PlatformConverts, "32-bit float"},
        {"six channels", six, WavVerdict::Refused, "6 channels: the plug-in measures mono and stereo"},
        {"six channels of float", sixFloat, WavVerdict::Refused, "6 channels: the plug-in measures mono and stereo"},
        {"a rate the parser cannot play", unplayable, WavVerdict::Refused,
         "2147483648 Hz: the plug-in measures rates up to 768000 Hz"},
        {"the largest rate in a header", unmeasured, WavVerdict::Refused,
         "2147483647 Hz: the plug-in measures rates up to 768000 Hz"},
        {"just above the highest rate", highest, WavVerdict::Refused, "768001 Hz:"},
        {"block align", badAlign, WavVerdict::Refused, "truncated or damaged:"},
        {"no channels", noChannels, WavVerdict::Refused, "truncated or damaged:"},
        {"data before fmt", dataFirst, WavVerdict::Refused, "truncated or damaged:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = Build(c.wav);
        WavInfo info;
        std::string error;
        EXPECT_EQ(c.verdict, ParseWavHeader(bytes.data(), bytes.size(), bytes.size(), info, error));
        // Only the start of the message is compared, so a reason such as "24-bit PCM" may be
        // followed by further advice.
        EXPECT_EQ(error.compare(0, std::strlen(c.reason), c.reason), 0) << error;
    }
}

TEST(WavHeader, RefusesFilesCutShortInTheirHeader)
{
    Wav wav;
    wav.dataBytes = wav.dataPresent = 400;
    // The layout is 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header, then 400
    // of audio. The cuts at 11, 30 and 40 bytes follow from it; the last leaves the data id
    // without its size.
    const std::vector<uint8_t> whole = Build(wav);
    // Cut inside the RIFF header, inside fmt, and before the data chunk's header is complete.
    for (size_t cut : {size_t(0), size_t(11), size_t(12 + 8 + 10), size_t(12 + 24 + 4)}) {
        SCOPED_TRACE(cut);
        WavInfo info;
        std::string error;
        // The cut is passed for both sizes, so the file itself seems to end there. Which verdict
        // comes back is left open, as long as it is not Playable and a reason is given.
        EXPECT_NE(WavVerdict::Playable, ParseWavHeader(whole.data(), cut, cut, info, error));
        EXPECT_FALSE(error.empty());
    }
    // All but the first id looks like a WAV file, so that id alone must lead to NotWav.
    const uint8_t text[] = "RIFX\0\0\0\0WAVEfmt ";
    WavInfo info;
    std::string error;
    EXPECT_EQ(WavVerdict::NotWav, ParseWavHeader(text, sizeof text, sizeof text, info, error));
}

}  // namespace

// The platform may convert what the filter does not take; the header still tells the exact length.
TEST(WavHeader, RefusedFormatsStillHaveTheirLength)
{
    struct Case {
        const char* what;
        uint16_t tag, bits;
    };
    const Case cases[] = {{"24-bit", 1, 24}, {"IEEE float", 3, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wav wav;
        wav.tag = c.tag;
        wav.bits = c.bits;
        // Evaluated from left to right, so the halving comes last and stays exact: 661500 bytes at
        // 24 bits, 882000 at 32.
        wav.dataBytes = wav.dataPresent = 44100 * 2 * (c.bits / 8) * 5 / 2;  // 2.5 s
        const std::vector<uint8_t> bytes = Build(wav);
        WavInfo info;
        std::string error;
        EXPECT_EQ(WavVerdict::PlatformConverts, ParseWavHeader(bytes.data(), bytes.size(), bytes.size(), info, error));
        // Both formats come to 110250 frames, at 6 and 8 bytes each. The info must be filled in
        // although the verdict is not Playable, and 2.5 s is again cut to 2.
        EXPECT_EQ(info.frames, 44100u * 5 / 2);
        EXPECT_EQ(info.durationSeconds, 2);
    }
}
