// An audio file read back as the PCM bytes a media pipeline hands the filter: 8-bit unsigned or
// 16-bit little-endian, frames interleaved. Four readers stand behind it: libFLAC for native
// FLAC, frame by frame from an index of its own; libsndfile, which reads PCM containers (and FLAC
// the index cannot account for) exactly at any frame; libmpg123 for the MP3 files whose frames the
// header scan finds; and FFmpeg's libraries for the other compressed formats and for what the
// others refuse.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Causes.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "16-bit samples are handed on as they lie in memory, which must be little-endian"
#endif

struct AudioFormat {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitsPerSample = 0;    // what the engine is fed: 8 or 16
    int64_t frames = 0;           // frames the stream holds (as far as known before reading it)
    int64_t declaredFrames = 0;   // frames the header declares: the track's duration to the host
    bool decodedTo16Bit = false;  // not 8/16-bit integer PCM as stored: decoded first
    bool extensible = false;      // a WAV header of WAVE_FORMAT_EXTENSIBLE, which the filter does not take
    bool wavContainer = false;    // a RIFF/WAVE file, which the platform's WAVE parser reads
    std::string stored;           // the file's own encoding, e.g. "WAV 24-bit PCM"
};

class AudioSource {
public:
    virtual ~AudioSource() = default;

    const AudioFormat& Format() const { return format_; }
    int32_t FrameBytes() const { return format_.channels * (format_.bitsPerSample / 8); }

    // Whether ReadAt gives the very bytes a Read from the start would give there, and Format().frames
    // is the exact length such a Read reaches.
    virtual bool SeeksExactly() const = 0;

    // Reads up to maxFrames frames into out as the filter would see them; returns the frames
    // read (0 at the end), or -1 with the reason when the file cannot be read on.
    virtual int64_t Read(uint8_t* out, int64_t maxFrames, std::string& error) = 0;

    // Read from the given frame on; the same bytes as a Read that had reached it.
    virtual int64_t ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error) = 0;

    // After the last Read: false with the reason where the file cannot be measured as read.
    virtual bool Complete(std::string& error) = 0;

    // Frames a decoder produced so far (pre-roll included); 0 for PCM read as stored.
    virtual int64_t FramesDecoded() const = 0;

    // Whether the file changed while it was read (cut short by another program): what was read
    // of it is then not the file.
    virtual bool Changed() const { return false; }

    // Whether the file's own index (an Ogg file's page positions) failed the reader while it
    // sought by it: the file is then to be read from its start.
    virtual bool IndexMisled() const { return false; }

    // What the report should say of the reading (another length than declared, ...).
    const std::vector<std::string>& Notes() const { return notes_; }

    // Why the last Open, Read or Complete that failed through Refuse failed; Other when none did.
    const Cause& Refusal() const { return refusal_; }

protected:
    // Open's check of the stream's rate and channels: false, with the reason, where the engine
    // cannot measure it.
    bool MeasurableLayout(std::string& error)
    {
        if (format_.channels > 2)
            return Refuse(ChannelsCause(format_.channels), error);
        if (format_.channels < 1 || format_.sampleRate < 1)
            return Refuse(CutShortCause("a header with no channels or no sample rate"), error);
        return true;
    }

    // Notes a length that differs from the header's by as much as the one rule says.
    void NoteLength(int64_t declared, int64_t decoded)
    {
        if (const std::optional<Cause> note = LengthNote(declared, decoded, format_.sampleRate))
            notes_.push_back(Words(*note));
    }

    // Complete for a reader whose header gives the length: false, with the reason, where the reads
    // stopped at `position` short of it.
    bool ReachedTheEnd(int64_t position, std::string& error)
    {
        if (position >= format_.frames)
            return true;
        return Refuse(CutShortCause("the header declares " + std::to_string(format_.frames) + " frames but only " +
                                    std::to_string(position) + " could be read"),
                      error);
    }

    // Keeps the cause for the caller's decisions and gives its words: always false.
    bool Refuse(Cause cause, std::string& error)
    {
        error = Words(cause);
        refusal_ = std::move(cause);
        return false;
    }

    AudioFormat format_;
    std::vector<std::string> notes_;
    Cause refusal_;
};
