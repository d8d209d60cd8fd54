#include "LevelPage.h"

#include <algorithm>
#include <cmath>

#include "ProfileFormat.h"

namespace {

// Text for the page, which is UTF-8: markup escaped, and a byte that is not UTF-8 as U+FFFD.
std::string Escape(const std::string& text)
{
    std::string out;
    for (const char c : ValidUtf8(text)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

const char STYLE[] = R"(body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fff}
h1{font-size:1.4em;margin:0 0 .3em}p{margin:.3em 0}
table{border-collapse:collapse;margin-top:1em}th,td{padding:3px 8px;border-bottom:1px solid #ddd;text-align:right;
vertical-align:middle;white-space:nowrap}th{background:#f2f2f2;position:sticky;top:0}
th[data-type]{cursor:pointer}th[aria-sort=ascending]::after{content:" \25B2"}
th[aria-sort=descending]::after{content:" \25BC"}td.name,td.album,th:first-child{text-align:left;white-space:normal}td.name{min-width:12em}
.why{color:#a33;font-size:.9em;display:block;white-space:normal;max-width:16em;margin-left:auto}.capped{color:#a60;font-size:.85em}svg{display:block}
.hist rect{fill:#4a7ab5}.library rect.bar{fill:#4a7ab5}.library text{font-size:11px;fill:#444}
.library line.target{stroke:#c33;stroke-width:2}.library line.axis{stroke:#888}
)";

// Click a heading to sort by it, again to reverse; rows without a value go last.
const char SCRIPT[] = R"((function () {
  var table = document.getElementById('tracks'), body = table.tBodies[0];
  function value(row, col, num) {
    var v = row.cells[col].getAttribute('data-sort');
    return num ? (v === '' ? NaN : parseFloat(v)) : v;
  }
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th) {
    if (!th.hasAttribute('data-type')) return;
    th.tabIndex = 0;
    function sort() {
      var col = th.cellIndex, num = th.getAttribute('data-type') === 'num';
      var down = th.getAttribute('aria-sort') === 'ascending';
      Array.prototype.forEach.call(th.parentNode.cells, function (c) { c.removeAttribute('aria-sort'); });
      th.setAttribute('aria-sort', down ? 'descending' : 'ascending');
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = value(a, col, num), y = value(b, col, num);
        if (num && (isNaN(x) || isNaN(y))) return isNaN(x) - isNaN(y);
        if (num) return down ? y - x : x - y;
        return down ? y.localeCompare(x) : x.localeCompare(y);
      });
      rows.forEach(function (r) { body.appendChild(r); });
    }
    th.addEventListener('click', sort);
    th.addEventListener('keydown', function (e) { if (e.key === 'Enter') sort(); });
  });
})();
)";

// A track's histogram, quiet bins on the left and loud ones on the right, as the level axis runs.
std::string HistogramSvg(const LevelProfile& p)
{
    std::string out = "<svg class=\"hist\" width=\"200\" height=\"36\" viewBox=\"0 0 200 36\" role=\"img\" "
                      "aria-label=\"level histogram, -99 to 0 dB\"><rect x=\"0\" y=\"35\" width=\"200\" "
                      "height=\"1\" style=\"fill:#bbb\"/>";
    for (int i = 0; i < HIST_BINS; ++i) {
        if (p.histogram[i] == 0)
            continue;
        const double h = std::max(1.0, std::min<uint32_t>(p.histogram[i], 255) * 34.0 / 255);
        out += "<rect class=\"bin\" x=\"" + std::to_string((HIST_BINS - 1 - i) * 2) + "\" y=\"" +
               Fixed(35 - h, "%.1f") + "\" width=\"2\" height=\"" + Fixed(h, "%.1f") + "\"><title>" +
               std::to_string(-i) + " dB: " + std::to_string(p.histogram[i]) + "</title></rect>";
    }
    return out + "</svg>";
}

constexpr int CHART_BINS = 60;  // one per dB, from -60 to 0; a quieter level counts in the first

std::string LibraryChart(const Levelling& l)
{
    int counts[CHART_BINS] = {};
    int tracks = 0;
    for (const LevelRow& r : l.rows) {
        if (!r.gain.usable)
            continue;
        const int k = std::clamp(static_cast<int>(std::floor(-r.profile.weightedLevel / 100.0)), 0, CHART_BINS - 1);
        ++counts[k];
        ++tracks;
    }
    const int most = std::max(1, *std::max_element(std::begin(counts), std::end(counts)));
    std::string out = "<figure><figcaption>Levels of the " + std::to_string(tracks) +
                      " tracks with a gain (1 dB bins; the red line is the target)</figcaption>"
                      "<svg class=\"library\" width=\"680\" height=\"170\" viewBox=\"0 0 680 170\" role=\"img\" "
                      "aria-label=\"distribution of the tracks' levels\">";
    for (int k = 0; k < CHART_BINS; ++k) {
        if (counts[k] == 0)
            continue;
        const double h = counts[k] * 120.0 / most;
        out += "<rect class=\"bar\" x=\"" + std::to_string(40 + (CHART_BINS - 1 - k) * 10) + "\" y=\"" +
               Fixed(130 - h, "%.1f") + "\" width=\"9\" height=\"" + Fixed(h, "%.1f") + "\"><title>" +
               std::to_string(-k - 1) + " to " + std::to_string(-k) + " dB: " + std::to_string(counts[k]) +
               "</title></rect>";
    }
    out += "<line class=\"axis\" x1=\"40\" y1=\"130\" x2=\"640\" y2=\"130\"/><text x=\"0\" y=\"14\">" +
           std::to_string(most) + (most == 1 ? " track" : " tracks") + "</text>";
    for (int db = -60; db <= 0; db += 10) {
        const int x = 40 + (CHART_BINS + db) * 10;
        out += "<text x=\"" + std::to_string(x - 10) + "\" y=\"146\">" + std::to_string(db) + " dB</text><text x=\"" +
               std::to_string(x - 12) + "\" y=\"162\">" + Fixed(ApproxLufs(db), "%.0f") + " LUFS</text>";
    }
    // A target in LUFS is drawn where a level matches it on music.
    const double targetLevel = l.gainFrom == GainSource::Lufs ? l.targetDb - LUFS_OFFSET_DB : l.targetDb;
    const double target = 40 + (CHART_BINS + std::clamp(targetLevel, -60.0, 0.0)) * 10;
    out += "<line class=\"target\" x1=\"" + Fixed(target, "%.1f") + "\" y1=\"5\" x2=\"" + Fixed(target, "%.1f") +
           "\" y2=\"130\"><title>target " + Fixed(l.targetDb) +
           (l.gainFrom == GainSource::Lufs ? " LUFS" : " dB") + "</title></line>";
    return out + "</svg></figure>";
}

