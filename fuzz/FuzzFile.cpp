/*
 * Keeps one in-memory file for the inputs and drives an opened source through reads, aborting when
 * a result breaks the contract. ReadOpened checks the format, then reads spaced blocks or straight
 * through, depending on whether the source seeks exactly. InputFile rewrites the same file on each
 * call, so earlier contents are gone after the next.
 */
#include "FuzzFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Aborts the run: a reader broke its contract.
void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "contract broken: %s\n", what);
        std::abort();
    }
}

void CheckRead(int64_t got, int64_t asked, const std::string& error)
{
    Check(got >= -1 && got <= asked, "a read returns -1 or up to the frames asked for");
    Check(got != -1 || !error.empty(), "a failed read gives its reason");
}

}  // namespace

const std::string& InputFile(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Without emptying, a shorter input would keep the tail of a longer one before it.
    Check(fd >= 0 && ftruncate(fd, 0) == 0, "the memory file can be emptied");
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (size_t at = 0; at < size;) {
        const ssize_t n = pwrite(fd, data + at, size - at, static_cast<off_t>(at));
        Check(n > 0, "the memory file can be written");
        at += static_cast<size_t>(n);
    }
    return path;
}

void CheckOpened(const AudioSource& source)
{
    const AudioFormat& f = source.Format();
    Check(f.channels >= 1 && f.channels <= 2, "an opened source is mono or stereo");
    Check(f.bitsPerSample == 8 || f.bitsPerSample == 16, "an opened source is 8 or 16-bit");
    Check(f.sampleRate > 0, "an opened source has a rate");
    Check(!source.SeeksExactly() || f.frames >= 0, "a source read at any frame knows its length");
}

void ReadBlocks(AudioSource& source, uint32_t choice, int blocks)
{
    const int64_t frames = source.Format().frames;
    std::vector<uint8_t> block(static_cast<size_t>(1024) * source.FrameBytes());
    std::string error;
    int64_t at = 0;
    for (int i = 0; i < blocks && frames > 0 && at < frames; ++i) {
        choice = choice * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, hence the shift. With 60000 frames and
        // 6 blocks the step is 0 to 10000; the 1024 added after each read keeps blocks from
        // overlapping.
        at += static_cast<int64_t>(choice >> 8) % (frames / blocks + 1);
        const int64_t got = source.ReadAt(at, block.data(), 1024, error);
        CheckRead(got, 1024, error);
        // A failed or short read ends the whole function, so the last frame is not tried.
        if (got < 1024)
            return;
        at += 1024;
    }
    // Skipped when the blocks already reached the end, which keeps the reads in rising order.
    if (frames > at) {
        const int64_t got = source.ReadAt(frames - 1, block.data(), 1, error);
        CheckRead(got, 1, error);
    }
}

void ReadThrough(AudioSource& source)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(4096) * source.FrameBytes());
    std::string error;
    for (;;) {
        const int64_t got = source.Read(buffer.data(), 4096, error);
        CheckRead(got, 4096, error);
        if (got <= 0)
            break;
    }
    source.Complete(error);
}

void ReadOpened(AudioSource& source, uint32_t choice)
{
    CheckOpened(source);
    if (source.SeeksExactly())
        ReadBlocks(source, choice, 6);
    else
        ReadThrough(source);
}
