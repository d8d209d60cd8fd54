#include "FfmpegModule.h"

std::unique_ptr<AudioSource> OpenWithFfmpeg(const std::string& path, bool sparse, std::string& error)
{
    return std::unique_ptr<AudioSource>(OrloFfmpegOpen(path.c_str(), sparse, &error));
}

bool FfmpegLoadable(std::string&) { return true; }

// Linked in, they are mapped in every process from the start: nothing to load first.
bool FfmpegLoadTried() { return false; }
