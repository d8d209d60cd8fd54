/*
 * Tells where each sample lies, when it starts and how long it lasts, from tables that stay in the
 * file. Open has to succeed first: it locates the tables, Check holds their sums against each
 * other, and Walk steps over every sample once, saving a cursor every EVERY samples. At and
 * Holding then share one moving cursor, at_, which goes forward by Step and is set back only to a
 * saved mark.
 */
#include "Mp4SampleTable.h"

#include <algorithm>

namespace {

// Null counts as 0, so an entry that could not be read adds no samples and Check's sums fall short
// of what the table should hold.
uint32_t Number(const uint8_t* b, int bytes) { return b != nullptr ? BigEndian(b, bytes) : 0; }

Mp4Reading Damaged(std::string& why, const std::string& what)
{
    why = what;
    return Mp4Reading::Damaged;
}

}  // namespace

Mp4Reading Mp4SampleTable::Open(const std::string& path, std::string& why)
{
    if (!data_.Open(path))
        return Mp4Reading::NotMp4;
    const Mp4Reading read = ReadMp4Track(data_, track_, why);
    if (read != Mp4Reading::Read)
        return read;
    const std::pair<Entries*, const Mp4TableBox*> tables[] = {
        {&stts_, &track_.stts}, {&stsc_, &track_.stsc}, {&chunks_, &track_.chunks}, {&sizes_, &track_.sizes}};
    // Each table gets a reader of its own on the same path, so BytesRead and Changed have to ask
    // all five.
    for (const auto& [entries, box] : tables) {
        if (!entries->file.Open(path))
            return Mp4Reading::NotMp4;
        entries->at = box->at;
        entries->count = box->count;
    }
    const Mp4Reading checked = Check(why);
    return checked != Mp4Reading::Read ? checked : Walk(why);
}

// The tables' counts and durations against each other and the headers.
Mp4Reading Mp4SampleTable::Check(std::string& why)
{
    samples_ = sizes_.count;
    // With at least one sample, Walk always leaves a marks_[0] to start from.
    if (samples_ == 0)
        return Damaged(why, "no samples");
    // With the two equal, every time and duration here is a count of audio frames, with no
    // conversion.
    if (track_.timescale != track_.sampleRate) {
        why = "a timescale other than its sample rate";
        return Mp4Reading::Unsupported;
    }
    // Entries are runs of samples of one duration: 100 of 1024 and 1 of 512 give listed = 101 and
    // length = 102912.
    uint64_t listed = 0, length = 0;
    for (uint32_t i = 0; i < stts_.count; ++i) {
        const uint8_t* b = stts_.Get(i, 8);
        const uint64_t n = Number(b, 4), delta = Number(b ? b + 4 : nullptr, 4);
        // Each product is below 2^64; a sum past 2^62 is no track's.
        if (__builtin_add_overflow(listed, n, &listed) || __builtin_add_overflow(length, n * delta, &length) ||
            listed > samples_ || length > (uint64_t{1} << 62))
            return Damaged(why, "stts lists more samples than stsz, " + std::to_string(samples_));
    }
    if (listed != samples_)
        return Damaged(why, "stts lists " + std::to_string(listed) + " samples, stsz " + std::to_string(samples_));
    if (length != track_.mediaDuration)
        return Damaged(why, "stts adds up to " + std::to_string(length) + ", the media header declares " +
                                std::to_string(track_.mediaDuration));
    uint64_t placed = 0;
    for (uint32_t i = 0; i < stsc_.count && placed <= samples_; ++i) {
        const uint8_t* b = stsc_.Get(i, 12);
        const uint64_t first = Number(b, 4), perChunk = Number(b ? b + 4 : nullptr, 4);
        // An entry holds from its first chunk, counted from 1, up to the next entry's, the last
        // one through the final chunk. With 5 chunks, entries (1, 20) and (5, 7) place 4 * 20 + 1
        // * 7 = 87 samples.
        const uint64_t next = i + 1 < stsc_.count ? Number(stsc_.Get(i + 1, 12), 4) : uint64_t{chunks_.count} + 1;
        if ((i == 0 && first != 1) || next <= first || next > uint64_t{chunks_.count} + 1 || perChunk == 0)
            return Damaged(why, "stsc entry " + std::to_string(i) + " names no chunks of stco's");
        // An overflow becomes the largest value, which ends the loop and fails the comparison
        // below.
        if (__builtin_add_overflow(placed, (next - first) * perChunk, &placed))
            placed = UINT64_MAX;
    }
    if (placed != samples_)
        return Damaged(why, "stsc and stco place " + std::to_string(placed) + " samples, stsz lists " +
                                std::to_string(samples_));
    duration_ = static_cast<int64_t>(length);
    if (track_.edited) {
        // 64 by 32 bits can need 96, hence the wider type. Half the divisor rounds to nearest:
        // 1005 at 1000 per second becomes 44321 at 44100. Header refused a movie timescale of 0.
        const unsigned __int128 scaled =
            (static_cast<unsigned __int128>(track_.editDuration) * track_.timescale + track_.movieTimescale / 2) /
            track_.movieTimescale;
        if (static_cast<uint64_t>(track_.editStart) >= length || scaled == 0 || scaled > (uint64_t{1} << 62))
            return Damaged(why, "its edit lies past the track's end");
        duration_ = static_cast<int64_t>(scaled);
    }
    return Mp4Reading::Read;
}

