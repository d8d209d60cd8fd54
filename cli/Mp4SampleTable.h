// An MP4 audio track's samples as its sample table lists them, read from the file's tables on
// demand: a place to resume the walk every few hundred samples is all that is held, so a
// ten-hour track's 6 MB of sizes stay in the file. Opening walks the tables once to check that
// they add up: counts that agree, every sample within the file, durations that are the header's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileReader.h"
#include "Mp4Boxes.h"

class Mp4SampleTable {
public:
    Mp4Reading Open(const std::string& path, std::string& why);

    const Mp4Track& Track() const { return track_; }

    struct Sample {
        uint64_t offset;
        uint32_t size;
        int64_t time;      // its decode time less the edit's start, in the media's timescale
        int64_t duration;  // the last's: to the track's end
    };
    // The samples the edit keeps: those that begin before it ends.
    size_t Count() const { return count_; }
    Sample At(size_t j);
    // The last sample that begins at or before `time` (the first where none does).
    size_t Holding(int64_t time);
    // The track's length, in the media's timescale: the edit's, or the media header's.
    int64_t Duration() const { return duration_; }
    // The file, for the samples' bytes.
    FileReader& Data() { return data_; }
    // Bytes read from the file so far, tables and samples alike; whether it changed meanwhile.
    uint64_t BytesRead() const;
    bool Changed() const;

private:
    // A place in the walk through the tables: the sample it stands at and what it takes from each.
    struct Cursor {
        size_t sample = 0;
        int64_t time = 0;
        uint64_t offset = 0;
        uint32_t chunk = 0, leftInChunk = 0, stsc = 0;
        uint32_t stts = 0, leftInStts = 0, delta = 0;
    };
    // One table's entries, read through a window of their own.
    struct Entries {
        FileReader file;
        uint64_t at = 0;
        uint32_t count = 0;
        const uint8_t* Get(uint64_t i, uint32_t bytes) { return file.Bytes(at + i * bytes, bytes); }
    };

    Mp4Reading Check(std::string& why);
    Mp4Reading Walk(std::string& why);
    uint32_t Size(size_t sample);
    void NextStts(Cursor& c);
    void NextChunk(Cursor& c);
    void Step(Cursor& c, uint32_t size);  // on past its sample, of that size
    void Seek(size_t j);

    static constexpr size_t EVERY = 512;  // samples between resumption places

    Mp4Track track_;
    Entries stts_, stsc_, chunks_, sizes_;
    FileReader data_;
    std::vector<Cursor> marks_;  // the cursor at every EVERY-th sample
    Cursor at_;                  // where the last lookup left the walk
    size_t samples_ = 0;         // samples the tables list
    size_t count_ = 0;
    int64_t duration_ = 0;
};
