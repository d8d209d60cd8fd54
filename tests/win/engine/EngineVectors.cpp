#include "EngineVectors.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// sin(2 pi num / den) by its Taylor series: basic operations only, so no C runtime's sin()
// can make the inputs differ between platforms.
double PortableSin(int64_t num, int64_t den)
{
    double frac = static_cast<double>(num % den) / static_cast<double>(den);
    if (frac > 0.5)
        frac -= 1.0;
    const double x = 2.0 * 3.14159265358979323846 * frac;
    const double x2 = x * x;
    double term = x, sum = x;
    for (int k = 1; k < 30; ++k) {
        term *= -x2 / static_cast<double>((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

int32_t RoundHalfUpTo16(double x)
{
    const double v = std::floor(x + 0.5);
    return v > 32767.0 ? 32767 : v < -32768.0 ? -32768 : static_cast<int32_t>(v);
}

int64_t Gcd(int64_t a, int64_t b)
{
    while (b != 0) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Produces the stream's 16-bit samples frame by frame.
class Generator {
public:
    explicit Generator(const EngineVector& v) : v_(v), noise_(v.seed * 2654435761u + 12345u)
    {
        if (v.wave == Wave::Sine || v.wave == Wave::Fade) {
            const int64_t period = v.rate / Gcd(v.hz, v.rate);
            for (int64_t i = 0; i < period; ++i) {
                table_.push_back(v.amplitude * PortableSin(i * v.hz, v.rate));
            }
        }
    }

    // Sample of channel c at frame i; frames arrive in order.
    int32_t Sample(int64_t i, int c)
    {
        switch (v_.wave) {
        case Wave::Silence:
            return 0;
        case Wave::Square:
            return (i & 1) ? -32768 : 32767;
        case Wave::Noise: {
            noise_ = noise_ * 1664525u + 1013904223u;
            const int32_t r = static_cast<int32_t>((noise_ >> 16) & 0xFFFF) - 32768;
            return r * v_.amplitude / 32768;
        }
        case Wave::Sine:
        case Wave::Fade: {
            const size_t n = table_.size();
            // The second channel a quarter period later at half the amplitude.
            const double s =
                c == 0 ? table_[static_cast<size_t>(i % n)] : 0.5 * table_[static_cast<size_t>((i + n / 4) % n)];
            if (v_.wave == Wave::Sine)
                return RoundHalfUpTo16(s);
            // Fading by a factor per second, by repeated multiplication.
            while (gainSecond_ < i / v_.rate) {
                gain_ *= 0.993;
                ++gainSecond_;
            }
            return RoundHalfUpTo16(gain_ * s);
        }
        }
        return 0;
    }

private:
    const EngineVector& v_;
    std::vector<double> table_;
    uint32_t noise_;
    double gain_ = 1.0;
    int64_t gainSecond_ = 0;
};

// The stream's PCM bytes in order: 8-bit unsigned or 16-bit little-endian, frames
// interleaved. A buffer may end inside a sample; the bytes simply run on.
class ByteStream {
public:
    ByteStream(const EngineVector& v, int32_t bytesPerSample)
        : gen_(v), channels_(v.channels), bytesPerSample_(bytesPerSample)
    {
    }

    uint8_t Next()
    {
        if (havePending_) {
            havePending_ = false;
            return pending_;
        }
        const int32_t s = gen_.Sample(frame_, channel_);
        if (++channel_ == channels_) {
            channel_ = 0;
            ++frame_;
        }
        if (bytesPerSample_ == 1)
            return static_cast<uint8_t>((s + 32768) >> 8);
        pending_ = static_cast<uint8_t>((s >> 8) & 0xFF);
        havePending_ = true;
        return static_cast<uint8_t>(s & 0xFF);
    }

private:
    Generator gen_;
    int channels_;
    int32_t bytesPerSample_;
    int64_t frame_ = 0;
    int channel_ = 0;
    uint8_t pending_ = 0;
    bool havePending_ = false;
};

}  // namespace

const std::vector<EngineVector>& EngineVectors()
{
    // name, rate, channels, bits, duration, streamSeconds, bufferBytes, wave, hz, amplitude, seed, builds
    static const std::vector<EngineVector> vectors = {
        {"sine1k_44100_s16_stereo_full", 44100, 2, 16, 30, 30, 0, Wave::Sine, 1000, 32767, 1, true},
        {"sine1k_44100_s16_stereo_full_seed99", 44100, 2, 16, 30, 30, 0, Wave::Sine, 1000, 32767, 99, true},
        {"sine1k_44100_s16_stereo_half", 44100, 2, 16, 30, 30, 0, Wave::Sine, 1000, 16384, 2, true},
        {"sine1k_8000_s16_mono", 8000, 1, 16, 100, 100, 0, Wave::Sine, 1000, 32767, 3, true},
        {"sine440_48000_u8_stereo", 48000, 2, 8, 60, 60, 0, Wave::Sine, 440, 32767, 4, true},
        {"sine1k_22050_u8_mono", 22050, 1, 8, 20, 20, 0, Wave::Sine, 1000, 12000, 5, true},
        {"noise_44100_s16_stereo", 44100, 2, 16, 40, 40, 0, Wave::Noise, 0, 20000, 6, true},
        {"noise_32000_u8_mono", 32000, 1, 8, 15, 15, 0, Wave::Noise, 0, 3000, 7, true},
        {"silence_44100_s16_stereo", 44100, 2, 16, 20, 20, 0, Wave::Silence, 0, 0, 8, true},
        {"silence_8000_u8_mono", 8000, 1, 8, 10, 10, 0, Wave::Silence, 0, 0, 9, true},
        {"sine1k_96000_s16_stereo", 96000, 2, 16, 20, 20, 0, Wave::Sine, 1000, 30000, 10, true},
        {"sine1k_7999_s16_mono", 7999, 1, 16, 30, 30, 0, Wave::Sine, 1000, 30000, 11, true},
        {"square_11025_s16_mono", 11025, 1, 16, 10, 10, 0, Wave::Square, 0, 0, 12, true},
        {"sine700_12000_s16_stereo", 12000, 2, 16, 45, 45, 0, Wave::Sine, 700, 2000, 19, true},
        {"sine300_16000_u8_stereo", 16000, 2, 8, 25, 25, 0, Wave::Sine, 300, 25000, 20, true},
        {"sine2k_24000_s16_mono", 24000, 1, 16, 35, 35, 0, Wave::Sine, 2000, 500, 21, true},
        // Long tracks: the sampler spreads 500 blocks over them.
        {"fade_48000_s16_stereo_long", 48000, 2, 16, 600, 600, 0, Wave::Fade, 1000, 32767, 13, true},
        {"fade_24000_u8_mono_long", 24000, 1, 8, 1500, 1500, 0, Wave::Fade, 450, 32767, 18, true},
        // Buffers that are not whole blocks: each drops its tail.
        {"sine1k_44100_s16_stereo_buffers22050", 44100, 2, 16, 180, 180, 22050 * 4, Wave::Sine, 1000, 32767, 14, true},
        {"noise_16000_s16_mono_partial_frames", 16000, 1, 16, 30, 30, 3 * 2048 + 3, Wave::Noise, 0, 9000, 15, true},
        // More audio than the stated duration: sampling saturates at 500 blocks.
        {"sine1k_44100_s16_stereo_outlasts", 44100, 2, 16, 10, 30, 0, Wave::Sine, 1000, 8000, 16, true},
        // Fewer than 1024 frames in the stated duration: only block 0 is measured.
        {"sine100_1000_s16_mono_tiny", 1000, 1, 16, 1, 3, 4096, Wave::Sine, 100, 20000, 17, true},
        // Configure refuses 24 bits: the record stays all zero.
        {"refused_24bit", 44100, 2, 24, 10, 10, 0, Wave::Sine, 1000, 32767, 22, false},
    };
    return vectors;
}

std::vector<uint8_t> RunEngineVector(const EngineVector& v)
{
    SeededRandom random(v.seed);
    auto engine = std::make_unique<PreAnalyser>(&SeededRandom::Next, &random);
    engine->Configure(v.rate, v.channels, v.bits, v.duration);

    const int32_t bytesPerSample = v.bits == 8 ? 1 : 2;
    const int64_t total = static_cast<int64_t>(v.rate) * v.streamSeconds * v.channels * bytesPerSample;
    const int64_t bufferBytes =
        v.bufferBytes > 0 ? v.bufferBytes : static_cast<int64_t>(v.rate) * v.channels * bytesPerSample;
    std::vector<uint8_t> buffer(static_cast<size_t>(bufferBytes));
    ByteStream stream(v, bytesPerSample);
    for (int64_t done = 0; done < total;) {
        const int64_t n = std::min(bufferBytes, total - done);
        for (int64_t k = 0; k < n; ++k)
            buffer[static_cast<size_t>(k)] = stream.Next();
        engine->Feed(buffer.data(), static_cast<int32_t>(n));
        done += n;
    }
    engine->Finish();
    std::vector<uint8_t> out(sizeof(LevelProfile));
    engine->CopyProfile(out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}
