/*
 * Works out the gain that brings each track, and on request each album, to a target loudness, and
 * writes the result as text or CSV. ComputeLevelling makes one row per track in input order, then
 * GroupAlbums collects the rows by folder and relies on that order. Gains come from GainTo, which
 * takes a reason along with the figures: an empty reason means the gain is usable, any other text
 * says why there is none. The output functions only read the finished Levelling and share its
 * flags for the optional columns. levels and targets are in LUFS or in level dB according to
 * gainFrom, and the two must not be mixed.
 */
#include "Levelling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "LoudnessEstimate.h"
#include "ProfileFormat.h"

std::string LufsNature(size_t blocks) { return "estimate from " + std::to_string(blocks) + " blocks"; }

namespace {

// A profile stores the level in hundredths of a dB: -1850 is -18.5 dB.
double LevelDb(const LevelProfile& p) { return p.weightedLevel / 100.0; }

// The share of a distribution at near-silence's level or louder (bins 0..60 for -60 dB).
double AudibleShare(const double p[HIST_BINS])
{
    double share = 0;
    for (int i = 0; i < HIST_BINS && -i >= NEAR_SILENCE_DB; ++i)
        share += p[i];
    return share;
}

// Turns the counts into shares of the whole, 50 of 200 becoming 0.25, so that tracks of different
// length can be compared and added up. An empty histogram gives zeros instead of a division by
// zero.
void Probabilities(const LevelProfile& profile, double p[HIST_BINS])
{
    for (int i = 0; i < HIST_BINS; ++i)
        p[i] = profile.histogramSum ? profile.histogram[i] / static_cast<double>(profile.histogramSum) : 0.0;
}

// Near-silence by its level or by how little of it lies above that level; empty if neither.
std::string NearSilence(double levelDb, const double p[HIST_BINS])
{
    if (levelDb < NEAR_SILENCE_DB)
        return "near-silence: level " + Fixed(levelDb) + " dB is below " + Fixed(NEAR_SILENCE_DB, "%.0f") + " dB";
    // A level above the limit is not enough on its own: a few loud moments in a nearly silent
    // track must not earn it a gain, so enough of the distribution has to lie up there too.
    const double share = AudibleShare(p);
    if (share < MIN_AUDIBLE_SHARE) {
        return "near-silence: " + Fixed(100 * share, "%.1f") + "% of the measured level lies at or above " +
               Fixed(NEAR_SILENCE_DB, "%.0f") + " dB";
    }
    return std::string();
}

// The gain to the target, held to the headroom the measured peak leaves less the margin; a
// track is never turned down for want of headroom, since as it is it does not clip.
Gain GainTo(double target, double levelDb, int32_t peak, std::string reason)
{
    Gain g;
    g.reason = std::move(reason);
    g.usable = g.reason.empty();
    // Leaves before PeakDbfs is called, since a track refused as "silent" has a peak of 0, which
    // has no value in decibels.
    if (!g.usable)
        return g;
    // If the margin were 1 dB, a peak of -6 dBFS would allow 5 dB: a track at -25 with a target of
    // -18 asks for 7 and gets 5, marked capped. A peak of -0.5 dBFS leaves less than the margin,
    // so the limit becomes 0 and the track is not raised. Negative gains lie below the limit and
    // pass unchanged.
    const double cap = std::max(0.0, -PeakDbfs(peak) - CLIP_MARGIN_DB);
    g.gainDb = target - levelDb;
    if (g.gainDb > cap) {
        g.gainDb = cap;
        g.capped = true;
    }
    return g;
}

// Why a track's figures give it no gain, or empty.
std::string TrackReason(const LevelProfile& profile)
{
    if (!profile.valid)
        return InvalidReason(profile);
    // The order of the tests decides which reason is reported. An empty histogram would give an
    // audible share of 0 further down and be called near-silence, though nothing was measured.
    if (profile.histogramSum == 0)
        return "nothing measured";
    if (profile.peak == 0)
        return "silent";
    double p[HIST_BINS];
    Probabilities(profile, p);
    return NearSilence(LevelDb(profile), p);
}

// Why a track's estimate gives it no gain, or empty.
std::string LufsReason(const LevelRow& row)
{
    // Tells two failures apart: here there are no blocks to work with, while below there were
    // blocks but none got through the gates.
    if (!row.estimated || row.lufsBlocks == 0)
        return "no lufs estimate: nothing measured at a rate of 8000 Hz or more";
    if (!row.lufs)
        return "no lufs estimate: no measured block above the " + Fixed(LOUDNESS_ABSOLUTE_GATE, "%.0f") +
               " LUFS gate";
    return std::string();
}

// The album's loudness as one programme: every estimated block of its tracks, each weighing the
// frames it stands for, through the gates together.
std::optional<double> AlbumLufs(const std::vector<const TrackLoudness*>& tracks)
{
    // The two vectors run in parallel, one weight per block: a track of 3 blocks weighing 2 and
    // one of 2 blocks weighing 5 give the weights 2, 2, 2, 5, 5. Gating the pooled blocks is not
    // the same as averaging the tracks' own results, because the relative gate then follows the
    // whole album.
    std::vector<double> powers, weights;
    for (const TrackLoudness* t : tracks) {
        powers.insert(powers.end(), t->blockPowers.begin(), t->blockPowers.end());
        weights.insert(weights.end(), t->blockPowers.size(), t->blockWeight);
    }
    double lufs = 0.0;
    if (!GatedLoudness(powers.data(), weights.data(), powers.size(), lufs))
        return std::nullopt;
    return lufs;
}

// The album as one track: every measured track's distribution with the same weight, then the
// engine's own weighted level of the sum, so that the album's loud passages count as a track's do.
void MeasureAlbum(AlbumLevel& album, const std::vector<const LevelProfile*>& profiles, double target)
{
    double p[HIST_BINS] = {};
    // Each track adds 1/n of its shares, so a short track counts as much as a long one: shares of
    // 0.2 and 0.6 in a bin make 0.4. With no profiles the loop does not run, so there is no
    // division by zero. The album's peak is the highest of its tracks.
    for (const LevelProfile* profile : profiles) {
        double q[HIST_BINS];
        Probabilities(*profile, q);
        for (int i = 0; i < HIST_BINS; ++i)
            p[i] += q[i] / profiles.size();
        album.peak = std::max(album.peak, profile->peak);
    }
    album.measured = profiles.size();
    std::string reason;
    if (profiles.empty()) {
        reason = "no track of it measured";
    } else {
        // Rounded to hundredths as a profile stores its weightedLevel.
        album.levelDb = std::floor(ComputeWeightedLevel(p) * 100 + 0.5) / 100.0;
        reason = album.peak == 0 ? "silent" : NearSilence(album.levelDb, p);
    }
    album.gain = GainTo(target, album.levelDb, album.peak, reason);
}

// Albums are numbered in the order their folders first appear, and index maps a folder to that
// number. The lists measured and estimated use the same numbers, so all three grow together. They
// hold pointers into out.rows and tracks, neither of which may be resized while this runs.
void GroupAlbums(Levelling& out, const std::vector<TrackLevel>& tracks)
{
    std::map<std::string, int> index;
    std::vector<std::vector<const LevelProfile*>> measured;
    std::vector<std::vector<const TrackLoudness*>> estimated;
    for (LevelRow& row : out.rows) {
        const std::string folder = AlbumFolder(row.name);
        auto found = index.find(folder);
        if (found == index.end()) {
            found = index.emplace(folder, static_cast<int>(out.albumLevels.size())).first;
            out.albumLevels.emplace_back();
            out.albumLevels.back().folder = folder;
            measured.emplace_back();
            estimated.emplace_back();
        }
        row.album = found->second;
        ++out.albumLevels[row.album].tracks;
        // The condition must match the one in TakesAlbumGain, so that a track is given the album's
        // gain only if it helped to determine it.
        if (row.profile.valid && row.profile.histogramSum > 0)
            measured[row.album].push_back(&row.profile);
        // Rows and tracks are in the same order, so the row's position in out.rows finds its
        // track. row.lufs is set only for a track that has loudness data, so the pointer taken
        // below refers to a real value.
        const TrackLevel& track = tracks[static_cast<size_t>(&row - out.rows.data())];
        if (row.lufs)
            estimated[row.album].push_back(&*track.loudness);
    }
    for (size_t a = 0; a < out.albumLevels.size(); ++a) {
        AlbumLevel& album = out.albumLevels[a];
        MeasureAlbum(album, measured[a], out.targetDb);
        album.lufs = AlbumLufs(estimated[a]);
        // Replaces the gain MeasureAlbum worked out from levels. The peak is gathered again from
        // the tracks that have an estimate, because album.peak covers those with a valid profile,
        // which may be other tracks. The 0.0 for a missing estimate is never used, as the reason
        // is then not empty.
        if (out.gainFrom == GainSource::Lufs) {
            int32_t peak = 0;
            for (const LevelRow& row : out.rows)
                if (row.album == static_cast<int>(a) && row.lufs)
                    peak = std::max(peak, row.profile.peak);
            album.gain = GainTo(out.targetDb, album.lufs.value_or(0.0), peak,
                                album.lufs ? "" : "no lufs estimate: no track of it above the gates");
        }
    }
}

std::string LufsText(const std::optional<double>& lufs) { return lufs ? Fixed(*lufs) : std::string("-"); }

std::string GainText(const Gain& g) { return g.usable ? Fixed(g.gainDb, "%+.2f") : std::string("-"); }

std::string AlbumTable(const Levelling& l)
{
    std::string out = std::string("album:  level dB    ~LUFS  ") + (l.estimates ? "   lufs  " : "") +
                      "peak dBFS*   gain dB          tracks  folder\n";
    for (const AlbumLevel& a : l.albumLevels) {
        // Without estimates lufs stays an empty string and its column vanishes from the row, as it
        // does from the heading. The widths in the format must be kept in step with that heading.
        char line[200], lufs[32] = "";
        const bool level = a.measured > 0;
        if (l.estimates)
            std::snprintf(lufs, sizeof lufs, "%7s  ", LufsText(a.lufs).c_str());
        std::snprintf(line, sizeof line, "        %8s  %7s  %s%10s  %8s  %-6s  %6zu  ",
                      level ? Fixed(a.levelDb).c_str() : "-", level ? Fixed(ApproxLufs(a.levelDb)).c_str() : "-",
                      lufs, a.peak > 0 ? Fixed(PeakDbfs(a.peak)).c_str() : "-", GainText(a.gain).c_str(),
                      a.gain.capped ? "capped" : "", a.tracks);
        // The folder and the reason are added outside the fixed buffer, so a long path is not cut
        // off.
        out += line + a.folder + (a.gain.usable ? "" : "  (" + a.gain.reason + ")") + "\n";
    }
    return out;
}

std::string TrackLine(const Levelling& l, const LevelRow& r)
{
    const LevelProfile& p = r.profile;
    char line[200], album[32] = "", lufs[32] = "";
    if (l.albums)
        std::snprintf(album, sizeof album, "%8s  ",
                      TakesAlbumGain(l, r) ? GainText(l.albumLevels[r.album].gain).c_str() : "-");
    if (l.estimates)
        std::snprintf(lufs, sizeof lufs, "%7s  ", LufsText(r.lufs).c_str());
    // A profile of another version has no figures that can be read, so dashes fill the same widths
    // and the columns stay aligned. In a version 1 profile a peak of 0 is written as "silent".
    if (p.version != 1) {
        std::snprintf(line, sizeof line, "%8s  %7s  %s%10s  %9s  %8s  %-6s  %s", "-", "-", lufs, "-", "-", "-", "",
                      album);
    } else {
        std::snprintf(line, sizeof line, "%8.2f  %7.2f  %s%10s  %9.2f  %8s  %-6s  %s", LevelDb(p),
                      ApproxLufs(LevelDb(p)), lufs, p.peak > 0 ? Fixed(PeakDbfs(p.peak)).c_str() : "silent",
                      p.spread / 100.0, GainText(r.gain).c_str(), r.gain.capped ? "capped" : "", album);
    }
    return line + r.name +
           (r.gain.usable ? "" : std::string("  (") + (p.valid ? "" : "valid 0: ") + r.gain.reason + ")") + "\n";
}

}  // namespace

