#include "FfmpegModule.h"

#include "FfmpegSource.h"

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
