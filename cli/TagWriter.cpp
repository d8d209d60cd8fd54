/*
 * Picks the tag format an audio file takes, turns gain and peak values into named text entries,
 * and stores them by swapping in an edited copy. WriteGainTags drives the work: it resolves the
 * path, finds the format, builds the entries, asks Refusal whether the file may be replaced,
 * copies it, has SaveTags edit the copy through TagLib, and renames the copy over the file. The
 * file's stamp is compared before the copy and again before the rename, and the copy is flushed to
 * disk before it takes the file's name. A failure comes back as text in the outcome.
 */
#include "TagWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

const char* const MP4_FREEFORM = "----:com.apple.iTunes:";

std::string Lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can give for UTF-8 bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Extension(const std::string& path)
{
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    // A dot before the last slash belongs to a folder: "/a.b/song" has no extension, while
    // "/a.b/song.MP3" gives "mp3".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return Lower(path.substr(dot + 1));
}

// An Ogg stream's first packet names its codec.
TagFormat OggCodec(const std::string& path)
{
    // The first Ogg page has a 27-byte header and a short segment table before its packet, so 64
    // bytes reach the codec's name.
    char head[64] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    // Built with the count actually read, so a file shorter than 64 bytes is searched only as far
    // as it goes.
    const std::string h(head, static_cast<size_t>(in.gcount()));
    if (h.compare(0, 4, "OggS") != 0)
        return TagFormat::None;
    if (h.find("OpusHead") != std::string::npos)
        return TagFormat::Opus;
    if (h.find("\x01vorbis") != std::string::npos)
        return TagFormat::OggVorbis;
    return TagFormat::None;
}

std::string Dbs(double gain)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dB", gain);
    return text;
}

std::string PeakValue(double peak)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", peak);
    return text;
}

// RFC 7845's Q7.8: 1/256 dB steps in a signed 16-bit integer, here relative to -23 LUFS.
std::string Q78(double gainTo18)
{
    // A gain of -3.21 dB to -18 LUFS is -8.21 dB to -23 LUFS; times 256 that is -2101.76, stored
    // as "-2102".
    const long q = std::lround((gainTo18 + OPUS_R128_LUFS - REPLAYGAIN_LUFS) * 256.0);
    // Clamped so that an extreme gain stays at the end of the 16-bit range, about 128 dB either
    // way.
    return std::to_string(std::clamp<long>(q, -32768, 32767));
}

// Removes every field of one of `names`, in any case.
void RemoveXiph(TagLib::Ogg::XiphComment& tag, const std::vector<std::string>& names)
{
    // The matching keys are gathered first, because removing fields while walking the map would
    // invalidate the loop.
    std::vector<TagLib::String> old;
    for (const auto& field : tag.fieldListMap())
        for (const std::string& name : names)
            if (field.first.upper() == TagLib::String(name).upper())
                old.push_back(field.first);
    for (const TagLib::String& key : old)
        tag.removeFields(key);
}

void SetXiph(TagLib::Ogg::XiphComment& tag, const std::vector<std::pair<std::string, std::string>>& entries)
{
    for (const auto& e : entries) {
        RemoveXiph(tag, {e.first});
        tag.addField(e.first, TagLib::String(e.second, TagLib::String::UTF8), true);
    }
}

bool SaveMp3(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    // The false skips reading the audio properties, which tagging does not need.
    TagLib::MPEG::File file(path.c_str(), false);
    if (!file.isValid())
        return false;
    // Asked before ID3v2Tag(true), which creates a missing tag and would make the answer useless.
    // An ID3v2.3 tag stays 2.3; a new tag or one of another version is saved as 2.4.
    const bool had = file.hasID3v2Tag();
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
    const TagLib::ID3v2::Version version =
        had && tag->header()->majorVersion() == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4;
    for (const auto& e : entries) {
        const TagLib::String key = TagLib::String(e.first).upper();
        // Frames to drop are collected before removal, since removeFrame changes the list being
        // walked. Frames with the same description in another case count as duplicates and go too.
        std::vector<TagLib::ID3v2::Frame*> old;
        for (TagLib::ID3v2::Frame* frame : tag->frameList("TXXX")) {
            auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
            if (text != nullptr && text->description().upper() == key)
                old.push_back(frame);
        }
        for (TagLib::ID3v2::Frame* frame : old)
            tag->removeFrame(frame, true);
        // The tag takes ownership of the frame in addFrame, so it is not deleted here.
        auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
        frame->setDescription(e.first);
        frame->setText(TagLib::String(e.second, TagLib::String::UTF8));
        tag->addFrame(frame);
    }
    // Only the ID3v2 tag is written, in the version it had; an ID3v1 or APE tag stays as it is.
    return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, version, TagLib::File::DoNotDuplicate);
}

