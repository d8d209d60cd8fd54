// One bad file never takes a batch down: orlo-level built with an injected fault (the decode of
// the files named in ORLO_CRASH_DECODING raises SIGSEGV midway, as a fault in a decoder library
// would) fails those files by name with the signal, and measures the others as a clean run does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_cli_json.h"
#include "test_cli_run.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class CliFaultTest : public TempDirTest {
protected:
    // A three-second tone in the given format, encoded by ffmpeg.
    std::string Encode(const std::string& name, const std::string& codec)
    {
        const std::string path = (dir_ / name).string();
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=550:duration=3 "
                                "-f lavfi -i anoisesrc=amplitude=0.05:duration=3 -filter_complex amix=inputs=2 "
                                "-ac 2 " + codec + " " + Quote(path);
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return path;
    }

    CliRun Run(const char* program, std::vector<std::string> args, const std::vector<std::string>& files) const
    {
        args.insert(args.end(), files.begin(), files.end());
        return RunProgram(program, args, dir_);
    }
};

TEST_F(CliFaultTest, AFileThatCrashesItsDecoderFailsAloneAndTheBatchGoesOn)
{
    const std::vector<std::string> files = {
        Encode("a.wav", "-c:a pcm_s16le"),        Encode("crash.mp3", "-c:a libmp3lame"),
        Encode("b.flac", "-c:a flac"),            Encode("c.m4a", "-c:a aac"),
        Encode("d.ogg", "-c:a libvorbis"),        Encode("second-crash.mp3", "-c:a libmp3lame"),
        Encode("e.mp3", "-c:a libmp3lame"),
    };
    const auto crashes = [](const std::string& f) { return f.size() > 9 && f.substr(f.size() - 9) == "crash.mp3"; };
    std::vector<std::string> good;
    for (const std::string& f : files)
        if (!crashes(f))
            good.push_back(f);

    // What a clean build prints of them all, and of the good files alone in the text view.
    const CliRun clean = Run(ORLO_LEVEL, {"--json"}, files);
    ASSERT_EQ(clean.status, 0) << clean.err;
    const std::vector<std::string> cleanLines = Lines(clean.out);
    ASSERT_EQ(cleanLines.size(), files.size()) << clean.out;
    const CliRun cleanText = Run(ORLO_LEVEL, {}, good);
    ASSERT_EQ(cleanText.status, 0) << cleanText.err;

    setenv("ORLO_CRASH_DECODING", "crash.mp3", 1);
    // Under AddressSanitizer the worker must die by the signal, as a release build's does.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "handle_segv=0").c_str(), 1);
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const CliRun json = Run(ORLO_LEVEL_FAULTS, {"--json", "--jobs", jobs}, files);
        EXPECT_EQ(json.status, 1) << json.err;
        const std::vector<std::string> lines = Lines(json.out);
        ASSERT_EQ(lines.size(), files.size()) << json.out;
        for (size_t k = 0; k < files.size(); ++k) {
            SCOPED_TRACE(files[k]);
            if (!crashes(files[k])) {
                EXPECT_EQ(lines[k], cleanLines[k]);
                continue;
            }
            const Json failed = ParseJsonLine(lines[k]);
            EXPECT_EQ(failed.at("file"), files[k]);
            EXPECT_EQ(failed.at("error"), "the decoder crashed (signal 11, Segmentation fault)");
            EXPECT_NE(json.err.find("orlo-level: " + files[k] + ": the decoder crashed (signal 11, Segmentation fault)\n"),
                      std::string::npos)
                << json.err;
        }
        // The text view: the good files' reports byte for byte, the crashes on standard error only.
        const CliRun text = Run(ORLO_LEVEL_FAULTS, {"--jobs", jobs}, files);
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.out, cleanText.out);
    }
    if (asan != nullptr)
        setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    unsetenv("ORLO_CRASH_DECODING");
}

}  // namespace
