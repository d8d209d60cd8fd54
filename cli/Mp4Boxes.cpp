/*
 * Steps through an MP4's nested boxes to its one sound track and fills an Mp4Track with the
 * decoder's configuration, the edit and the places of the sample tables. ReadMp4Track finds moov,
 * Movie picks the track, and Edits, Media, Tables and Description each go further down from there.
 * Every access is bounded by what holds it: a child by its parent, a field by its box. Any result
 * other than Mp4Reading::Read ends the descent and travels up unchanged, and the track may then be
 * partly filled.
 */
#include "Mp4Boxes.h"

namespace {

// Positions count from the start of the file: at is the header's first byte, body the first one
// after the header, end one past the last.
struct Box {
    uint64_t at = 0, body = 0, end = 0;
    uint32_t type = 0;
};

// The box at `at`, which must lie whole within [at, limit).
bool ReadBox(FileReader& f, uint64_t at, uint64_t limit, Box& box)
{
    // limit < at is tested first, as the unsigned difference would otherwise wrap to a huge
    // remainder.
    if (limit < at || limit - at < 8)
        return false;
    const uint8_t* b = f.Bytes(at, 8);
    if (b == nullptr)
        return false;
    uint64_t size = BigEndian(b, 4), header = 8;
    box.type = BigEndian(b + 4, 4);
    // A size of 1 says that the real one follows the type in 64 bits, which makes the header 16
    // bytes long.
    if (size == 1) {
        if (limit - at < 16 || (b = f.Bytes(at + 8, 8)) == nullptr)
            return false;
        size = uint64_t{BigEndian(b, 4)} << 32 | BigEndian(b + 4, 4);
        header = 16;
    } else if (size == 0) {
        size = limit - at;  // to the end of what holds it
    }
    // The size counts the header too. Refusing a smaller one keeps end beyond at, so a walk from
    // box to box moves forward. The remainder is compared because at + size could wrap.
    if (size < header || size > limit - at)
        return false;
    box.at = at;
    box.body = at + header;
    box.end = at + size;
    return true;
}

// Broken is kept apart from No: past a box that does not fit, the place of the next one is
// unknown, so the type may still be there.
enum class Found { Yes, No, Broken };

// The first child of `type` in parent's body from `from` on (its start where 0).
Found Child(FileReader& f, const Box& parent, uint32_t type, Box& child, uint64_t from = 0)
{
    // 0 can stand for the parent's start because a header precedes any body, so no child lies at
    // offset 0. A caller looking for further children passes the end of the last one found.
    for (uint64_t at = from != 0 ? from : parent.body; at < parent.end; at = child.end) {
        if (!ReadBox(f, at, parent.end, child))
            return Found::Broken;
        if (child.type == type)
            return Found::Yes;
    }
    return Found::No;
}

// The n bytes at `offset` in the box's body; null where the box is shorter.
const uint8_t* Field(FileReader& f, const Box& box, uint64_t offset, size_t n)
{
    // The first test keeps the subtraction in the second from wrapping. In a body of 20 bytes,
    // offset 16 takes n = 4 but not n = 5.
    if (offset > box.end - box.body || n > box.end - box.body - offset)
        return nullptr;
    return f.Bytes(box.body + offset, n);
}

// A box's fields read one after another, failing once one lies past its end.
struct Fields {
    FileReader& f;
    const Box& box;
    uint64_t offset = 0;
    bool ok = true;
    // Failure sticks: after one field past the end, each later Take gives 0 and ok stays false.
    // Callers can thus read a row of fields and test ok once, before using the values. They set
    // offset themselves to skip fields.
    uint64_t Take(int bytes)
    {
        const uint8_t* b = ok ? Field(f, box, offset, static_cast<size_t>(bytes)) : nullptr;
        ok = b != nullptr;
        offset += static_cast<uint64_t>(bytes);
        if (!ok)
            return 0;
        return bytes == 8 ? uint64_t{BigEndian(b, 4)} << 32 | BigEndian(b + 4, 4) : BigEndian(b, bytes);
    }
};

// One reading's shared state: the methods fill t as they go, and Damaged and Unsupported set why
// along with the result they return.
struct Reader {
    FileReader& f;
    Mp4Track& t;
    std::string& why;

    Mp4Reading Damaged(const std::string& what)
    {
        why = what;
        return Mp4Reading::Damaged;
    }
    Mp4Reading Unsupported(const std::string& what)
    {
        why = what;
        return Mp4Reading::Unsupported;
    }
    // The child a track must have. Where it is missing or its box broken the demuxer's own
    // reading decides: only tables that do not add up are damage of the index.
    bool Need(const Box& parent, const char (&type)[5], Box& child, Mp4Reading& failed)
    {
        // failed is written only when the answer is false, so a caller may return it only then.
        const Found found = Child(f, parent, Fourcc(type), child);
        if (found == Found::Yes)
            return true;
        failed = Unsupported(std::string(found == Found::No ? "no " : "a broken box before ") + type);
        return false;
    }

