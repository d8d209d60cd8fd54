/*
 * Turns a LevelProfile into JSON members, a text view or a one-line summary, and makes strings fit
 * for JSON and CSV. The functions share no state: each builds and returns a new string. ValidUtf8
 * and JsonString both go through WalkUtf8, so they agree on which bytes are malformed, while
 * CsvField and the text views pass names on byte for byte. FullView puts a name and ready-made
 * lines above ProfileText, which lays out its fields with FieldLine and takes its wording from
 * PeakText and InvalidReason.
 */
#include "ProfileFormat.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the UTF-8 sequence at s[i], or 0 if none starts there.
size_t Utf8Length(const std::string& s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    // Comes before the continuation bytes are read, so a sequence cut off by the end of the string
    // counts as malformed and is not read past.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n. It rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 that two bytes must reach. Surrogates and values above 0x10FFFF
    // are refused too.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

constexpr int BAR_WIDTH = 40;

}  // namespace

std::string Fixed(double value, const char* format)
{
    char text[128];
    // The format must consume exactly one double, but may carry text around it, as the callers'
    // units do. Output beyond 127 characters is cut.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Calls put(i, n) for each UTF-8 sequence of n bytes at text[i], and put(i, 0) for each byte
// that starts none.
template <typename Put>
void WalkUtf8(const std::string& text, Put put)
{
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Length(text, i);
        put(i, n);
        // A malformed byte advances by one, so the loop makes progress and picks up again at the
        // next byte: E2 41 gives one bad byte, then "A".
        i += n == 0 ? 1 : n;
    }
}

std::string ValidUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    WalkUtf8(text, [&](size_t i, size_t n) {
        if (n == 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text, i, n);
    });
    return out;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    WalkUtf8(text, [&](size_t i, size_t n) {
        // The first byte is enough to choose the branch, since the lead byte of a longer sequence
        // is above 0x7F and matches neither the escapes nor the control range.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (n == 0) {
            out += "\\ufffd";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out.append(text, i, n);
        }
    });
    return out + "\"";
}

std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (const char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

double PeakDbfs(int32_t peak) { return 20.0 * std::log10(peak / 32767.0); }

std::string PeakText(int32_t peak) { return peak > 0 ? Fixed(PeakDbfs(peak), "%.2f dBFS") : std::string("silent"); }

std::string InvalidReason(const LevelProfile& p)
{
    if (p.valid)
        return std::string();
    // Tested before the rate and channels, so that a profile that was not built is reported as
    // such and not by whatever its other fields hold.
    if (p.version != 1)
        return "no profile built (shorter than one second)";
    if (p.sampleRate < 8000 || p.sampleRate > 48000)
        return std::to_string(p.sampleRate) + " Hz is outside 8000 to 48000 Hz";
    if (p.channels < 1 || p.channels > 2)
        return std::to_string(p.channels) + " channels (mono or stereo only)";
    return "a figure out of range";
}

std::string ProfileJsonMembers(const LevelProfile& p)
{
    std::string out = "\"version\":" + std::to_string(p.version) + ",\"valid\":" + std::to_string(p.valid) +
                      ",\"sampleRate\":" + std::to_string(p.sampleRate) +
                      ",\"channels\":" + std::to_string(p.channels) + ",\"spread\":" + std::to_string(p.spread) +
                      ",\"peak\":" + std::to_string(p.peak) + ",\"weightedLevel\":" + std::to_string(p.weightedLevel) +
                      ",\"histogramSum\":" + std::to_string(p.histogramSum) +
                      ",\"reserved\":" + std::to_string(p.reserved) + ",\"histogram\":[";
    for (int i = 0; i < HIST_BINS; ++i)
        out += (i ? "," : "") + std::to_string(p.histogram[i]);
    return out + "]";
}

std::string FieldLine(const std::string& label, const std::string& value)
{
    // "peak" gets 11 spaces to fill 15 columns; a label of 15 or more still gets one, so it never
    // runs into its value.
    return "  " + label + std::string(label.size() < FIELD_WIDTH ? FIELD_WIDTH - label.size() : 1, ' ') + value + "\n";
}

std::string FullView(const std::string& name, const std::string& fields, const LevelProfile& profile)
{
    return name + "\n" + fields + ProfileText(profile);
}

std::string ProfileText(const LevelProfile& p)
{
    std::string out;
    out += FieldLine("version", std::to_string(p.version) + (p.version == 1 ? "" : "  (no profile built)"));
    out += FieldLine("valid", std::to_string(p.valid) + (p.valid ? "" : "  (" + InvalidReason(p) + ")"));
    out += FieldLine("sampleRate", std::to_string(p.sampleRate));
    out += FieldLine("channels", std::to_string(p.channels));
    out += FieldLine("spread", std::to_string(p.spread) + Fixed(p.spread / 100.0, "  (%.2f dB of dynamics)"));
    out += FieldLine("peak", std::to_string(p.peak) + "  (" + PeakText(p.peak) + ", peak of the measured blocks)");
    out += FieldLine("weightedLevel",
                     std::to_string(p.weightedLevel) + Fixed(p.weightedLevel / 100.0, "  (%.2f dB loudness)"));
    out += FieldLine("histogramSum", std::to_string(p.histogramSum));
    out += FieldLine("reserved", std::to_string(p.reserved));
    out += FieldLine("histogram", "bin   level  entry (0..255)");
    bool any = false;
    for (int i = 0; i < HIST_BINS; ++i) {
        const uint32_t v = p.histogram[i];
        if (v == 0)
            continue;
        any = true;
        char line[64];
        std::snprintf(line, sizeof line, "                 %3d  %3d dB  %5u ", i, -i, v);
        // Rounds up so that any counted bin shows a bar: 1 gives 294 / 255 = 1 mark, 128 gives 21,
        // 255 gives 40. The cap below only acts on entries above 255.
        const uint32_t width = (v * BAR_WIDTH + 254) / 255;
        out += line + std::string(width > BAR_WIDTH ? BAR_WIDTH : width, '#') + "\n";
    }
    if (!any)
        out += "                 (empty: no level was counted)\n";
    return out;
}

std::string ProfileSummary(const LevelProfile& p)
{
    // Levels and spread are held in hundredths of a dB, so -2235 prints as -22.35 dB. Unlike the
    // FieldLine views, this ends without a line break.
    return "weightedLevel " + Fixed(p.weightedLevel / 100.0, "%.2f dB") + ", peak " + std::to_string(p.peak) + " (" +
           PeakText(p.peak) + "), spread " + Fixed(p.spread / 100.0, "%.2f dB") + ", " + std::to_string(p.sampleRate) +
           " Hz, " + std::to_string(p.channels) + " ch, valid " + std::to_string(p.valid);
}