// A track follows its album when it was counted in the album's figures and the album has a usable
// gain. Its own gain does not matter: a near-silent track with a valid histogram has none, yet
// still takes the album's. The test of r.album comes before it is used as an index.
bool TakesAlbumGain(const Levelling& l, const LevelRow& r)
{
    const bool counted =
        l.gainFrom == GainSource::Lufs ? r.lufs.has_value() : r.profile.valid && r.profile.histogramSum > 0;
    return r.album >= 0 && counted && l.albumLevels[r.album].gain.usable;
}

std::string AlbumFolder(const std::string& name)
{
    const size_t slash = name.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    // A root keeps its separator, since "Z:" alone does not mean the same as "Z:\". So "Z:\a.flac"
    // gives "Z:\" and "/a.flac" gives "/", while "Z:\music\a.flac" gives "Z:\music".
    return slash == 0 || (slash == 2 && name[1] == ':') ? name.substr(0, slash + 1) : name.substr(0, slash);
}

Levelling ComputeLevelling(const std::vector<TrackLevel>& tracks, const LevellingOptions& options)
{
    Levelling out;
    out.targetGiven = options.targetLufs.has_value();
    out.gainFrom = options.gainFrom;
    out.targetLufs = options.targetLufs.value_or(REFERENCE_LUFS);
    // targetDb is in the unit of the figure it will be compared with: LUFS itself, or the level
    // that roughly corresponds to it.
    out.targetDb = out.gainFrom == GainSource::Lufs ? out.targetLufs : ApproxLevelDb(out.targetLufs);
    out.albums = options.albums;
    for (const TrackLevel& t : tracks) {
        LevelRow row;
        row.name = t.name;
        row.date = t.date;
        row.profile = t.profile;
        if (t.loudness) {
            // One track with loudness data is enough to switch on the estimate columns for the
            // whole view; tracks without it show no value there.
            out.estimates = row.estimated = true;
            row.lufsBlocks = t.loudness->blockPowers.size();
            double lufs = 0.0;
            // No weights are passed, because the blocks of one track share a single blockWeight;
            // they matter only when an album mixes tracks. row.lufs stays empty when this fails,
            // and LufsReason turns that into the reason.
            if (GatedLoudness(t.loudness->blockPowers.data(), nullptr, row.lufsBlocks, lufs))
                row.lufs = lufs;
        }
        row.gain = out.gainFrom == GainSource::Lufs
                       ? GainTo(out.targetDb, row.lufs.value_or(0.0), t.profile.peak, LufsReason(row))
                       : GainTo(out.targetDb, LevelDb(t.profile), t.profile.peak, TrackReason(t.profile));
        out.rows.push_back(row);
    }
    // Grouping has to wait until the last row is in place, as it keeps pointers to rows and would
    // lose them if the vector grew.
    if (out.albums)
        GroupAlbums(out, tracks);
    return out;
}