bool SaveMp4(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    TagLib::MP4::File file(path.c_str(), false);
    TagLib::MP4::Tag* tag = file.isValid() ? file.tag() : nullptr;
    if (tag == nullptr)
        return false;
    for (const auto& e : entries) {
        const std::string key = MP4_FREEFORM + Lower(e.first);
        std::vector<TagLib::String> old;
        for (const auto& item : tag->itemMap())
            if (Lower(item.first.to8Bit(true)) == key)
                old.push_back(item.first);
        for (const TagLib::String& k : old)
            tag->removeItem(k);
        tag->setItem(TagLib::String(key, TagLib::String::UTF8),
                     TagLib::MP4::Item(TagLib::StringList(TagLib::String(e.second, TagLib::String::UTF8))));
    }
    return file.save();
}

// For TagLib file types whose tag() is itself a Xiph comment; FLAC goes through SaveFlac, where
// the comment may first have to be created.
template <class File>
bool SaveXiph(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    File file(path.c_str(), false);
    if (!file.isValid() || file.tag() == nullptr)
        return false;
    SetXiph(*file.tag(), entries);
    return file.save();
}

// RFC 7845: an Opus file's gains are its R128 tags, and it should hold no REPLAYGAIN ones.
bool SaveOpus(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    TagLib::Ogg::Opus::File file(path.c_str(), false);
    if (!file.isValid() || file.tag() == nullptr)
        return false;
    RemoveXiph(*file.tag(), {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN",
                             "REPLAYGAIN_ALBUM_PEAK"});
    SetXiph(*file.tag(), entries);
    return file.save();
}

bool SaveFlac(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    TagLib::FLAC::File file(path.c_str(), false);
    if (!file.isValid())
        return false;
    SetXiph(*file.xiphComment(true), entries);
    return file.save();
}

// Takes the format from the caller rather than from the path: the path is the temporary copy,
// whose name no longer ends in the audio extension.
bool SaveTags(TagFormat format, const std::string& path, const std::vector<std::pair<std::string, std::string>>& e)
{
    switch (format) {
    case TagFormat::Id3v2:
        return SaveMp3(path, e);
    case TagFormat::Flac:
        return SaveFlac(path, e);
    case TagFormat::OggVorbis:
        return SaveXiph<TagLib::Ogg::Vorbis::File>(path, e);
    case TagFormat::Opus:
        return SaveOpus(path, e);
    case TagFormat::Mp4:
        return SaveMp4(path, e);
    case TagFormat::None:
        break;
    }
    return false;
}

std::string Folder(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // "a.mp3" gives ".", "/a.mp3" gives "/" and "/m/a.mp3" gives "/m".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The whole of `from` into `to`; false with errno on a short or failed write (a full disk).
bool CopyBytes(int from, int to)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        // A write may take only part of the buffer, so the loop goes on from what was taken until
        // the block is out.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += put;
        }
    }
}

