// FFmpeg's libraries, loaded only when a file needs them: mapping them and the 130-odd objects they
// pull in costs some 40 ms, more than measuring a whole track in most formats. orlo-level loads
// them from the module beside it; the tests link them in.
#pragma once

#include <memory>
#include <string>

#include "AudioSource.h"

// The file opened through FFmpeg's libraries (see FfmpegSource::Open); null with the reason when
// it cannot be, or when those libraries cannot be loaded.
std::unique_ptr<AudioSource> OpenWithFfmpeg(const std::string& path, bool sparse, std::string& error);

// Whether those libraries are there to be used; the reason when not.
bool FfmpegLoadable(std::string& why);

// The module's one entry: a source owned by the caller, or null with the reason.
extern "C" AudioSource* OrloFfmpegOpen(const char* path, bool sparse, std::string* error);
constexpr const char* FFMPEG_MODULE_ENTRY = "OrloFfmpegOpen";
constexpr const char* FFMPEG_MODULE_FILE = "orlo-ffmpeg.so";