std::string TargetText(const Levelling& l)
{
    const std::string given = l.targetGiven ? "" : " (the default)";
    const std::string target = "target " + Fixed(l.targetLufs) + " LUFS" + given;
    if (l.gainFrom == GainSource::Lufs)
        return target + ", gains from the lufs estimate";
    return target + ", a level of " + Fixed(l.targetDb) + " dB";
}

std::string EstimateText(const Levelling& l)
{
    size_t fewest = 0, most = 0;
    bool first = true;
    for (const LevelRow& r : l.rows) {
        if (!r.estimated)
            continue;
        // The first estimated track sets the minimum; starting from 0 would leave it at 0 for
        // good. Tracks of 30 and 48 blocks are reported as "30 to 48", equal counts as one number.
        fewest = first ? r.lufsBlocks : std::min(fewest, r.lufsBlocks);
        most = std::max(most, r.lufsBlocks);
        first = false;
    }
    const std::string blocks = fewest == most ? std::to_string(most) : std::to_string(fewest) + " to " +
                                                                           std::to_string(most);
    return "EBU R128 integrated loudness, an estimate from " + blocks + " measured blocks per track (K-weighted, gated at " +
           Fixed(LOUDNESS_ABSOLUTE_GATE, "%.0f") + " LUFS and " + Fixed(LOUDNESS_RELATIVE_GATE, "%.0f") + " LU)";
}

