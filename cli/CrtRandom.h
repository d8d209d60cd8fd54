// The block sampler the plug-in gets under Windows: the C runtime's rand(), whose state is per
// thread and starts at 1. Each streaming run is a fresh thread, so each track starts afresh.
#pragma once

#include <cstdint>

struct CrtRandom {
    uint32_t state = 1;
    static int32_t Next(void* self)
    {
        CrtRandom* r = static_cast<CrtRandom*>(self);
        r->state = r->state * 214013u + 2531011u;
        return static_cast<int32_t>((r->state >> 16) & 0x7FFFu);
    }
};
