/*
 * Opens a source behind two C entry points and hands it over as a raw pointer that the caller must
 * delete. Until Open succeeds a unique_ptr owns the source, so a refusal or an exception frees it
 * and the caller gets null.
 */
#include "FfmpegModule.h"

#include "FfmpegSource.h"
#include "OggSource.h"

// C linkage leaves the name unmangled, so dlsym can find it by the string in FFMPEG_MODULE_ENTRY.
extern "C" __attribute__((visibility("default"))) AudioSource* OrloFfmpegOpen(const char* path, bool sparse,
                                                                              std::string* error)
{
    // Nothing may unwind across the module's edge: a file that cannot be held fails alone.
    try {
        auto source = std::make_unique<FfmpegSource>();
        if (!source->Open(path, sparse, *error))
            return nullptr;
        return source.release();
    } catch (const std::bad_alloc&) {
        *error = "not enough memory for its buffers";
    } catch (const std::exception& e) {
        *error = e.what();
    }
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) AudioSource* OrloOggOpen(const char* path, std::string* why)
{
    try {
        auto source = std::make_unique<OggSource>();
        if (!source->Open(path, *why))
            return nullptr;
        return source.release();
    } catch (const std::bad_alloc&) {
        *why = "not enough memory for its buffers";
    } catch (const std::exception& e) {
        *why = e.what();
    }
    return nullptr;
}
