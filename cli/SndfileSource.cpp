#include "SndfileSource.h"

#include "Pcm16.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace {

std::string FormatName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) {
        return "format 0x" + [format] {
            std::ostringstream s;
            s << std::hex << format;
            return s.str();
        }();
    }
    return info.name;
}

// Integer PCM of 8 or 16 bits stored uncompressed reaches the filter as it lies in the file;
// FLAC holds PCM too, but only its decoder's output would.
bool FedAsStored(int format)
{
    const int sub = format & SF_FORMAT_SUBMASK;
    const bool pcm816 = sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_16;
    return pcm816 && (format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC;
}

// Containers libsndfile seeks in by arithmetic on the frame size, given uncompressed samples.
bool ContainerSeeksExactly(int format)
{
    const int sub = format & SF_FORMAT_SUBMASK;
    const int type = format & SF_FORMAT_TYPEMASK;
    if (type == SF_FORMAT_FLAC)
        return true;
    const bool plain = sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 ||
                       sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_FLOAT ||
                       sub == SF_FORMAT_DOUBLE;
    const bool framed = type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_AIFF ||
                        type == SF_FORMAT_AU || type == SF_FORMAT_W64 || type == SF_FORMAT_RF64 ||
                        type == SF_FORMAT_CAF;
    return plain && framed;
}

// libsndfile's error text, without its closing full stop, to stand in brackets.
std::string Why(SNDFILE* file)
{
    std::string why = sf_strerror(file);
    if (!why.empty() && why.back() == '.')
        why.pop_back();
    return why;
}

void PutSample(uint8_t*& out, int bits, int16_t s)
{
    if (bits == 8) {
        // libsndfile gives 8-bit PCM as value * 256; the filter sees unsigned bytes.
        *out++ = static_cast<uint8_t>(s / 256 + 128);
    } else {
        const uint16_t u = static_cast<uint16_t>(s);
        *out++ = static_cast<uint8_t>(u & 0xFF);
        *out++ = static_cast<uint8_t>(u >> 8);
    }
}

}  // namespace

std::string SndfileSource::StoredName(int format)
{
    return FormatName(format & SF_FORMAT_TYPEMASK) + ", " + FormatName(format & SF_FORMAT_SUBMASK);
}

SndfileSource::~SndfileSource()
{
    if (file_ != nullptr)
        sf_close(file_);
}

bool SndfileSource::Open(const std::string& path, std::string& error)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return Refuse(OtherCause("is a directory"), error);
    }
    SF_INFO info{};
    // libsndfile keeps the error of a failed open in one global: files opened at once take turns.
    static std::mutex openLock;
    std::lock_guard<std::mutex> lock(openLock);
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        std::string why = Why(nullptr);
        switch (sf_error(nullptr)) {
        case SF_ERR_SYSTEM: {
            // "System error : No such file or directory." -> "No such file or directory"
            const size_t colon = why.find(" : ");
            if (colon != std::string::npos)
                why = why.substr(colon + 3);
            return Refuse(OtherCause(why), error);
        }
        case SF_ERR_UNRECOGNISED_FORMAT:
            return Refuse(Cause{CauseKind::NotAudio, 0, 0, 0, why}, error);
        default:
            return Refuse(CutShortCause(why), error);
        }
    }
    format_.sampleRate = info.samplerate;
    format_.channels = info.channels;
    format_.frames = info.frames;
    format_.declaredFrames = info.frames;
    format_.decodedTo16Bit = !FedAsStored(info.format);
    format_.extensible = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX;
    format_.wavContainer = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV || format_.extensible;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    format_.bitsPerSample = (!format_.decodedTo16Bit && sub != SF_FORMAT_PCM_16) ? 8 : 16;
    format_.stored = StoredName(info.format);
    seeksExactly_ = info.seekable != 0 && ContainerSeeksExactly(info.format);

    if (!MeasurableLayout(error))
        return false;
    if (info.frames < 0 || info.frames == SF_COUNT_MAX)
        return Refuse(CutShortCause("its length is unknown (an unfinished stream)"), error);
    if (!CheckDeclaredData(error))
        return false;
    if (format_.decodedTo16Bit) {
        // Decoders that overshoot full scale must clip, not wrap.
        sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    return true;
}

