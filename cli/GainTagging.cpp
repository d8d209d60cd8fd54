/*
 * Turns the loudness and peaks of measured files into gain tags. Levelling and album peaks are
 * worked out over all targets first, because an album's values depend on each of its tracks; only
 * then are files tagged one by one. Levelling rows are matched to targets by index, so tracks must
 * be added in target order.
 */
#include "GainTagging.h"

#include <algorithm>

#include "Report.h"
#include "TagWriter.h"

TagTarget TagTargetOf(const std::string& file, const Analysis& analysis)
{
    return {file, analysis.stamp, analysis.profile, LoudnessOf(analysis), analysis.samplePeak};
}

bool WriteTagsForAll(const std::vector<TagTarget>& targets, bool albums, bool dryRun, std::ostream& out,
                     std::ostream& err)
{
    std::vector<TrackLevel> tracks;
    for (const TagTarget& t : targets)
        tracks.emplace_back(t.file, t.profile, std::string(), t.loudness);
    LevellingOptions options;
    options.albums = albums;
    options.gainFrom = GainSource::Lufs;
    const Levelling levelling = ComputeLevelling(tracks, options);

    // An album's peak is known only where every sample of each of its tracks was read.
    std::vector<std::optional<double>> albumPeaks(levelling.albumLevels.size(), 0.0);
    for (size_t i = 0; i < targets.size(); ++i) {
        const int a = levelling.rows[i].album;
        if (a < 0 || !levelling.rows[i].lufs)
            continue;
        // An emptied peak stays empty: track peaks 0.5, -1, 0.8 leave 0.5, none, none.
        if (targets[i].samplePeak < 0 || !albumPeaks[a])
            albumPeaks[a].reset();
        else
            albumPeaks[a] = std::max(*albumPeaks[a], targets[i].samplePeak);
    }

    bool all = true;
    size_t sparse = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        const TagTarget& t = targets[i];
        const LevelRow& row = levelling.rows[i];
        GainTags tags;
        // The gain is the distance to the reference: a track 3 LU above it gets -3.
        if (row.lufs)
            tags.trackGain = REPLAYGAIN_LUFS - *row.lufs;
        // Zero is a valid peak, that of digital silence; only a negative one means unknown.
        if (t.samplePeak >= 0)
            tags.trackPeak = t.samplePeak;
        else
            ++sparse;
        // A track without its own loudness gets no album tags either, matching its exclusion from
        // the album peak above.
        if (row.album >= 0 && row.lufs && levelling.albumLevels[row.album].lufs) {
            tags.albumGain = REPLAYGAIN_LUFS - *levelling.albumLevels[row.album].lufs;
            tags.albumPeak = albumPeaks[row.album];
        }
        const TagOutcome outcome = WriteGainTags(t.file, t.stamp, tags, dryRun);
        // One failure does not stop the rest; it only makes the final result false.
        if (!outcome.written) {
            err << "orlo-level: " << t.file << ": tags not written: " << outcome.why << "\n";
            all = false;
            continue;
        }
        out << t.file << ": " << (dryRun ? "would write" : "wrote");
        const char* comma = " ";
        for (const auto& e : TagEntries(TagFormatOf(t.file), tags)) {
            out << comma << e.first << "=" << e.second;
            comma = ", ";
        }
        out << "\n";
    }
    if (sparse > 0)
        err << "orlo-level: no peak tags for " << sparse << (sparse == 1 ? " file" : " files")
            << ": only the blocks measured were read, whose peak is a lower bound of the track's (--decode-all "
               "reads every sample)\n";
    return all;
}
