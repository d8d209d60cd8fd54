/*
 * Loads the FFmpeg module on first use and passes each request to open a file through function
 * pointers found in it. Every public function goes through Loaded, which tries once for the whole
 * process and keeps the outcome, so a failed load is not tried again.
 */
#include "FfmpegModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace {

using Entry = AudioSource* (*)(const char*, bool, std::string*);
using OggEntry = AudioSource* (*)(const char*, std::string*);

// The module beside the running program, loaded once by whichever job needs it first and never
// unloaded: the sources it made run its code until they are gone.
struct Module {
    Entry open = nullptr;
    OggEntry openOgg = nullptr;
    std::string why;  // why it could not be loaded
};

std::string BesideProgram(const char* name)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return name;
    const std::string program(self, static_cast<size_t>(n));
    // "/opt/a/prog" keeps its first 7 characters, "/opt/a/", before the name; readlink adds no
    // terminator, hence the length given above.
    return program.substr(0, program.rfind('/') + 1) + name;
}

const Module& Loaded()
{
    static Module module;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string path = BesideProgram(FFMPEG_MODULE_FILE);
        void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle != nullptr)
            module.open = reinterpret_cast<Entry>(dlsym(handle, FFMPEG_MODULE_ENTRY));
        // Looked up only after the first entry is found, so dlerror below tells of the step that
        // failed.
        if (module.open != nullptr)
            module.openOgg = reinterpret_cast<OggEntry>(dlsym(handle, OGG_MODULE_ENTRY));
        if (module.openOgg == nullptr) {
            // Both entries or neither: the other functions take a non-null open to mean the module
            // is usable.
            module.open = nullptr;
            const char* why = dlerror();
            module.why = std::string("FFmpeg's libraries cannot be loaded (") + (why ? why : path.c_str()) + ")";
        }
    });
    return module;
}

}  // namespace

bool FfmpegLoadable(std::string& why)
{
    why = Loaded().why;
    return Loaded().open != nullptr;
}

std::unique_ptr<AudioSource> OpenWithFfmpeg(const std::string& path, bool sparse, std::string& error)
{
    const Module& module = Loaded();
    if (module.open == nullptr) {
        error = module.why;
        return nullptr;
    }
    return std::unique_ptr<AudioSource>(module.open(path.c_str(), sparse, &error));
}

std::unique_ptr<AudioSource> OpenOggByPages(const std::string& path, std::string& why)
{
    const Module& module = Loaded();
    // A module that did not load gives null with no reason here, the same answer as for a file of
    // another kind.
    why.clear();
    return module.openOgg != nullptr ? std::unique_ptr<AudioSource>(module.openOgg(path.c_str(), &why)) : nullptr;
}
