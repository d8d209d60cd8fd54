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

// An Ogg file of Vorbis or Opus read by its pages (OggSource::Open): null with no reason where it
// is no such file, with the reason where its pages cannot be sought by.
std::unique_ptr<AudioSource> OpenOggByPages(const std::string& path, std::string& why);

// Whether those libraries are there to be used; the reason when not.
bool FfmpegLoadable(std::string& why);

// The module's one entry: a source owned by the caller, or null with the reason.
extern "C" AudioSource* OrloFfmpegOpen(const char* path, bool sparse, std::string* error);
constexpr const char* FFMPEG_MODULE_ENTRY = "OrloFfmpegOpen";
extern "C" AudioSource* OrloOggOpen(const char* path, std::string* why);
constexpr const char* OGG_MODULE_ENTRY = "OrloOggOpen";
constexpr const char* FFMPEG_MODULE_FILE = "orlo-ffmpeg.so";
