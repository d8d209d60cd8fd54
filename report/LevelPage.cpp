/*
 * Turns a finished Levelling into one HTML page held in a string; nothing is computed here but
 * counts and chart coordinates. LevellingHtml joins the head, summary, library chart and tables,
 * and the table functions build their rows from a few shared cell builders. Text from the tracks
 * or the PageInfo goes through Escape once, where it enters the markup. Cells of sortable columns
 * carry their sort key in data-sort, which the inline script reads by column position, so headings
 * and cells must keep the same order and the same optional columns.
 */
#include "LevelPage.h"

#include <algorithm>
#include <cmath>

#include "ProfileFormat.h"

namespace {

// Text for the page, which is UTF-8: markup escaped, and a byte that is not UTF-8 as U+FFFD.
std::string Escape(const std::string& text)
{
    std::string out;
    // Going byte by byte is enough: the five characters replaced are ASCII, and the bytes of a
    // longer UTF-8 sequence are all 0x80 or above, so none is split. Both quotes are replaced
    // because the result also stands inside quoted attributes. Text must pass only once, or "&lt;"
    // would turn into "&amp;lt;".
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

// A table wider than the screen scrolls inside its own box, never the page. Names wrap at spaces;
// a word is broken only where it is wider than its column can be.
const char STYLE[] = R"(body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fff}
h1{font-size:1.4em;margin:0 0 .3em}h2{font-size:1.15em;margin:1.2em 0 0}p{margin:.3em 0}
.source{overflow-wrap:anywhere}figure{margin:1em 0}.box{overflow-x:auto}
table{border-collapse:collapse;margin-top:.6em}th,td{padding:3px 8px;border-bottom:1px solid #ddd;text-align:right;
vertical-align:middle;white-space:nowrap}th{background:#f2f2f2;white-space:normal}
th[data-type]{cursor:pointer}th[aria-sort=ascending]::after{content:" \25B2"}
th[aria-sort=descending]::after{content:" \25BC"}th[data-type=text],td.name,td.album,td.cause,td.date{text-align:left}
td.name,td.album,td.cause{white-space:normal;overflow-wrap:anywhere;word-break:normal;hyphens:none}
td.name{min-width:14em}td.album{min-width:8em}
td.cause{min-width:12em;max-width:40em}
.why{color:#a33;font-size:.9em;display:block;white-space:normal;max-width:14em;margin-left:auto}.capped{color:#a60;font-size:.85em}svg{display:block}
svg.library{width:100%;max-width:680px;height:auto}
.hist rect{fill:#4a7ab5}.library rect.bar{fill:#4a7ab5}.library text{font-size:11px;fill:#444}.library text.tick{text-anchor:middle}
.library line.target{stroke:#c33;stroke-width:2}.library line.axis{stroke:#888}
@media (max-width:700px){body{margin:.8em}th,td{padding:3px 5px}.library text{font-size:17px}}
)";

// Click a heading to sort its table by it, again to reverse; rows without a value go last.
const char SCRIPT[] = R"((function () {
  function value(row, col, num) {
    var v = row.cells[col].getAttribute('data-sort');
    return num ? (v === '' ? NaN : parseFloat(v)) : v;
  }
  function sortable(table) {
    var body = table.tBodies[0];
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
  }
  Array.prototype.forEach.call(document.querySelectorAll('table.sortable'), sortable);
})();
)";

// A track's histogram, quiet bins on the left and loud ones on the right, as the level axis runs.
std::string HistogramSvg(const LevelProfile& p)
{
    std::string out = "<svg class=\"hist\" width=\"200\" height=\"36\" viewBox=\"0 0 200 36\" role=\"img\" "
                      "aria-label=\"level histogram, -99 to 0 dB\"><rect x=\"0\" y=\"35\" width=\"200\" "
                      "height=\"1\" style=\"fill:#bbb\"/>";
    // Bin i stands for -i dB and is drawn at x = (HIST_BINS - 1 - i) * 2, so bin 0 is the
    // rightmost. The fixed width of 200 is two units for each of 100 bins and must change along
    // with HIST_BINS.
    for (int i = 0; i < HIST_BINS; ++i) {
        if (p.histogram[i] == 0)
            continue;
        // The scale is the same for every track: 255 counts or more fill the 34 units, 128 give
        // about 17.1, and a count of 1, which would be 0.13, is raised to 1 so that it stays
        // visible. The bar's tooltip still gives the exact count.
        const double h = std::max(1.0, std::min<uint32_t>(p.histogram[i], 255) * 34.0 / 255);
        out += "<rect class=\"bin\" x=\"" + std::to_string((HIST_BINS - 1 - i) * 2) + "\" y=\"" +
               Fixed(35 - h, "%.1f") + "\" width=\"2\" height=\"" + Fixed(h, "%.1f") + "\"><title>" +
               std::to_string(-i) + " dB: " + std::to_string(p.histogram[i]) + "</title></rect>";
    }
    return out + "</svg>";
}

constexpr int CHART_BINS = 60;  // one per dB, from -60 to 0; a quieter level counts in the first

// Counts the tracks with a usable gain by whole decibel, then scales the bars to the fullest bin.
// Rows without a gain are left out, since their level may be missing or that of near-silence.
std::string LibraryChart(const Levelling& l)
{
    int counts[CHART_BINS] = {};
    int tracks = 0;
    for (const LevelRow& r : l.rows) {
        if (!r.gain.usable)
            continue;
        // weightedLevel is in hundredths of a dB: -1850 gives 18.5 and so bin 18, labelled "-19 to
        // -18 dB". A level exactly on a whole decibel belongs to the bin below it, so -18.00 is in
        // bin 18 too. The clamp keeps levels above 0 dB in bin 0 and within the array.
        const int k = std::clamp(static_cast<int>(std::floor(-r.profile.weightedLevel / 100.0)), 0, CHART_BINS - 1);
        ++counts[k];
        ++tracks;
    }
    const int most = std::max(1, *std::max_element(std::begin(counts), std::end(counts)));
    std::string out = "<figure><figcaption>Levels of the " + std::to_string(tracks) +
                      " tracks with a gain (1 dB bins; the red line is the target)</figcaption>"
                      "<svg class=\"library\" viewBox=\"0 0 680 170\" role=\"img\" "
                      "aria-label=\"distribution of the tracks' levels\">";
    for (int k = 0; k < CHART_BINS; ++k) {
        if (counts[k] == 0)
            continue;
        // The fullest bin gets 120 units and so reaches from the axis at y = 130 up to y = 10.
        // Bars start every 10 units but are 9 wide, which leaves a gap between neighbours.
        const double h = counts[k] * 120.0 / most;
        out += "<rect class=\"bar\" x=\"" + std::to_string(40 + (CHART_BINS - 1 - k) * 10) + "\" y=\"" +
               Fixed(130 - h, "%.1f") + "\" width=\"9\" height=\"" + Fixed(h, "%.1f") + "\"><title>" +
               std::to_string(-k - 1) + " to " + std::to_string(-k) + " dB: " + std::to_string(counts[k]) +
               "</title></rect>";
    }
    out += "<line class=\"axis\" x1=\"40\" y1=\"130\" x2=\"640\" y2=\"130\"/><text x=\"0\" y=\"14\">" +
           std::to_string(most) + (most == 1 ? " track" : " tracks") + "</text>";
    // Ticks use the scale of the bars, 10 units per dB from x = 40: -60 dB stands at 40, -20 dB at
    // 440 and 0 dB at 640. The LUFS figure under each is the approximate conversion, not an
    // estimate taken from the tracks.
    for (int db = -60; db <= 0; db += 10) {
        const int x = 40 + (CHART_BINS + db) * 10;
        out += "<text class=\"tick\" x=\"" + std::to_string(x) + "\" y=\"146\">" + std::to_string(db) +
               " dB</text><text class=\"tick\" x=\"" + std::to_string(x) + "\" y=\"162\">" + Fixed(ApproxLufs(db), "%.0f") + " LUFS</text>";
    }
    // A target in LUFS is drawn where a level matches it on music.
    const double targetLevel = l.gainFrom == GainSource::Lufs ? l.targetDb - LUFS_OFFSET_DB : l.targetDb;
    // A level of -18.5 dB gives 40 + 41.5 * 10 = 455. A target beyond the axis is drawn at its
    // nearer end, while the tooltip below still names the real figure in its own unit.
    const double target = 40 + (CHART_BINS + std::clamp(targetLevel, -60.0, 0.0)) * 10;
    out += "<line class=\"target\" x1=\"" + Fixed(target, "%.1f") + "\" y1=\"5\" x2=\"" + Fixed(target, "%.1f") +
           "\" y2=\"130\"><title>target " + Fixed(l.targetDb) +
           (l.gainFrom == GainSource::Lufs ? " LUFS" : " dB") + "</title></line>";
    return out + "</svg></figure>";
}

// A numeric cell: its text, and the value it sorts by (empty for none).
std::string Cell(bool has, double value, const std::string& text, const std::string& extra = "")
{
    // With has false the cell shows "-" and its key is empty, which the script reads as NaN and
    // sorts last in either direction. text and extra go in as they are, so a caller passes
    // finished markup. The arguments are evaluated even when has is false, so they must be
    // computable then as well.
    return "<td data-sort=\"" + (has ? Fixed(value) : std::string()) + "\">" + (has ? text : "-") + extra + "</td>";
}

// Serves track and album gains alike. Without a gain the reason stands in the cell itself, and the
// empty key sends the row to the end when sorting by gain.
std::string GainCell(const Gain& g)
{
    if (!g.usable)
        return "<td data-sort=\"\">- <span class=\"why\">" + Escape(g.reason) + "</span></td>";
    return Cell(true, g.gainDb, Fixed(g.gainDb, "%+.2f"), g.capped ? " <span class=\"capped\">capped</span>" : "");
}

// A name cell: the name as its reader knows it, the whole of it as the tooltip and sort key.
std::string NameCell(const std::string& kind, const std::string& name, const std::string& shown)
{
    // One escaped copy serves both attributes. The browser decodes it again, so the script
    // compares the plain names. kind goes in unescaped and must be a plain class name.
    const std::string whole = Escape(name);
    return "<td class=\"" + kind + "\" data-sort=\"" + whole + "\" title=\"" + whole + "\">" + Escape(shown) + "</td>";
}

// A folder's own name ("Z:\music\a" -> "a"); a root or "." as it is.
std::string FolderName(const std::string& folder)
{
    const size_t slash = folder.find_last_of("/\\");
    return slash == std::string::npos || slash + 1 == folder.size() ? folder : folder.substr(slash + 1);
}

// Builds the cells in the order of the headings in TracksTable, with the columns for estimates and
// album gains under the same two flags. A cell added to one and not to the other would shift every
// later column, for the reader and for sorting.
std::string Row(const Levelling& l, const LevelRow& r)
{
    const LevelProfile& p = r.profile;
    // Without a version 1 profile that has counts, the level, ~LUFS and spread are not
    // measurements, so those cells show "-" instead of a misleading zero.
    const bool built = p.version == 1 && p.histogramSum > 0;
    const double level = p.weightedLevel / 100.0;
    std::string out = "<tr>" + NameCell("name", r.name, ShortName(r.name));
    out += Cell(built, level, Fixed(level)) + Cell(built, ApproxLufs(level), Fixed(ApproxLufs(level)));
    if (l.estimates)
        out += Cell(r.lufs.has_value(), r.lufs.value_or(0.0), Fixed(r.lufs.value_or(0.0)),
                    r.estimated ? " <span class=\"why\">" + LufsNature(r.lufsBlocks) + "</span>" : "");
    // The peak has its own test, as it can be present or zero regardless of the histogram. Zero
    // has no value in decibels, and since Cell's arguments are evaluated in any case, each call of
    // PeakDbfs is guarded separately.
    out += Cell(p.version == 1 && p.peak > 0, p.peak > 0 ? PeakDbfs(p.peak) : 0,
                p.peak > 0 ? Fixed(PeakDbfs(p.peak)) : "");
    out += Cell(built, p.spread / 100.0, Fixed(p.spread / 100.0)) + GainCell(r.gain);
    // The Album column is there even when albums were not grouped; the folder is then worked out
    // from the name by the same function the grouping uses.
    const std::string folder = r.album >= 0 ? l.albumLevels[r.album].folder : AlbumFolder(r.name);
    out += NameCell("album", folder, FolderName(folder));
    if (l.albums)
        out += TakesAlbumGain(l, r) ? GainCell(l.albumLevels[r.album].gain) : "<td data-sort=\"\">-</td>";
    // The column sorts as text, so it comes out in order of time only when the dates are written
    // with the year first.
    out += "<td class=\"date\" data-sort=\"" + Escape(r.date) + "\">" + (r.date.empty() ? "-" : Escape(r.date)) + "</td>";
    return out + "<td>" + HistogramSvg(p) + "</td></tr>\n";
}

// The headings' data-type tells the script whether to compare keys as numbers or as text. The
// Histogram heading has none, so the script leaves it unsortable, and its cells carry no key.
std::string TracksTable(const Levelling& l, const PageInfo& info)
{
    std::string out = "<div class=\"box\"><table id=\"tracks\" class=\"sortable\"><thead><tr><th data-type=\"text\">"
                      "Track</th><th data-type=\"num\">Level dB</th><th data-type=\"num\">~LUFS</th>";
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
    return out + "</tbody></table></div>\n";
}

// The albums as the text view gives them: one row per folder, its level and its gain.
std::string AlbumsTable(const Levelling& l)
{
    std::string out = "<h2>Albums</h2>\n<div class=\"box\"><table id=\"albums\" class=\"sortable\"><thead><tr>"
                      "<th data-type=\"text\">Album</th><th data-type=\"num\">Tracks</th>"
                      "<th data-type=\"num\">Level dB</th><th data-type=\"num\">~LUFS</th>";
    if (l.estimates)
        out += "<th data-type=\"num\">LUFS</th>";
    out += "<th data-type=\"num\">Peak dBFS*</th><th data-type=\"num\">Album gain dB</th></tr></thead>\n<tbody>\n";
    for (const AlbumLevel& a : l.albumLevels) {
        // An album without a measured track has no level to show. Its row stays in the table all
        // the same, with its track count and the reason for the missing gain.
        const bool level = a.measured > 0;
        out += "<tr>" + NameCell("album", a.folder, FolderName(a.folder)) +
               Cell(true, static_cast<double>(a.tracks), std::to_string(a.tracks)) +
               Cell(level, a.levelDb, Fixed(a.levelDb)) + Cell(level, ApproxLufs(a.levelDb), Fixed(ApproxLufs(a.levelDb)));
        if (l.estimates)
            out += Cell(a.lufs.has_value(), a.lufs.value_or(0.0), Fixed(a.lufs.value_or(0.0)));
        out += Cell(a.peak > 0, a.peak > 0 ? PeakDbfs(a.peak) : 0, a.peak > 0 ? Fixed(PeakDbfs(a.peak)) : "") +
               GainCell(a.gain) + "</tr>\n";
    }
    return out + "</tbody></table></div>\n";
}

// LevellingHtml calls this only for a list with entries, so the heading never stands above an
// empty table.
std::string UnmeasuredTable(const std::vector<Unmeasured>& unmeasured)
{
    std::string out = "<h2>Not measured</h2>\n<div class=\"box\"><table id=\"unmeasured\" class=\"sortable\"><thead>"
                      "<tr><th data-type=\"text\">File</th><th data-type=\"text\">Cause</th></tr></thead>\n<tbody>\n";
    for (const Unmeasured& u : unmeasured)
        out += "<tr>" + NameCell("name", u.name, ShortName(u.name)) + "<td class=\"cause\" data-sort=\"" +
               Escape(u.cause) + "\">" + Escape(u.cause) + "</td></tr>\n";
    return out + "</tbody></table></div>\n";
}

std::string Summary(const Levelling& l, const PageInfo& info)
{
    size_t usable = 0, capped = 0;
    for (const LevelRow& r : l.rows) {
        // The flags add up as 0 or 1. A gain is marked capped only when it is usable, so the
        // capped tracks are part of the usable ones: 12 rows with 10 usable and 3 capped read "12
        // tracks: 10 with a gain (3 capped), 2 without one". The unmeasured files are counted
        // apart from these rows.
        usable += r.gain.usable;
        capped += r.gain.capped;
    }
    const size_t failed = info.unmeasured.size();
    return "<p>" + std::to_string(l.rows.size()) + " tracks: " + std::to_string(usable) + " with a gain (" +
           std::to_string(capped) + " capped), " + std::to_string(l.rows.size() - usable) + " without one" +
           (failed ? "; " + std::to_string(failed) + (failed == 1 ? " file" : " files") + " not measured (listed below)"
                   : std::string()) +
           ". " + Escape(TargetText(l)) + ".</p><p>" + (l.estimates ? "LUFS is " + Escape(EstimateText(l)) + ". " : "") +
           "~LUFS is the level + " + Fixed(LUFS_OFFSET_DB) +
           " dB, an approximation of the integrated loudness of music. * The peak of the measured blocks only, a "
           "lower bound of the true peak: a capped gain is held to the headroom it leaves less " +
           Fixed(CLIP_MARGIN_DB, "%.1f") + " dB, and never below 0 dB.</p>\n";
}

}  // namespace

std::string ShortName(const std::string& name)
{
    const size_t file = name.find_last_of("/\\");
    // A separator at position 0 has no folder before it, and file - 1 would wrap round to the
    // largest size_t, making the next search cover the whole name.
    if (file == std::string::npos || file == 0)
        return name;
    // The second search starts just before the last separator: "Z:\music\Album\03 x.flac" gives
    // "Album\03 x.flac". When there is no earlier separator, as in "Album\03 x.flac", the name is
    // already short.
    const size_t folder = name.find_last_of("/\\", file - 1);
    return folder == std::string::npos ? name : name.substr(folder + 1);
}

std::string LevellingHtml(const Levelling& l, const PageInfo& info)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
                      Escape(info.title) + "</title>\n<style>" + STYLE + "</style></head>\n<body><h1>" +
                      Escape(info.title) + "</h1>\n" +
                      (info.source.empty() ? "" : "<p class=\"source\">" + Escape(info.source) + "</p>\n") +
                      Summary(l, info) + LibraryChart(l) + "\n" + TracksTable(l, info);
    if (l.albums)
        out += AlbumsTable(l);
    if (!info.unmeasured.empty())
        out += UnmeasuredTable(info.unmeasured);
    // The script runs as soon as the browser reaches it and looks up the sortable tables at that
    // moment, so it has to come after them. It goes in unescaped, like the style, because both are
    // constants of this program.
    return out + "<script>" + SCRIPT + "</script>\n</body></html>\n";
}
