// Writes a sound file through libsndfile, interleaved samples as 32-bit integers (full scale
// 2^31), floats or doubles (full scale 1.0).
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <type_traits>
#include <vector>

// Writes the whole sample vector to a new file in one call, with the libsndfile writer picked at
// compile time from the sample type; a file that cannot be opened ends only this helper, and the
// calling test runs on.
template <typename Sample>
void WriteSound(const std::filesystem::path& path, int format, int channels, int rate,
                const std::vector<Sample>& samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    // Counts single samples, not frames: two channels of 1000 frames give 2000. libsndfile expects
    // a multiple of the channel count here.
    const sf_count_t n = static_cast<sf_count_t>(samples.size());
    sf_count_t written;
    if constexpr (std::is_same_v<Sample, int32_t>)
        written = sf_write_int(f, samples.data(), n);
    else if constexpr (std::is_same_v<Sample, float>)
        written = sf_write_float(f, samples.data(), n);
    else
        written = sf_write_double(f, samples.data(), n);
    EXPECT_EQ(written, n) << path;
    sf_close(f);
}
