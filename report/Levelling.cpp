/*
 * Turns measured level profiles into gains towards one target level and writes the outcome as a
 * text table or as CSV. ComputeLevelling makes a row per track in the order given and then, if
 * albums are wanted, groups the rows by folder and measures each folder as if it were one track.
 * Tracks and albums both end in GainTo, which takes the reason against a gain, if there is one,
 * and otherwise caps the gain by the headroom. The text and CSV writers only read the finished
 * Levelling, and with albums on they rely on row.album being a valid index into albumLevels.
 */
#include "Levelling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "ProfileFormat.h"

namespace {

// The profile stores hundredths of a dB, so -2235 means -22.35 dB.
double LevelDb(const LevelProfile& p) { return p.weightedLevel / 100.0; }

// The share of a distribution at near-silence's level or louder (bins 0..60 for -60 dB).
double AudibleShare(const double p[HIST_BINS])
{
    double share = 0;
    for (int i = 0; i < HIST_BINS && -i >= NEAR_SILENCE_DB; ++i)
        share += p[i];
    return share;
}

// Scales the histogram by its sum so that tracks of different totals can be compared or added. An
// empty histogram gives all zeros instead of a division by zero.
void Probabilities(const LevelProfile& profile, double p[HIST_BINS])
{
    for (int i = 0; i < HIST_BINS; ++i)
        p[i] = profile.histogramSum ? profile.histogram[i] / static_cast<double>(profile.histogramSum) : 0.0;
}

// Near-silence by its level or by how little of it lies above that level; empty if neither.
std::string NearSilence(double levelDb, const double p[HIST_BINS])
{
    // The level is tested first, so a track that fails both tests is reported by its level. A
    // level of exactly -60 dB passes on to the share test.
    if (levelDb < NEAR_SILENCE_DB)
        return "near-silence: level " + Fixed(levelDb) + " dB is below " + Fixed(NEAR_SILENCE_DB, "%.0f") + " dB";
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
    // Leaving here keeps gainDb at 0 and also keeps a peak of 0 away from the logarithm in
    // PeakDbfs: both callers give a reason when the peak is 0.
    if (!g.usable)
        return g;
    // A peak of 16384 is about -6.02 dBFS, which leaves 6.02 - 4.5 = 1.52 dB. A full-scale peak
    // would leave -4.5 dB, which is raised to 0. A gain below zero is under the cap and passes
    // unchanged.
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
    // Tested before near-silence, since an empty histogram has an audible share of 0 and would
    // otherwise be reported as near-silent.
    if (profile.histogramSum == 0)
        return "nothing measured";
    if (profile.peak == 0)
        return "silent";
    double p[HIST_BINS];
    Probabilities(profile, p);
    return NearSilence(LevelDb(profile), p);
}

// The album as one track: every measured track's distribution with the same weight, then the
// engine's own weighted level of the sum, so that the album's loud passages count as a track's do.
void MeasureAlbum(AlbumLevel& album, const std::vector<const LevelProfile*>& profiles, double target)
{
    double p[HIST_BINS] = {};
    for (const LevelProfile* profile : profiles) {
        double q[HIST_BINS];
        Probabilities(*profile, q);
        // The division gives each track the same say whatever its histogram sums to: shares of 0.4
        // and 0.2 in a bin average to 0.3. With no profiles the loop is not entered, so nothing is
        // divided by zero.
        for (int i = 0; i < HIST_BINS; ++i)
            p[i] += q[i] / profiles.size();
        // The largest peak sets the headroom, so the shared gain is capped for the track with the
        // least room.
        album.peak = std::max(album.peak, profile->peak);
    }
    album.measured = profiles.size();
    std::string reason;
    // levelDb stays at 0.0 here and is no measurement; the reason stops GainTo from using it.
    if (profiles.empty()) {
        reason = "no track of it measured";
    } else {
        // Rounded to hundredths as a profile stores its weightedLevel.
        album.levelDb = std::floor(ComputeWeightedLevel(p) * 100 + 0.5) / 100.0;
        reason = album.peak == 0 ? "silent" : NearSilence(album.levelDb, p);
    }
    album.gain = GainTo(target, album.levelDb, album.peak, reason);
}

// Gives each row its album index and then measures the albums. It keeps pointers to the profiles
// inside out.rows, so the rows must all be in place before the call and must not be moved during
// it.
void GroupAlbums(Levelling& out)
{
    std::map<std::string, int> index;
    // Runs parallel to out.albumLevels: both grow together, so one index serves both.
    std::vector<std::vector<const LevelProfile*>> measured;
    for (LevelRow& row : out.rows) {
        const std::string folder = AlbumFolder(row.name);
        auto found = index.find(folder);
        if (found == index.end()) {
            found = index.emplace(folder, static_cast<int>(out.albumLevels.size())).first;
            out.albumLevels.emplace_back();
            out.albumLevels.back().folder = folder;
            measured.emplace_back();
        }
        row.album = found->second;
        ++out.albumLevels[row.album].tracks;
        // The same condition as in TakesAlbumGain, and the two must agree. A near-silent track
        // passes it, so it counts towards the album although it gets no gain of its own.
        if (row.profile.valid && row.profile.histogramSum > 0)
            measured[row.album].push_back(&row.profile);
    }
    // Waits until all rows are grouped, because the tracks of a folder need not be adjacent and
    // the averaging needs their final number.
    for (size_t a = 0; a < out.albumLevels.size(); ++a)
        MeasureAlbum(out.albumLevels[a], measured[a], out.targetDb);
}

std::string GainText(const Gain& g) { return g.usable ? Fixed(g.gainDb, "%+.2f") : std::string("-"); }

std::string AlbumTable(const Levelling& l)
{
    std::string out = "album:  level dB    ~LUFS  peak dBFS*   gain dB          tracks  folder\n";
    for (const AlbumLevel& a : l.albumLevels) {
        char line[160];
        const bool level = a.measured > 0;
        std::snprintf(line, sizeof line, "        %8s  %7s  %10s  %8s  %-6s  %6zu  ",
                      level ? Fixed(a.levelDb).c_str() : "-", level ? Fixed(ApproxLufs(a.levelDb)).c_str() : "-",
                      a.peak > 0 ? Fixed(PeakDbfs(a.peak)).c_str() : "-", GainText(a.gain).c_str(),
                      a.gain.capped ? "capped" : "", a.tracks);
        // The folder and the reason are appended outside the fixed buffer, so a long path is not
        // cut off.
        out += line + a.folder + (a.gain.usable ? "" : "  (" + a.gain.reason + ")") + "\n";
    }
    return out;
}

std::string TrackLine(const Levelling& l, const LevelRow& r)
{
    const LevelProfile& p = r.profile;
    char line[160], album[32] = "";
    // Without albums the text stays empty and the column vanishes from the line.
    if (l.albums)
        std::snprintf(album, sizeof album, "%8s  ",
                      TakesAlbumGain(l, r) ? GainText(l.albumLevels[r.album].gain).c_str() : "-");
    // Without a built profile the figures mean nothing, so dashes take their place. An invalid
    // profile that was built still shows its figures.
    if (p.version != 1) {
        std::snprintf(line, sizeof line, "%8s  %7s  %10s  %9s  %8s  %-6s  %s", "-", "-", "-", "-", "-", "", album);
    } else {
        std::snprintf(line, sizeof line, "%8.2f  %7.2f  %10s  %9.2f  %8s  %-6s  %s", LevelDb(p), ApproxLufs(LevelDb(p)),
                      p.peak > 0 ? Fixed(PeakDbfs(p.peak)).c_str() : "silent", p.spread / 100.0,
                      GainText(r.gain).c_str(), r.gain.capped ? "capped" : "", album);
    }
    return line + r.name +
           (r.gain.usable ? "" : std::string("  (") + (p.valid ? "" : "valid 0: ") + r.gain.reason + ")") + "\n";
}

}  // namespace