// Every sample once: within the file, and together no more than it; the places to resume from.
Mp4Reading Mp4SampleTable::Walk(std::string& why)
{
    Cursor c;
    // Times count from the edit's start, so samples ahead of it are negative: with a start of 2112
    // and durations of 1024 they begin at -2112, -1088, -64, 960.
    c.time = track_.edited ? -track_.editStart : 0;
    c.stts = 0;
    c.leftInStts = 0;
    NextStts(c);
    c.chunk = 0;
    c.stsc = 0;
    NextChunk(c);
    const uint64_t file = data_.Size();
    uint64_t total = 0;
    marks_.clear();
    marks_.reserve(samples_ / EVERY + 1);
    count_ = 0;
    for (size_t j = 0; j < samples_; ++j) {
        // Saved before the step, so marks_[i] stands exactly at sample i * EVERY, which Seek's
        // division relies on.
        if (j % EVERY == 0)
            marks_.push_back(c);
        const uint32_t size = Size(j);
        // The offset is tested before it is subtracted, so the remainder cannot wrap.
        if (size == 0 || size > FileReader::MAX_SPAN || c.offset > file || size > file - c.offset)
            return Damaged(why, "sample " + std::to_string(j) + " lies past the file's end");
        // Chunks that overlap pass the test above one by one; only the sum shows them.
        if ((total += size) > file)
            return Damaged(why, "its samples take more bytes than the file holds");
        // Times never go down, so this ends as the number of samples that start before the end;
        // later ones are left out.
        if (c.time < duration_)
            count_ = j + 1;
        if (j + 1 < samples_)
            Step(c, size);
    }
    at_ = marks_[0];
    return Mp4Reading::Read;
}

uint32_t Mp4SampleTable::Size(size_t j)
{
    switch (track_.uniformSize != 0 ? 0 : track_.sizeBits) {
    case 0:
        return track_.uniformSize;
    case 4: {
        const uint32_t b = Number(sizes_.file.Bytes(sizes_.at + j / 2, 1), 1);
        // The even sample has the high half: 0x5A holds 5, then 10.
        return j % 2 == 0 ? b >> 4 : b & 0xF;
    }
    default:
        return Number(sizes_.Get(j, track_.sizeBits / 8), static_cast<int>(track_.sizeBits / 8));
    }
}