// A numeric cell: its text, and the value it sorts by (empty for none).
std::string Cell(bool has, double value, const std::string& text, const std::string& extra = "")
{
    return "<td data-sort=\"" + (has ? Fixed(value) : std::string()) + "\">" + (has ? text : "-") + extra + "</td>";
}

std::string GainCell(const Gain& g)
{
    if (!g.usable)
        return "<td data-sort=\"\">- <span class=\"why\">" + Escape(g.reason) + "</span></td>";
    return Cell(true, g.gainDb, Fixed(g.gainDb, "%+.2f"), g.capped ? " <span class=\"capped\">capped</span>" : "");
}

std::string Row(const Levelling& l, const LevelRow& r)
{
    const LevelProfile& p = r.profile;
    const bool built = p.version == 1 && p.histogramSum > 0;
    const double level = p.weightedLevel / 100.0;
    std::string out = "<tr><td class=\"name\" data-sort=\"" + Escape(r.name) + "\">" + Escape(r.name) + "</td>";
    out += Cell(built, level, Fixed(level)) + Cell(built, ApproxLufs(level), Fixed(ApproxLufs(level)));
    if (l.estimates)
        out += Cell(r.lufs.has_value(), r.lufs.value_or(0.0), Fixed(r.lufs.value_or(0.0)),
                    r.estimated ? " <span class=\"why\">" + LufsNature(r.lufsBlocks) + "</span>" : "");
    out += Cell(p.version == 1 && p.peak > 0, p.peak > 0 ? PeakDbfs(p.peak) : 0,
                p.peak > 0 ? Fixed(PeakDbfs(p.peak)) : "");
    out += Cell(built, p.spread / 100.0, Fixed(p.spread / 100.0)) + GainCell(r.gain);
    const std::string folder = r.album >= 0 ? l.albumLevels[r.album].folder : AlbumFolder(r.name);
    out += "<td class=\"album\" data-sort=\"" + Escape(folder) + "\">" + Escape(folder) + "</td>";
    if (l.albums)
        out += TakesAlbumGain(l, r) ? GainCell(l.albumLevels[r.album].gain) : "<td data-sort=\"\">-</td>";
    out += "<td data-sort=\"" + Escape(r.date) + "\">" + (r.date.empty() ? "-" : Escape(r.date)) + "</td>";
    return out + "<td>" + HistogramSvg(p) + "</td></tr>\n";
}

std::string Summary(const Levelling& l)
{
    size_t usable = 0, capped = 0;
    for (const LevelRow& r : l.rows) {
        usable += r.gain.usable;
        capped += r.gain.capped;
    }
    return "<p>" + std::to_string(l.rows.size()) + " tracks: " + std::to_string(usable) + " with a gain (" +
           std::to_string(capped) + " capped), " + std::to_string(l.rows.size() - usable) + " without one. " +
           Escape(TargetText(l)) + ".</p><p>" + (l.estimates ? "LUFS is " + Escape(EstimateText(l)) + ". " : "") +
           "~LUFS is the level + " + Fixed(LUFS_OFFSET_DB) +
           " dB, an approximation of the integrated loudness of music. * The peak of the measured blocks only, a "
           "lower bound of the true peak: a capped gain is held to the headroom it leaves less " +
           Fixed(CLIP_MARGIN_DB, "%.1f") + " dB, and never below 0 dB.</p>\n";
}

}  // namespace

std::string LevellingHtml(const Levelling& l, const PageInfo& info)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + Escape(info.title) +
                      "</title>\n<style>" + STYLE + "</style></head>\n<body><h1>" + Escape(info.title) + "</h1>\n" +
                      Summary(l) + LibraryChart(l) + "\n";
    out += "<table id=\"tracks\"><thead><tr><th data-type=\"text\">Track</th><th data-type=\"num\">Level dB</th>"
           "<th data-type=\"num\">~LUFS</th>";
    if (l.estimates)
        out += "<th data-type=\"num\">LUFS</th>";
    out += "<th data-type=\"num\">Peak dBFS*</th><th data-type=\"num\">Spread dB</th>"
           "<th data-type=\"num\" id=\"gain\">Gain dB</th><th data-type=\"text\">Album</th>";
    if (l.albums)
        out += "<th data-type=\"num\">Album gain dB</th>";
    out += "<th data-type=\"text\">" + Escape(info.dateHeading) +
           "</th><th title=\"level bins from -99 dB on the left to 0 dB on the "
           "right\">Histogram</th></tr></thead>\n<tbody>\n";
    for (const LevelRow& r : l.rows)
        out += Row(l, r);
    return out + "</tbody></table>\n<script>" + SCRIPT + "</script>\n</body></html>\n";
}