std::string LevellingText(const Levelling& l)
{
    std::string out = std::string("level dB    ~LUFS  ") + (l.estimates ? "   lufs  " : "") +
                      "peak dBFS*  spread dB   gain dB          " + (l.albums ? "album dB  " : "") + "track\n";
    for (const LevelRow& r : l.rows)
        out += TrackLine(l, r);
    if (l.albums)
        out += AlbumTable(l);
    out += TargetText(l) + "\n";
    if (l.estimates)
        out += "lufs: " + EstimateText(l) + "\n";
    out += "~LUFS: level + " + Fixed(LUFS_OFFSET_DB) +
           " dB, an approximation of the integrated loudness of music\n"
           "* peak of the measured blocks only: a lower bound of the track's true peak. capped: the gain is held\n"
           "  to the headroom that peak leaves less " +
           Fixed(CLIP_MARGIN_DB, "%.1f") + " dB for the peaks between the blocks, and never below 0 dB\n";
    return out;
}

std::string LevellingCsv(const Levelling& l)
{
    // The optional columns come in a fixed order, albums before estimates, and the loop adds them
    // under the same flags, so each line has as many fields as the header.
    std::string out = std::string("track,level_db,approx_lufs,peak_dbfs,spread_db,valid,reason,gain_db,capped") +
                      (l.albums ? ",album,album_gain_db" : "") + (l.estimates ? ",lufs,lufs_nature" : "") + "\n";
    for (const LevelRow& r : l.rows) {
        const LevelProfile& p = r.profile;
        const bool built = p.version == 1;
        // A missing figure is an empty field, not the "-" of the text view, so that a column holds
        // only numbers or nothing. Names and reasons may contain commas or quotes and therefore go
        // through CsvField.
        out += CsvField(r.name) + "," + (built ? Fixed(LevelDb(p)) : "") + "," +
               (built ? Fixed(ApproxLufs(LevelDb(p))) : "") + "," +
               (built && p.peak > 0 ? Fixed(PeakDbfs(p.peak)) : "") + "," + (built ? Fixed(p.spread / 100.0) : "") +
               "," + std::to_string(p.valid) + "," + CsvField(r.gain.reason) + "," +
               (r.gain.usable ? Fixed(r.gain.gainDb) : "") + "," + (r.gain.capped ? "1" : "0");
        if (l.albums) {
            // The index needs no check here: with l.albums set, GroupAlbums has given each row an
            // album.
            const AlbumLevel& a = l.albumLevels[r.album];
            out += "," + CsvField(a.folder) + "," + (TakesAlbumGain(l, r) ? Fixed(a.gain.gainDb) : "");
        }
        if (l.estimates)
            out += "," + (r.lufs ? Fixed(*r.lufs) : "") + "," + (r.estimated ? LufsNature(r.lufsBlocks) : "");
        out += "\n";
    }
    return out;
}
