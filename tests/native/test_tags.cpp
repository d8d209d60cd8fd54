// orlo-level --write-tags: ReplayGain 2.0 tags in every format it tags, read back by ffprobe and
// by TagLib, the audio decoded the same before and after, other tags kept and gain tags replaced;
// and the file left as it was when the write is refused, fails or is killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TagWriter.h"
#include "test_cli_run.h"
#include "test_temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string Upper(std::string s)
{
    // std::toupper is undefined for negative values, which a plain char above 127 can be, hence
    // the cast to unsigned char.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The arguments go through the shell, so paths in them must already be quoted. A failed assertion
// returns from this helper alone: the test is marked failed but its next line still runs.
void Ffmpeg(const std::string& args)
{
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y " + args).c_str()), 0) << args;
}

// Gives what the command wrote to standard output. The exit status is dropped, so a caller sees a
// failure only through the text, and a pipe that cannot be opened gives an empty string.
std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    // Appends by count, not as a C string, so zero bytes in the output survive; fread gives 0 at
    // the end of the pipe.
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

// A hash of every decoded sample, as FFmpeg decodes the file.
std::string DecodedAudio(const fs::path& f)
{
    // Error messages are folded into the result by 2>&1, so a decoding error that appears after
    // tagging also makes the strings differ. Mapping 0:a hashes the audio streams alone.
    return Shell("ffmpeg -nostdin -v error -i " + Quote(f.string()) + " -map 0:a -f md5 - 2>&1");
}

// The tags ffprobe reads, of the container and the stream, by upper-case name.
std::map<std::string, std::string> Probed(const fs::path& f)
{
    // The names become map keys in upper case, so two spellings of one tag collapse into one entry
    // here. Duplicates are therefore counted by TagLibValues, not by this function.
    const Json j = Json::parse(Shell("ffprobe -v error -show_entries format_tags:stream_tags -of json " +
                                     Quote(f.string())));
    std::map<std::string, std::string> tags;
    auto take = [&](const Json& t) {
        for (const auto& [k, v] : t.items())
            tags[Upper(k)] = v.get<std::string>();
    };
    // Some containers report their tags under the format and others, such as Ogg, under the
    // stream, so both are gathered. Streams come second and win where a name is in both.
    if (j.contains("format") && j["format"].contains("tags"))
        take(j["format"]["tags"]);
    for (const Json& s : j.value("streams", Json::array()))
        if (s.contains("tags"))
            take(s["tags"]);
    return tags;
}

// Every value TagLib reads under a name, in any case: more than one is a duplicate.
std::vector<std::string> TagLibValues(const fs::path& f, const std::string& name)
{
    // The extension picks the TagLib class, and an extension not listed below gives an empty list,
    // the same as a tag that is absent.
    std::vector<std::string> values;
    const std::string ext = f.extension().string();
    const std::string key = Upper(name);
    // FLAC, Ogg Vorbis and Opus share this comment layout: a name maps to a list of values. Each
    // value is pushed separately, so a name stored twice gives two entries and fails a check for
    // exactly one.
    auto xiph = [&](TagLib::Ogg::XiphComment* tag) {
        if (tag == nullptr)
            return;
        for (const auto& field : tag->fieldListMap())
            if (Upper(field.first.to8Bit(true)) == key)
                for (const auto& v : field.second)
                    values.push_back(v.to8Bit(true));
    };
    if (ext == ".mp3") {
        TagLib::MPEG::File file(f.c_str());
        if (file.ID3v2Tag() != nullptr)
            for (auto* frame : file.ID3v2Tag()->frameList("TXXX")) {
                auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
                // In a TXXX frame TagLib's field list begins with the description and the value
                // follows it, so back() is the value. A duplicate tag shows as a second frame with
                // the same description.
                if (text != nullptr && Upper(text->description().to8Bit(true)) == key)
                    values.push_back(text->fieldList().back().to8Bit(true));
            }
        // The title has a frame of its own, TIT2, rather than a TXXX description, so it is looked
        // up apart; a file with no ID3v2 tag gives an empty list to loop over.
        for (auto* frame : file.ID3v2Tag() ? file.ID3v2Tag()->frameList("TIT2") : TagLib::ID3v2::FrameList())
            if (key == "TITLE")
                values.push_back(frame->toString().to8Bit(true));
    } else if (ext == ".flac") {
        TagLib::FLAC::File file(f.c_str());
        xiph(file.xiphComment());
    } else if (ext == ".ogg") {
        TagLib::Ogg::Vorbis::File file(f.c_str());
        xiph(file.tag());
    } else if (ext == ".opus") {
        TagLib::Ogg::Opus::File file(f.c_str());
        xiph(file.tag());
    } else if (ext == ".m4a") {
        TagLib::MP4::File file(f.c_str());
        // MP4 keeps free-form tags under a "----:com.apple.iTunes:" prefix, upper-cased here along
        // with the name, while the title is a standard atom.
        for (const auto& item : file.tag()->itemMap()) {
            const std::string k = Upper(item.first.to8Bit(true));
            if (k == "----:COM.APPLE.ITUNES:" + key || (key == "TITLE" && k == "\xC2\xA9NAM"))
                for (const auto& v : item.second.toStringList())
                    values.push_back(v.to8Bit(true));
        }
    }
    return values;
}

std::string Bytes(const fs::path& f) { return ReadText(f); }

// "FILE: wrote K=V, K=V" lines, by file and tag.
std::map<std::string, std::map<std::string, std::string>> Written(const std::string& out)
{
    // For "a.flac: wrote X=1, Y=2" the result is written["a.flac"] = {X: 1, Y: 2}. Lines of any
    // other shape, such as notes, are skipped. Entries are split at commas, so this holds only
    // while no value contains one.
    std::map<std::string, std::map<std::string, std::string>> written;
    std::istringstream lines(out);
    std::string line;
    const std::regex shape("(.*): (wrote|would write) (.*)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (!std::regex_match(line, m, shape))
            continue;
        std::istringstream entries(m[3].str());
        std::string entry;
        while (std::getline(entries, entry, ',')) {
            // Drops the space that follows each comma; otherwise the second key would be " Y" and
            // lookups by name would miss it.
            entry.erase(0, entry.find_first_not_of(' '));
            written[m[1]][entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        }
    }
    return written;
}

// Serves two ends: after a run it shows whether a working copy was left behind, and in the kill
// test its first appearance shows that writing has begun.
bool TempLeft(const fs::path& dir)
{
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".orlo-tags-") != std::string::npos)
            return true;
    return false;
}