    // A movie or media header's timescale and duration; false where it has no timescale.
    bool Header(const Box& box, uint32_t& timescale, uint64_t& duration)
    {
        Fields h{f, box};
        const bool v1 = h.Take(1) == 1;
        // Version and flags take 4 bytes, then come two times of 4 bytes each in version 0 or 8
        // each in version 1: 4 + 8 = 12, 4 + 16 = 20.
        h.offset = v1 ? 20 : 12;
        timescale = static_cast<uint32_t>(h.Take(4));
        duration = h.Take(v1 ? 8 : 4);
        return h.ok && timescale != 0;
    }

    Mp4Reading Movie(const Box& moov);
    Mp4Reading Edits(const Box& trak);
    Mp4Reading Media(const Box& mdia);
    Mp4Reading Tables(const Box& stbl);
    Mp4Reading Description(const Box& stsd);
    Mp4Reading Esds(const Box& esds);
    Mp4Reading Table(const Box& box, Mp4TableBox& table, uint32_t entryBytes);
};

Mp4Reading Reader::Movie(const Box& moov)
{
    Box box, trak;
    // mvex announces movie fragments, whose samples the tables in moov do not list.
    if (Child(f, moov, Fourcc("mvex"), box) == Found::Yes)
        return Unsupported("fragmented");
    Mp4Reading failed{};
    if (!Need(moov, "mvhd", box, failed))
        return failed;
    uint64_t duration = 0;
    if (!Header(box, t.movieTimescale, duration))
        return Unsupported("a movie header of no timescale");
    int sound = 0;
    // at is both the track found and the place to go on from: its end is 0 at first, which starts
    // at moov's body. A broken box ends the loop just as the last track does.
    for (Box at{}, mdia, hdlr; Child(f, moov, Fourcc("trak"), at, at.end) == Found::Yes;) {
        Fields handler{f, hdlr};
        if (Child(f, at, Fourcc("mdia"), mdia) != Found::Yes || Child(f, mdia, Fourcc("hdlr"), hdlr) != Found::Yes)
            continue;
        // The handler type follows 4 bytes of version and flags and 4 more. The reader was bound
        // to hdlr before Child filled it, which works because it holds a reference.
        handler.offset = 8;
        // The first sound track is kept and later ones only counted, so that a second is noticed
        // below.
        if (handler.Take(4) == Fourcc("soun") && sound++ == 0)
            trak = at;
    }
    if (sound != 1)
        return Unsupported(sound == 0 ? "no audio track" : "more than one audio track");
    const Mp4Reading edits = Edits(trak);
    if (edits != Mp4Reading::Read)
        return edits;
    if (!Need(trak, "mdia", box, failed))
        return failed;
    return Media(box);
}

// The edit list, where there is one: a single edit from the encoder's delay on is what the
// demuxer applies by timestamps alone.
Mp4Reading Reader::Edits(const Box& trak)
{
    Box edts, elst;
    // No edit list is no failure: edited stays false, and the whole media counts from time 0.
    if (Child(f, trak, Fourcc("edts"), edts) != Found::Yes || Child(f, edts, Fourcc("elst"), elst) != Found::Yes)
        return Mp4Reading::Read;
    Fields e{f, elst};
    const bool v1 = e.Take(1) == 1;
    e.offset = 4;
    const uint64_t count = e.Take(4);
    const uint64_t duration = e.Take(v1 ? 8 : 4);
    // The 32-bit start goes through int32_t to keep its sign: 0xFFFFFFFF, an empty edit's -1, must
    // come out negative to be refused below.
    const int64_t start = v1 ? static_cast<int64_t>(e.Take(8)) : static_cast<int32_t>(e.Take(4));
    const uint64_t rate = e.Take(4);
    if (!e.ok)
        return Unsupported("a short edit list");
    // The rate is 16.16 fixed point, so 0x10000 is normal speed.
    if (count != 1 || start < 0 || rate != 0x10000 || duration == 0)
        return Unsupported("an edit list of more than the encoder's delay");
    t.edited = true;
    t.editStart = start;
    t.editDuration = duration;
    return Mp4Reading::Read;
}

Mp4Reading Reader::Media(const Box& mdia)
{
    Box box;
    Mp4Reading failed{};
    if (!Need(mdia, "mdhd", box, failed))
        return failed;
    if (!Header(box, t.timescale, t.mediaDuration))
        return Unsupported("a media header of no timescale");
    Box minf, stbl;
    if (!Need(mdia, "minf", minf, failed) || !Need(minf, "stbl", stbl, failed))
        return failed;
    return Tables(stbl);
}

Mp4Reading Reader::Table(const Box& box, Mp4TableBox& table, uint32_t entryBytes)
{
    Fields h{f, box};
    h.offset = 4;
    table.count = static_cast<uint32_t>(h.Take(4));
    table.at = box.body + 8;
    table.present = true;
    // h.ok comes first: it shows that the body holds 8 bytes, without which end - at would wrap.
    // The product is taken in 64 bits; three stsc entries need 3 * 12 = 36 bytes. Spare bytes
    // after the entries are accepted.
    if (!h.ok || uint64_t{table.count} * entryBytes > box.end - table.at)
        return Damaged("a table shorter than its count");
    return Mp4Reading::Read;
}

Mp4Reading Reader::Tables(const Box& stbl)
{
    Box box;
    // ctts would shift presentation times away from the running sum of stts durations that
    // Mp4SampleTable uses. Without stss, every sample is a sync sample.
    if (Child(f, stbl, Fourcc("ctts"), box) == Found::Yes || Child(f, stbl, Fourcc("stss"), box) == Found::Yes)
        return Unsupported("samples out of order or not all key samples");
    Mp4Reading failed{}, r;
    if (!Need(stbl, "stsd", box, failed))
        return failed;
    if ((r = Description(box)) != Mp4Reading::Read)
        return r;
    if (!Need(stbl, "stts", box, failed))
        return failed;
    if ((r = Table(box, t.stts, 8)) != Mp4Reading::Read)
        return r;
    if (!Need(stbl, "stsc", box, failed))
        return failed;
    if ((r = Table(box, t.stsc, 12)) != Mp4Reading::Read)
        return r;
    if (Child(f, stbl, Fourcc("co64"), box) == Found::Yes) {
        t.chunkOffsetBytes = 8;
    } else if (!Need(stbl, "stco", box, failed)) {
        return failed;
    }
    if ((r = Table(box, t.chunks, t.chunkOffsetBytes)) != Mp4Reading::Read)
        return r;
    // stsz: one size for all or one each; stz2: each in 4, 8 or 16 bits.
    const bool compact = Child(f, stbl, Fourcc("stz2"), box) == Found::Yes;
    if (!compact && !Need(stbl, "stsz", box, failed))
        return failed;
    Fields s{f, box};
    s.offset = 4;
    // Both boxes hold the count at 8 and start their entries at 12. The word at 4 is stsz's common
    // size, but in stz2 three reserved bytes and the entry width, hence the mask.
    const uint64_t sizeOrBits = s.Take(4);
    t.sizes.count = static_cast<uint32_t>(s.Take(4));
    t.sizes.at = box.body + 12;
    t.sizes.present = true;
    t.uniformSize = compact ? 0 : static_cast<uint32_t>(sizeOrBits);
    t.sizeBits = compact ? static_cast<uint32_t>(sizeOrBits & 0xFF) : 32;
    if (!s.ok || (t.sizeBits != 4 && t.sizeBits != 8 && t.sizeBits != 16 && t.sizeBits != 32))
        return Unsupported("a sample size table of no entry size");
    // Rounded up to whole bytes: 5 samples of 4 bits are 20 bits, (20 + 7) / 8 = 3 bytes. A
    // uniform size has no entries to hold.
    const uint64_t bytes = t.uniformSize != 0 ? 0 : (uint64_t{t.sizes.count} * t.sizeBits + 7) / 8;
    if (bytes > box.end - t.sizes.at)
        return Damaged("a table shorter than its count");
    return Mp4Reading::Read;
}

// The one sample description: AAC's or ALAC's, and its decoder configuration.
Mp4Reading Reader::Description(const Box& stsd)
{
    Fields d{f, stsd};
    d.offset = 4;
    const uint64_t count = d.Take(4);
    Box entry;
    if (!d.ok || !ReadBox(f, stsd.body + 8, stsd.end, entry))
        return Unsupported("no sample description");
    if (count != 1)
        return Unsupported("more than one sample description");
    const bool aac = entry.type == Fourcc("mp4a"), alac = entry.type == Fourcc("alac");
    if (!aac && !alac)
        return Unsupported("neither AAC nor ALAC");
    t.codec = aac ? Mp4Track::Codec::Aac : Mp4Track::Codec::Alac;
    Fields e{f, entry};
    e.offset = 8;  // reserved, data reference
    const uint64_t version = e.Take(2);
    e.offset = 16;
    t.channels = static_cast<uint32_t>(e.Take(2));
    t.sampleBits = static_cast<uint32_t>(e.Take(2));
    e.offset = 24;
    // The rate is 16.16 fixed point: 0xAC440000 >> 16 is 44100.
    t.sampleRate = static_cast<uint32_t>(e.Take(4) >> 16);
    if (!e.ok)
        return Unsupported("a short sample description");
    if (version > 1)
        return Unsupported("a sample description of version " + std::to_string(version));
    // A box made up over the entry, its body set past the fixed fields so that Child meets only
    // the boxes after them. Version 1 has four more 32-bit fields: 28 + 16 = 44.
    Box config{entry.at, entry.body + (version == 1 ? 44 : 28), entry.end, entry.type}, child;
    if (config.body > config.end || Child(f, config, Fourcc(aac ? "esds" : "alac"), child) != Found::Yes)
        return Unsupported(aac ? "no esds" : "no alac configuration");  // in a QuickTime 'wave', ...
    if (aac)
        return Esds(child);
    if (child.end - child.at > 4096)
        return Unsupported("an alac configuration of " + std::to_string(child.end - child.at) + " bytes");
    const uint8_t* b = f.Bytes(child.at, static_cast<size_t>(child.end - child.at));
    t.config.assign(b, b + (child.end - child.at));
    return Mp4Reading::Read;
}

// The elementary stream descriptor's decoder configuration: an AAC LC AudioSpecificConfig.
Mp4Reading Reader::Esds(const Box& esds)
{
    Fields d{f, esds};
    d.offset = 4;
    // A descriptor's tag and its length, in 7-bit groups.
    const auto descriptor = [&d](uint64_t tag) {
        // A wrong tag fails all later reads through ok, so the one test after the last descriptor
        // covers the whole chain.
        if (d.Take(1) != tag)
            d.ok = false;
        uint64_t length = 0;
        for (int i = 0; i < 4 && d.ok; ++i) {
            const uint64_t b = d.Take(1);
            // The top bit says that another group follows: 0x81 0x05 gives 1 << 7 | 5 = 133. Four
            // groups are the most read.
            length = length << 7 | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
        return length;
    };
    descriptor(3);
    d.Take(2);  // ES_ID
    const uint64_t flags = d.Take(1);
    if (flags & 0x80)
        d.Take(2);
    // The right side is evaluated first, so offset is already past the length byte when the
    // string's length is added.
    if (flags & 0x40)
        d.offset += d.Take(1);
    if (flags & 0x20)
        d.Take(2);
    descriptor(4);
    const uint64_t objectType = d.Take(1);
    d.offset += 12;  // stream type, buffer size, bitrates
    const uint64_t length = descriptor(5);
    // A length of at least 1 is what lets config[0] be read below.
    if (!d.ok || length == 0 || length > 64 || Field(f, esds, d.offset, length) == nullptr)
        return Unsupported("an esds of no decoder configuration");
    const uint8_t* b = Field(f, esds, d.offset, length);
    t.config.assign(b, b + length);
    // 0x40 is MPEG-4 audio, 0x66 to 0x68 are the MPEG-2 AAC profiles.
    if (objectType != 0x40 && (objectType < 0x66 || objectType > 0x68))
        return Unsupported("an audio object type other than AAC");
    // The object type is the top five bits: 0x12 >> 3 is 2, which is LC.
    if (t.config[0] >> 3 != 2)
        return Unsupported("AAC other than LC");
    return Mp4Reading::Read;
}

}  // namespace

Mp4Reading ReadMp4Track(FileReader& f, Mp4Track& t, std::string& why)
{
    Box box;
    if (!ReadBox(f, 0, f.Size(), box) || box.type != Fourcc("ftyp"))
        return Mp4Reading::NotMp4;
    // Reset before reading, because the methods leave defaults standing, such as 4-byte chunk
    // offsets and no edit. A file that is not an MP4 leaves the caller's track untouched.
    t = Mp4Track{};
    Reader r{f, t, why};
    // Boxes ahead of moov are stepped over by their size alone, so a moov after the media data is
    // found too. What follows moov is not looked at.
    for (uint64_t at = 0; at < f.Size(); at = box.end) {
        if (!ReadBox(f, at, f.Size(), box))
            return r.Unsupported("a box at byte " + std::to_string(at) + " runs past the file's end");
        if (box.type == Fourcc("moof"))
            return r.Unsupported("fragmented");
        if (box.type == Fourcc("moov"))
            return r.Movie(box);
    }
    return r.Unsupported("no moov");
}