bool TakesAlbumGain(const Levelling& l, const LevelRow& r)
{
    // The index is checked first, since -1 must not reach albumLevels. The row's own gain plays no
    // part: a near-silent track can still take its album's gain.
    return r.album >= 0 && r.profile.valid && r.profile.histogramSum > 0 && l.albumLevels[r.album].gain.usable;
}

std::string AlbumFolder(const std::string& name)
{
    const size_t slash = name.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    // A root keeps its separator: "/1.wav" gives "/" and "Z:\1.wav" gives "Z:\", while "/a/1.wav"
    // gives "/a".
    return slash == 0 || (slash == 2 && name[1] == ':') ? name.substr(0, slash + 1) : name.substr(0, slash);
}

Levelling ComputeLevelling(const std::vector<TrackLevel>& tracks, const LevellingOptions& options)
{
    Levelling out;
    out.targetGiven = options.targetDb.has_value();
    // The default is -18 - 4.35 = -22.35 dB.
    out.targetDb = options.targetDb.value_or(DEFAULT_TARGET_DB);
    out.albums = options.albums;
    for (const TrackLevel& t : tracks) {
        LevelRow row;
        row.name = t.name;
        row.date = t.date;
        row.profile = t.profile;
        row.gain = GainTo(out.targetDb, LevelDb(t.profile), t.profile.peak, TrackReason(t.profile));
        out.rows.push_back(row);
    }
    // Comes after the loop because GroupAlbums points into out.rows, which push_back may
    // reallocate.
    if (out.albums)
        GroupAlbums(out);
    return out;
}

