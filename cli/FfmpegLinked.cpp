/*
 * Calls the module's two entry functions directly and wraps what they return, so nothing is loaded
 * at run time.
 */
#include "FfmpegModule.h"

std::unique_ptr<AudioSource> OpenWithFfmpeg(const std::string& path, bool sparse, std::string& error)
{
    return std::unique_ptr<AudioSource>(OrloFfmpegOpen(path.c_str(), sparse, &error));
}

std::unique_ptr<AudioSource> OpenOggByPages(const std::string& path, std::string& why)
{
    return std::unique_ptr<AudioSource>(OrloOggOpen(path.c_str(), &why));
}

bool FfmpegLoadable(std::string&) { return true; }