// The cursor's stts entry onwards to the first that counts samples (Check found they suffice).
void Mp4SampleTable::NextStts(Cursor& c)
{
    for (; c.stts < stts_.count; ++c.stts) {
        const uint8_t* b = stts_.Get(c.stts, 8);
        c.leftInStts = Number(b, 4);
        c.delta = Number(b ? b + 4 : nullptr, 4);
        if (c.leftInStts > 0)
            return;
    }
}

// The cursor's chunk: its stsc entry, its samples and its offset.
void Mp4SampleTable::NextChunk(Cursor& c)
{
    // stsc counts chunks from 1 and the cursor from 0: an entry whose first chunk is 5 begins at
    // c.chunk 4.
    while (c.stsc + 1 < stsc_.count && Number(stsc_.Get(c.stsc + 1, 12), 4) - 1 <= c.chunk)
        ++c.stsc;
    const uint8_t* b = stsc_.Get(c.stsc, 12);
    c.leftInChunk = Number(b ? b + 4 : nullptr, 4);
    const uint32_t bytes = track_.chunkOffsetBytes;
    const uint8_t* o = chunks_.Get(c.chunk, bytes);
    c.offset = bytes == 8 ? uint64_t{Number(o, 4)} << 32 | Number(o ? o + 4 : nullptr, 4) : Number(o, 4);
}

void Mp4SampleTable::Step(Cursor& c, uint32_t size)
{
    c.offset += size;
    // The duration is added before the stts entry may change, as it belongs to the sample being
    // left.
    c.time += c.delta;
    ++c.sample;
    if (c.leftInStts > 0 && --c.leftInStts == 0) {
        ++c.stts;
        NextStts(c);
    }
    // At a chunk's end NextChunk replaces the running offset, since the next chunk may lie
    // anywhere.
    if (c.leftInChunk > 0 && --c.leftInChunk == 0 && c.chunk + 1 < chunks_.count) {
        ++c.chunk;
        NextChunk(c);
    }
}

void Mp4SampleTable::Seek(size_t j)
{
    // A cursor cannot step back, and from a mark fewer than EVERY steps reach any sample.
    if (at_.sample > j || j - at_.sample >= EVERY)
        at_ = marks_[j / EVERY];
    while (at_.sample < j)
        Step(at_, Size(at_.sample));
}

Mp4SampleTable::Sample Mp4SampleTable::At(size_t j)
{
    Seek(j);
    // The last counted sample gets what is left up to the end: starting at 102400 of 102912, it
    // lasts 512.
    const int64_t duration = j + 1 == count_ ? duration_ - at_.time : at_.delta;
    return Sample{at_.offset, Size(j), at_.time, duration};
}

size_t Mp4SampleTable::Holding(int64_t time)
{
    // The last resumption place at or before it, then sample by sample.
    const auto after =
        std::upper_bound(marks_.begin(), marks_.end(), time, [](int64_t t, const Cursor& m) { return t < m.time; });
    if (after == marks_.begin())
        return 0;
    // The earlier of two marks: the last one not after the time, and the one before the last
    // counted sample, so that a late time does not start beyond count_.
    const Cursor& mark = std::min(*(after - 1), marks_[(count_ - 1) / EVERY],
                                  [](const Cursor& a, const Cursor& b) { return a.sample < b.sample; });
    // Where at_ already lies between the mark and the time it is kept, so calls with rising times
    // only step onwards.
    if (at_.sample < mark.sample || at_.time > time)
        at_ = mark;
    // Stops at the last counted sample, which is the answer for any later time.
    while (at_.sample + 1 < count_ && at_.time + at_.delta <= time)
        Step(at_, Size(at_.sample));
    return at_.sample;
}

uint64_t Mp4SampleTable::BytesRead() const
{
    return data_.BytesRead() + stts_.file.BytesRead() + stsc_.file.BytesRead() + chunks_.file.BytesRead() +
           sizes_.file.BytesRead();
}

bool Mp4SampleTable::Changed() const
{
    return data_.Changed() || stts_.file.Changed() || stsc_.file.Changed() || chunks_.file.Changed() ||
           sizes_.file.Changed();
}