std::string LevellingText(const Levelling& l)
{
    // The headings are spaced to match the field widths in TrackLine, so change them together.
    std::string out = std::string("level dB    ~LUFS  peak dBFS*  spread dB   gain dB          ") +
                      (l.albums ? "album dB  " : "") + "track\n";
    for (const LevelRow& r : l.rows)
        out += TrackLine(l, r);
    if (l.albums)
        out += AlbumTable(l);
    out += "target " + Fixed(l.targetDb) + " dB, about " + Fixed(ApproxLufs(l.targetDb)) + " LUFS" +
           (l.targetGiven ? "" : " (the default)") + "\n";
    out += "~LUFS: level + " + Fixed(LUFS_OFFSET_DB) +
           " dB, an approximation of the integrated loudness of music\n"
           "* peak of the measured blocks only: a lower bound of the track's true peak. capped: the gain is held\n"
           "  to the headroom that peak leaves less " +
           Fixed(CLIP_MARGIN_DB, "%.1f") + " dB for the peaks between the blocks, and never below 0 dB\n";
    return out;
}

std::string LevellingCsv(const Levelling& l)
{
    std::string out = std::string("track,level_db,approx_lufs,peak_dbfs,spread_db,valid,reason,gain_db,capped") +
                      (l.albums ? ",album,album_gain_db" : "") + "\n";
    for (const LevelRow& r : l.rows) {
        const LevelProfile& p = r.profile;
        // Figures that do not exist become empty fields, not dashes, so that numeric columns hold
        // numbers or nothing.
        const bool built = p.version == 1;
        out += CsvField(r.name) + "," + (built ? Fixed(LevelDb(p)) : "") + "," +
               (built ? Fixed(ApproxLufs(LevelDb(p))) : "") + "," +
               (built && p.peak > 0 ? Fixed(PeakDbfs(p.peak)) : "") + "," + (built ? Fixed(p.spread / 100.0) : "") +
               "," + std::to_string(p.valid) + "," + CsvField(r.gain.reason) + "," +
               (r.gain.usable ? Fixed(r.gain.gainDb) : "") + "," + (r.gain.capped ? "1" : "0");
        if (l.albums) {
            // Needs no check for -1, as GroupAlbums has given each row an album. The folder is
            // written even when the track does not take the album's gain.
            const AlbumLevel& a = l.albumLevels[r.album];
            out += "," + CsvField(a.folder) + "," + (TakesAlbumGain(l, r) ? Fixed(a.gain.gainDb) : "");
        }
        out += "\n";
    }
    return out;
}