// libsndfile quietly shortens a chunk that claims more than the file holds; its log keeps
// the claim ("data : 88200 (should be 4000)"), and that is a truncated file. The container's
// own size may exceed the file by the one pad byte some writers leave out.
bool SndfileSource::CheckDeclaredData(std::string& error)
{
    char log[8192] = {};
    sf_command(file_, SFC_GET_LOG_INFO, log, sizeof log);
    std::istringstream lines(log);
    std::string line, container;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        const std::string chunk = line.substr(start, 4);
        const bool data = chunk == "data" || chunk == "SSND";
        if (!data && chunk != "RIFF" && chunk != "FORM")
            continue;
        const size_t colon = line.find(':', start);
        const size_t should = line.find("(should be", start);
        if (colon == std::string::npos || should == std::string::npos)
            continue;
        const long long declared = std::strtoll(line.c_str() + colon + 1, nullptr, 10);
        const long long present = std::strtoll(line.c_str() + should + 10, nullptr, 10);
        if (data && declared > present) {
            Refuse(CutShortCause("the header declares " + std::to_string(declared) +
                                 " bytes of audio data but only " + std::to_string(present) + " are present"),
                   error);
            // The lengths in seconds, for the note on what another reader decodes of it.
            if (present > 0 && format_.frames > 0) {
                const double bytesPerSecond = static_cast<double>(present) / format_.frames * format_.sampleRate;
                refusal_.declared = declared / bytesPerSecond;
                refusal_.decoded = present / bytesPerSecond;
            }
            return false;
        }
        if (!data && declared - present > 1 && container.empty()) {
            container = "the header declares a " + std::to_string(declared + 8) + "-byte file but only " +
                        std::to_string(present + 8) + " bytes are present";
        }
    }
    // Only the container says so when the file ends inside the data chunk's header.
    return container.empty() || Refuse(CutShortCause(container), error);
}

int64_t SndfileSource::Read(uint8_t* out, int64_t maxFrames, std::string& error)
{
    const size_t samples = static_cast<size_t>(maxFrames) * static_cast<size_t>(format_.channels);
    sf_count_t got;
    if (format_.decodedTo16Bit) {
        if (doubles_.size() < samples)
            doubles_.resize(samples);
        got = sf_readf_double(file_, doubles_.data(), maxFrames);
    } else {
        if (shorts_.size() < samples)
            shorts_.resize(samples);
        got = sf_readf_short(file_, shorts_.data(), maxFrames);
    }
    if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
        Refuse(CutShortCause("after frame " + std::to_string(position_) + " of " + std::to_string(format_.frames) +
                             " (" + Why(file_) + ")"),
               error);
        return -1;
    }
    const size_t n = static_cast<size_t>(got) * static_cast<size_t>(format_.channels);
    if (!format_.decodedTo16Bit && format_.bitsPerSample == 16) {
        // libsndfile's shorts are the filter's little-endian bytes already.
        static_assert(sizeof(short) == 2, "16-bit samples");
        std::memcpy(out, shorts_.data(), n * sizeof(short));
    } else {
        for (size_t i = 0; i < n; ++i)
            PutSample(out, format_.bitsPerSample, format_.decodedTo16Bit ? To16Bit(doubles_[i]) : shorts_[i]);
    }
    position_ += got;
    framesRead_ += got;
    return got;
}

int64_t SndfileSource::ReadAt(int64_t frame, uint8_t* out, int64_t maxFrames, std::string& error)
{
    if (frame != position_) {
        if (sf_seek(file_, frame, SEEK_SET) != frame) {
            Refuse(CutShortCause("cannot seek to frame " + std::to_string(frame) + " of " +
                                 std::to_string(format_.frames)),
                   error);
            return -1;
        }
        position_ = frame;
    }
    return Read(out, maxFrames, error);
}

bool SndfileSource::Complete(std::string& error) { return ReachedTheEnd(position_, error); }
