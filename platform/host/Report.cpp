/*
 * Formats a stored level profile as a one-line summary, as a full listing with a histogram chart,
 * or as one line of JSON. Levels and spread are held in hundredths of a dB and the peak as a
 * linear 16-bit sample value. The text forms convert them for reading, while the JSON passes the
 * stored integers through, so its users do the scaling.
 */
#include "Report.h"

#include <cmath>
#include <cstdio>

#include "HostText.h"

namespace {

// The format must hold exactly one conversion for a double. Text beyond 63 characters is cut off.
std::string Printf(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Full scale is 32767, which gives 0.00 dBFS; 16384 gives -6.02. Zero has no logarithm, so it is
// reported as silent.
std::string PeakDbfs(int32_t peak)
{
    return peak > 0 ? Printf("%.2f dBFS", 20.0 * std::log10(peak / 32767.0)) : std::string("silent");
}

constexpr int BAR_WIDTH = 50;

}  // namespace

// A weightedLevel of -1850 prints as -18.50 dB. The line has no newline at its end.
std::string ProfileSummary(const LevelProfile& p)
{
    return "weightedLevel " + Printf("%.2f dB", p.weightedLevel / 100.0) + ", peak " + std::to_string(p.peak) + " (" +
           PeakDbfs(p.peak) + "), spread " + Printf("%.2f dB", p.spread / 100.0) + ", " + std::to_string(p.sampleRate) +
           " Hz, " + std::to_string(p.channels) + " ch, valid " + std::to_string(p.valid);
}

std::string ProfileText(const std::wstring& key, const StoredTrack& track)
{
    const LevelProfile& p = track.profile;
    std::string out = Utf8(key) + "\n";
    out += "  acquired       " + (track.hasDate ? FormatDate(track.acquired, ' ') : std::string("(no date)")) + "\n";
    out += "  version        " + std::to_string(p.version) + (p.version == 0 ? "  (nothing was measured)" : "") + "\n";
    out += "  valid          " + std::to_string(p.valid) + "\n";
    out += "  sampleRate     " + std::to_string(p.sampleRate) + " Hz\n";
    out += "  channels       " + std::to_string(p.channels) + "\n";
    out += "  weightedLevel  " + std::to_string(p.weightedLevel) +
           Printf("  (%.2f dB: the track's loudness, ruled by its loud passages)", p.weightedLevel / 100.0) + "\n";
    out += "  peak           " + std::to_string(p.peak) + "  (" + PeakDbfs(p.peak) + ")\n";
    out += "  spread         " + std::to_string(p.spread) + Printf("  (%.2f dB of dynamics)", p.spread / 100.0) + "\n";
    out += "  histogramSum   " + std::to_string(p.histogramSum) + "\n";
    out += "  reserved       " + std::to_string(p.reserved) + "\n";

    // Finds the lowest and highest filled bins. Empty bins outside that range are left out of the
    // chart, while those between stay as rows without a bar, so gaps in the levels remain visible.
    int first = -1, last = -1;
    for (int i = 0; i < HIST_BINS; ++i) {
        if (p.histogram[i] == 0)
            continue;
        if (first < 0)
            first = i;
        last = i;
    }
    if (first < 0) {
        out += "  histogram      (empty: no level was counted)\n";
        return out;
    }
    out += "  histogram      level   share of blocks (255 = the fullest bin)\n";
    for (int i = first; i <= last; ++i) {
        const uint32_t v = p.histogram[i];
        char line[48];
        // The bin index is the level below zero in whole dB: bin 18 is labelled -18 dB, so rows
        // run from loud to quiet.
        std::snprintf(line, sizeof line, "                 %3d dB %4u ", -i, v);
        // Rounds up so that a filled bin shows at least one mark: 1 gives (50 + 254) / 255 = 1,
        // 128 gives 26 and 255 gives 50. An empty bin gives 0.
        const int width = static_cast<int>((v * BAR_WIDTH + 254) / 255);
        out += line + std::string(static_cast<size_t>(width > BAR_WIDTH ? BAR_WIDTH : width), '#') + "\n";
    }
    return out;
}

// The object stays on one line and ends in a newline, so several tracks can be printed one after
// another. A missing date becomes null, not an empty string.
std::string ProfileJson(const std::wstring& key, const StoredTrack& track)
{
    const LevelProfile& p = track.profile;
    std::string out = "{\"key\":" + JsonString(Utf8(key)) + ",\"acquired\":" +
                      (track.hasDate ? JsonString(FormatDate(track.acquired, 'T')) : std::string("null"));
    out += ",\"version\":" + std::to_string(p.version) + ",\"valid\":" + std::to_string(p.valid) +
           ",\"sampleRate\":" + std::to_string(p.sampleRate) + ",\"channels\":" + std::to_string(p.channels) +
           ",\"spread\":" + std::to_string(p.spread) + ",\"peak\":" + std::to_string(p.peak) +
           ",\"weightedLevel\":" + std::to_string(p.weightedLevel) +
           ",\"histogramSum\":" + std::to_string(p.histogramSum) + ",\"reserved\":" + std::to_string(p.reserved) +
           ",\"histogram\":[";
    // All bins are written, zeros included, so a position in the array is the level in dB below
    // zero.
    for (int i = 0; i < HIST_BINS; ++i)
        out += (i ? "," : "") + std::to_string(p.histogram[i]);
    return out + "]}\n";
}