struct Format {
    const char* ext;
    const char* encoder;
    const char* foreign;  // a gain tag another tool wrote, in its own spelling
};

// The tests pick entries by position (0 is MP3, 1 FLAC, 3 Opus, 4 M4A), so a new format belongs at
// the end. Opus gets two foreign gains, so that a test can see one replaced and the other removed.
const Format FORMATS[] = {
    {"mp3", "-c:a libmp3lame -q:a 4", "-metadata REPLAYGAIN_TRACK_GAIN='+9.99 dB'"},
    {"flac", "-c:a flac", "-metadata replaygain_track_gain='+9.99 dB'"},
    {"ogg", "-c:a libvorbis -q:a 3", "-metadata Replaygain_Track_Gain='+9.99 dB'"},
    {"opus", "-ar 48000 -c:a libopus -b:a 96k", "-metadata R128_TRACK_GAIN=999 -metadata REPLAYGAIN_TRACK_GAIN='+9.99 dB'"},
    {"m4a", "-c:a aac -b:a 128k", ""},
};

class TagsTest : public TempDirTest {
protected:
    CliRun Level(const std::vector<std::string>& args) const { return RunProgram(ORLO_LEVEL, args, dir_); }

    // The noise seed is the length of the name, so a given name yields the same signal on every
    // run. The tremolo makes the level rise and fall over two seconds, and the title "Keep" is the
    // tag that must survive the write.
    fs::path Make(const std::string& name, const Format& f, int seconds = 8, double amplitude = 0.2)
    {
        const fs::path path = dir_ / (name + "." + f.ext);
        Ffmpeg("-f lavfi -i 'anoisesrc=d=" + std::to_string(seconds) + ":c=pink:seed=" +
               std::to_string(name.size()) + ":a=" + std::to_string(amplitude) +
               ",tremolo=f=0.5:d=0.5' -ac 2 -ar 44100 -metadata title=Keep " + f.foreign + " " + f.encoder + " " +
               Quote(path.string()));
        return path;
    }
};

}  // namespace