// Reads errno, so it must be called before any other call that could change it.
std::string Because(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file descriptor closed on every way out.
struct Fd {
    // Pass it by reference: a copied Fd would close the same descriptor twice.
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Why the file may not be written now, or empty; `fd` is left open on it, locked.
std::string Refusal(const std::string& path, const FileStamp& measured, Fd& file, struct stat& st)
{
    if (lstat(path.c_str(), &st) != 0)
        return Because("cannot be found again");
    if (!(StampOf(path) == measured))
        return "changed since it was measured";
    if (st.st_nlink > 1)
        return "has other hard links, which a replaced file would no longer share";
    // Write bits, not access(): root may write anything, but a read-only file means keep it.
    if ((st.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0)
        return "read-only";
    // Creating the copy and renaming it both change the folder, so write access to the file alone
    // is not enough.
    if (access(Folder(path).c_str(), W_OK) != 0)
        return "its folder is read-only";
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        return Because("cannot be opened");
    // With start and length zero the probe covers the whole file. F_GETLK takes no lock: it sets
    // l_type to F_UNLCK when nothing conflicts. Both kinds are checked because flock and fcntl
    // locks need not see each other; LOCK_NB refuses at once instead of waiting.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (flock(file.fd, LOCK_EX | LOCK_NB) != 0 || (fcntl(file.fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK))
        return "locked by another program";
    return std::string();
}

}  // namespace

TagFormat TagFormatOf(const std::string& path)
{
    const std::string ext = Extension(path);
    if (ext == "mp3")
        return TagFormat::Id3v2;
    if (ext == "flac")
        return TagFormat::Flac;
    // These extensions can hold either codec, so the content decides: an .opus file with a Vorbis
    // stream is tagged as Vorbis. The other formats go by extension, and TagLib's isValid checks
    // the content on saving.
    if (ext == "ogg" || ext == "oga" || ext == "opus")
        return OggCodec(path);
    if (ext == "m4a" || ext == "mp4" || ext == "m4b")
        return TagFormat::Mp4;
    return TagFormat::None;
}

// A value that is not set gives no entry. For Opus the peaks are ignored, so tags holding only
// peaks give an empty list, which WriteGainTags reports as nothing to write.
std::vector<std::pair<std::string, std::string>> TagEntries(TagFormat format, const GainTags& t)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (format == TagFormat::None)
        return out;
    if (format == TagFormat::Opus) {
        if (t.trackGain)
            out.emplace_back("R128_TRACK_GAIN", Q78(*t.trackGain));
        if (t.albumGain)
            out.emplace_back("R128_ALBUM_GAIN", Q78(*t.albumGain));
        return out;
    }
    if (t.trackGain)
        out.emplace_back("REPLAYGAIN_TRACK_GAIN", Dbs(*t.trackGain));
    if (t.trackPeak)
        out.emplace_back("REPLAYGAIN_TRACK_PEAK", PeakValue(*t.trackPeak));
    if (t.albumGain)
        out.emplace_back("REPLAYGAIN_ALBUM_GAIN", Dbs(*t.albumGain));
    if (t.albumPeak)
        out.emplace_back("REPLAYGAIN_ALBUM_PEAK", PeakValue(*t.albumPeak));
    return out;
}

TagOutcome WriteGainTags(const std::string& given, const FileStamp& measured, const GainTags& tags, bool dryRun)
{
    TagOutcome outcome;
    // Beside the file itself, not beside a symbolic link to it.
    char* real = realpath(given.c_str(), nullptr);
    if (real == nullptr) {
        outcome.why = Because("cannot be found again");
        return outcome;
    }
    const std::string path = real;
    std::free(real);
    const TagFormat format = TagFormatOf(path);
    const auto entries = TagEntries(format, tags);
    // Tested before the empty list, because an untaggable format also has no entries and would
    // otherwise get the wrong reason.
    if (format == TagFormat::None) {
        outcome.why = "gain tags go into MP3, FLAC, Ogg Vorbis, Opus and M4A files only";
        return outcome;
    }
    if (entries.empty()) {
        outcome.why = "no gain to write: no lufs estimate";
        return outcome;
    }
    // Holds the lock on the original until this function returns, so it covers the copying, the
    // tagging and the rename.
    Fd original;
    struct stat st {};
    outcome.why = Refusal(path, measured, original, st);
    // A dry run ends here, after the same checks, before anything is created; written then means
    // that the file would have been tagged.
    if (!outcome.why.empty() || dryRun) {
        outcome.written = outcome.why.empty();
        return outcome;
    }

    const std::string base = path.substr(path.find_last_of('/') + 1);
    // For "/m/a.mp3" this is "/m/.a.mp3.orlo-tags-XXXXXX". Being in the same folder keeps the
    // rename within one file system, where it replaces the file in one step.
    std::string temp = Folder(path) + "/." + base + ".orlo-tags-XXXXXX";
    Fd copy;
    // Fills in the X's within temp itself, so temp names the real copy from here on.
    copy.fd = mkstemp(&temp[0]);
    if (copy.fd < 0) {
        outcome.why = Because("cannot write beside it");
        return outcome;
    }
    // Removes the copy and leaves the original alone. The reason is built before the call, so
    // unlink cannot disturb the errno it describes.
    const auto fail = [&](const std::string& why) {
        unlink(temp.c_str());
        outcome.why = why;
        return outcome;
    };
    if (!CopyBytes(original.fd, copy.fd))
        return fail(Because("cannot copy it to write its tags"));
    fchmod(copy.fd, st.st_mode & 07777);
    // An ordinary user may not give a file away, so EPERM is accepted and the copy keeps the owner
    // it was created with.
    if (fchown(copy.fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
        return fail(Because("cannot give the copy its owner"));
    if (!SaveTags(format, temp, entries))
        return fail("TagLib could not write its tags (the file is as it was)");
    // TagLib opened the copy by its path, but this descriptor refers to the same file, so syncing
    // it covers TagLib's changes. It comes before the rename so that the name cannot point to data
    // not yet on disk.
    if (fsync(copy.fd) != 0)
        return fail(Because("cannot write its tags"));
    // A change made while the copy was written would be lost by the rename.
    if (!(StampOf(path) == measured))
        return fail("changed while its tags were written");
    if (rename(temp.c_str(), path.c_str()) != 0)
        return fail(Because("cannot replace it"));
    // Syncing the folder makes the rename itself durable. The file is already replaced by now, so
    // a failure here does not change the outcome.
    Fd folder;
    folder.fd = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd >= 0)
        fsync(folder.fd);
    outcome.written = true;
    return outcome;
}
