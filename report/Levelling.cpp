#include "Levelling.h"

#include <cstdio>

#include "ProfileFormat.h"

namespace {

std::string Fixed(double value, const char* format = "%.2f")
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double LevelDb(const LevelProfile& p) { return p.weightedLevel / 100.0; }

// A level taken from a profile that measured nothing, or only silence, would mislead.
std::string UnusableReason(const LevelProfile& p)
{
    if (!p.valid)
        return InvalidReason(p);
    if (p.histogramSum == 0)
        return "nothing measured";
    if (p.peak == 0)
        return "silent";
    return std::string();
}

}  // namespace

Levelling ComputeLevelling(const std::vector<TrackLevel>& tracks, std::optional<double> target)
{
    Levelling out;
    out.targetGiven = target.has_value();
    out.targetDb = target;
    for (const TrackLevel& t : tracks) {
        LevelRow row;
        row.name = t.name;
        row.profile = t.profile;
        row.reason = UnusableReason(t.profile);
        row.usable = row.reason.empty();
        if (row.usable && !out.targetGiven && (!out.targetDb || LevelDb(t.profile) > *out.targetDb))
            out.targetDb = LevelDb(t.profile);
        out.rows.push_back(row);
    }
    for (LevelRow& row : out.rows) {
        if (!row.usable || !out.targetDb)
            continue;
        // The measured peak is a lower bound of the true one, so the cap is a best case.
        const double headroom = -PeakDbfs(row.profile.peak);
        row.gainDb = *out.targetDb - LevelDb(row.profile);
        if (row.gainDb > headroom) {
            row.gainDb = headroom;
            row.capped = true;
        }
    }
    return out;
}

std::string LevellingText(const Levelling& l)
{
    std::string out = "level dB  peak dBFS*  spread dB   gain dB          track\n";
    for (const LevelRow& r : l.rows) {
        const LevelProfile& p = r.profile;
        char line[128];
        if (p.version != 1) {
            std::snprintf(line, sizeof line, "%8s  %10s  %9s  %8s  %-6s  ", "-", "-", "-", "-", "");
        } else {
            std::snprintf(line, sizeof line, "%8.2f  %10s  %9.2f  %8s  %-6s  ", LevelDb(p),
                          p.peak > 0 ? Fixed(PeakDbfs(p.peak)).c_str() : "silent", p.spread / 100.0,
                          r.usable && l.targetDb ? Fixed(r.gainDb, "%+.2f").c_str() : "-", r.capped ? "capped" : "");
        }
        out +=
            line + r.name + (r.usable ? "" : std::string("  (") + (p.valid ? "" : "valid 0: ") + r.reason + ")") + "\n";
    }
    if (l.targetDb) {
        out += "target " + Fixed(*l.targetDb) + " dB" + (l.targetGiven ? "" : " (the loudest track's level)") + "\n";
    } else {
        out += "no target: no track has a usable level\n";
    }
    out += "* peak of the measured blocks only: a lower bound of the track's true peak. capped: the gain is held\n"
           "  to the headroom that peak leaves\n";
    return out;
}

std::string LevellingCsv(const Levelling& l)
{
    std::string out = "track,level_db,peak_dbfs,spread_db,valid,reason,gain_db,capped\n";
    for (const LevelRow& r : l.rows) {
        const LevelProfile& p = r.profile;
        const bool built = p.version == 1;
        out += CsvField(r.name) + "," + (built ? Fixed(LevelDb(p)) : "") + "," +
               (built && p.peak > 0 ? Fixed(PeakDbfs(p.peak)) : "") + "," + (built ? Fixed(p.spread / 100.0) : "") +
               "," + std::to_string(p.valid) + "," + CsvField(r.reason) + "," +
               (r.usable && l.targetDb ? Fixed(r.gainDb) : "") + "," + (r.capped ? "1" : "0") + "\n";
    }
    return out;
}
