/*
 * Opens sources by calling the module's entry directly, so loadability always holds.
 */
#include "FfmpegModule.h"

std::unique_ptr<AudioSource> OpenWithFfmpeg(const std::string& path, bool sparse, std::string& error)
{
    return std::unique_ptr<AudioSource>(OrloFfmpegOpen(path.c_str(), sparse, &error));
}

bool FfmpegLoadable(std::string&) { return true; }