TEST_F(TagsTest, EveryFormatIsTaggedWithItsAudioUnchanged)
{
    // Tagging replaces the files themselves, so the hash of each one's audio has to be taken
    // before the program runs.
    std::vector<fs::path> files;
    std::map<std::string, std::string> audio;
    for (const Format& f : FORMATS) {
        files.push_back(Make(std::string("song_") + f.ext, f));
        audio[files.back().string()] = DecodedAudio(files.back());
    }
    // Peaks need every sample, hence --decode-all; --albums adds the album tags, so the formats
    // other than Opus get all four.
    std::vector<std::string> args = {"--write-tags", "--decode-all", "--albums", "--json"};
    for (const fs::path& p : files)
        args.push_back(p.string());
    const CliRun run = Level(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, double> lufs;
    std::istringstream json(run.out);
    for (std::string line; std::getline(json, line);) {
        const Json j = Json::parse(line);
        lufs[j.at("file").get<std::string>()] = j.at("lufs").get<double>();
    }
    // With --json the tag lines go to standard error.
    const auto written = Written(run.err);
    ASSERT_EQ(written.size(), files.size()) << run.err;

    for (const fs::path& p : files) {
        SCOPED_TRACE(p.filename().string());
        const std::map<std::string, std::string>& w = written.at(p.string());
        EXPECT_EQ(DecodedAudio(p), audio[p.string()]);
        const std::map<std::string, std::string> probed = Probed(p);
        EXPECT_EQ(probed.count("TITLE") ? probed.at("TITLE") : "", "Keep");
        EXPECT_EQ(TagLibValues(p, "TITLE"), std::vector<std::string>{"Keep"});
        for (const auto& [key, value] : w) {
            SCOPED_TRACE(key);
            // Both readers must see the value the program printed. TagLib must see it exactly
            // once, which fails if the encoder's "+9.99 dB" tag stayed on under another spelling.
            EXPECT_EQ(probed.count(key) ? probed.at(key) : "(none)", value);
            EXPECT_EQ(TagLibValues(p, key), std::vector<std::string>{value});
        }
        if (p.extension() == ".opus") {
            ASSERT_EQ(w.size(), 2u);  // the two R128 gains: Opus has no peak tags
            // R128 gains are whole numbers of 1/256 dB towards -23 LUFS: a file at -20 LUFS gets
            // (-23 + 20) * 256 = -768. The tolerance of 3 steps is about 0.012 dB.
            EXPECT_NEAR(std::stoi(w.at("R128_TRACK_GAIN")), (-23 - lufs[p.string()]) * 256, 3.0);
            EXPECT_EQ(probed.count("REPLAYGAIN_TRACK_GAIN"), 0u);  // RFC 7845: none beside R128's
        } else {
            ASSERT_EQ(w.size(), 4u);
            // ReplayGain 2.0 aims at -18 LUFS, so a file at -20 LUFS gets +2 dB. std::stod stops
            // at the first character that is not part of the number, so a unit after it does no
            // harm.
            EXPECT_NEAR(std::stod(w.at("REPLAYGAIN_TRACK_GAIN")), -18 - lufs[p.string()], 0.0101);
            const double peak = std::stod(w.at("REPLAYGAIN_TRACK_PEAK"));
            EXPECT_GT(peak, 0.05);
            EXPECT_LE(peak, 1.0);
            // An album's peak is the highest among its tracks, so it cannot be below this track's.
            EXPECT_GE(std::stod(w.at("REPLAYGAIN_ALBUM_PEAK")), peak);
        }
    }

    // A second, sparse run replaces the track gains (one of each still) and writes no peak.
    const CliRun again = Level({"--write-tags", files[0].string(), files[3].string(), files[4].string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("no peak tags for 3 files: only the blocks measured were read"), std::string::npos)
        << again.err;
    EXPECT_EQ(TagLibValues(files[4], "REPLAYGAIN_TRACK_GAIN").size(), 1u);
    // Without --json the tag lines are on standard output, so this run is parsed from out where
    // the first was parsed from err.
    EXPECT_EQ(Probed(files[4]).at("REPLAYGAIN_TRACK_GAIN"), Written(again.out).at(files[4].string()).at(
                                                                 "REPLAYGAIN_TRACK_GAIN"));
    const auto rewritten = Written(again.out);
    // Neither --albums nor --decode-all was given, so the track gain is the one tag written.
    EXPECT_EQ(rewritten.at(files[0].string()).size(), 1u);
    EXPECT_EQ(TagLibValues(files[0], "REPLAYGAIN_TRACK_GAIN").size(), 1u);
    EXPECT_EQ(TagLibValues(files[3], "R128_TRACK_GAIN").size(), 1u);
    EXPECT_EQ(TagLibValues(files[0], "REPLAYGAIN_TRACK_PEAK").size(), 1u);  // kept from the first run
    EXPECT_EQ(DecodedAudio(files[0]), audio[files[0].string()]);
}

TEST_F(TagsTest, DryRunWritesNothing)
{
    const fs::path f = Make("dry", FORMATS[1]);
    const std::string before = Bytes(f);
    const CliRun run = Level({"--summary", "--write-tags", "--dry-run", f.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(f.string() + ": would write REPLAYGAIN_TRACK_GAIN="), std::string::npos) << run.out;
    EXPECT_EQ(Bytes(f), before);
    EXPECT_FALSE(TempLeft(dir_));
    // A dry run has no meaning without --write-tags and is refused as a usage error.
    EXPECT_EQ(Level({"--dry-run", f.string()}).status, 2);
}

// Each refusal is named and leaves the file byte for byte as it was; the others are still tagged.
TEST_F(TagsTest, FilesThatMustNotBeWrittenAreSkippedByName)
{
    const fs::path plain = Make("plain", FORMATS[1]);
    const fs::path readOnly = Make("readonly", FORMATS[0]);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string roBytes = Bytes(readOnly);
    const CliRun run = Level({"--write-tags", plain.string(), readOnly.string()});
    // One skipped file is enough for a non-zero status, even though the other file was tagged.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(readOnly.string() + ": tags not written: read-only"), std::string::npos) << run.err;
    EXPECT_EQ(Bytes(readOnly), roBytes);
    EXPECT_EQ(TagLibValues(plain, "REPLAYGAIN_TRACK_GAIN").size(), 1u);

    // In-process, for what changes between the measurement and the write.
    const GainTags tags{-3.0, std::nullopt, std::nullopt, std::nullopt};
    const fs::path locked = Make("locked", FORMATS[1]);
    const fs::path changed = Make("changed", FORMATS[1]);
    const fs::path linked = Make("linked", FORMATS[1]);
    fs::create_hard_link(linked, dir_ / "other_name.flac");
    // The stamps stand for the moment of measurement. The hard link is made before its stamp, so
    // that nothing about the linked file changes afterwards; the append comes after its stamp, so
    // that something does.
    const FileStamp lockedStamp = StampOf(locked.string()), changedStamp = StampOf(changed.string()),
                    linkedStamp = StampOf(linked.string());
    // File times advance in ticks of some milliseconds, so the pause gives the append below a
    // later modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream(changed, std::ios::app) << "x";
    const int fd = open(locked.c_str(), O_RDONLY);
    // A flock lock belongs to the open file description, not to the process, so it blocks a second
    // open of the file even from within this same test.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    struct Case {
        fs::path file;
        FileStamp stamp;
        const char* why;
    } cases[] = {
        {locked, lockedStamp, "locked by another program"},
        {changed, changedStamp, "changed since it was measured"},
        {linked, linkedStamp, "has other hard links, which a replaced file would no longer share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string before = Bytes(c.file);
        // A dry run must give the same refusal as a real one, or its forecast would be wrong.
        for (bool dryRun : {true, false}) {
            const TagOutcome outcome = WriteGainTags(c.file.string(), c.stamp, tags, dryRun);
            EXPECT_FALSE(outcome.written);
            EXPECT_EQ(outcome.why, c.why);
        }
        EXPECT_EQ(Bytes(c.file), before);
    }
    close(fd);
    // The same stamp is accepted once the lock is gone, which shows that the lock alone stood in
    // the way.
    const TagOutcome unlocked = WriteGainTags(locked.string(), lockedStamp, tags, false);
    EXPECT_TRUE(unlocked.written) << unlocked.why;
    EXPECT_FALSE(TempLeft(dir_));
}

// A write that fails (here: past the file-size limit, as on a full disk) leaves the file as it was.
TEST_F(TagsTest, AFailedWriteLeavesTheFileAsItWas)
{
    const fs::path f = Make("big", FORMATS[1], 20);
    const std::string before = Bytes(f);
    // Bash counts ulimit -f in units of 1024 bytes, so size / 2048 allows about half the file:
    // 2,000,000 bytes give 976 units, or 999,424 bytes. An ignored signal stays ignored across
    // exec, so the write fails with "File too large" instead of XFSZ killing the program.
    const std::string cmd = "trap '' XFSZ; ulimit -f " + std::to_string(before.size() / 2048) + "; exec " +
                            Quote(ORLO_LEVEL) + " --write-tags " + Quote(f.string());
    const CliRun run = RunProgram("/bin/bash", {"-c", cmd}, dir_);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(f.string() + ": tags not written: cannot copy it to write its tags: File too large"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Bytes(f), before);
    EXPECT_FALSE(TempLeft(dir_));
}

// Killed while it writes, orlo-level leaves the file as it was, or wholly tagged: never half.
TEST_F(TagsTest, AKillDuringTheWriteLeavesTheFileWhole)
{
    // Four minutes of audio make the copy take long enough for a kill to land inside it.
    const fs::path f = Make("long", FORMATS[1], 240);
    const std::string original = Bytes(f);
    const std::string audio = DecodedAudio(f);
    int caughtMidWrite = 0;
    for (int delayUs : {0, 0, 2000, 5000, 20000}) {
        SCOPED_TRACE(delayUs);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(ORLO_LEVEL, ORLO_LEVEL, "--write-tags", f.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit ends the child without flushing buffers or
            // running exit handlers inherited from the test program.
            _exit(127);
        }
        // The copy beside the file shows the write has begun.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Ends when the copy appears, when the child has already finished, or after 20 seconds, so
        // a child that never writes cannot hang the test. The short sleep keeps a brief write from
        // being missed.
        while (!TempLeft(dir_) && waitpid(child, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        kill(child, SIGKILL);
        // Waits until the child is really gone, so that nothing can still change the folder while
        // it is inspected.
        waitpid(child, nullptr, 0);
        const std::string now = Bytes(f);
        if (now == original) {
            // Unchanged bytes alone could mean that writing never began; a copy left beside the
            // file proves the kill came in the middle, and adds one to the count.
            caughtMidWrite += TempLeft(dir_);
        } else {
            // The rename came first: the whole tagged file, its audio the same.
            EXPECT_EQ(TagLibValues(f, "REPLAYGAIN_TRACK_GAIN").size(), 1u);
            EXPECT_EQ(DecodedAudio(f), audio);
        }
        // A leftover copy would make the next round's wait end at once, before its own child had
        // begun to write.
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().find(".orlo-tags-") != std::string::npos)
                fs::remove(e.path());
        // Each round has to start from the untagged file, or the comparison with the original
        // bytes would mean nothing.
        std::ofstream(f, std::ios::binary | std::ios::trunc) << original;
    }
    // Without this the test would pass even if each kill came too early or too late to interrupt a
    // write.
    EXPECT_GT(caughtMidWrite, 0) << "no kill landed while the copy was being written";
}
