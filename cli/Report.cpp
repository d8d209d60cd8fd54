#include "Report.h"

#include <cmath>
#include <cstdio>

namespace {

std::string Format(const char* fmt, double a, double b = 0.0)
{
    char text[128];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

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
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else {
            const size_t n = Utf8Length(text, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text, i, n);
                i += n;
            }
        }
    }
    return out + "\"";
}

void PrintJson(std::ostream& out, const Analysis& a)
{
    const LevelProfile& p = a.profile;
    out << "{\"file\":" << JsonString(a.file) << ",\"duration\":" << a.duration
        << ",\"decodedTo16Bit\":" << (a.format.decodedTo16Bit ? "true" : "false") << ",\"version\":" << p.version
        << ",\"valid\":" << p.valid << ",\"sampleRate\":" << p.sampleRate << ",\"channels\":" << p.channels
        << ",\"spread\":" << p.spread << ",\"peak\":" << p.peak << ",\"weightedLevel\":" << p.weightedLevel
        << ",\"histogramSum\":" << p.histogramSum << ",\"reserved\":" << p.reserved << ",\"histogram\":[";
    for (int i = 0; i < HIST_BINS; ++i)
        out << (i ? "," : "") << p.histogram[i];
    out << "]}\n";
}

void PrintJsonError(std::ostream& out, const std::string& file, const std::string& error)
{
    out << "{\"file\":" << JsonString(file) << ",\"error\":" << JsonString(error) << "}\n";
}

void PrintText(std::ostream& out, const Analysis& a)
{
    const AudioFormat& f = a.format;
    const LevelProfile& p = a.profile;
    out << a.file << "\n";
    out << "  stored as      " << f.stored << "\n";
    out << "  fed as         " << f.bitsPerSample << "-bit PCM, " << f.sampleRate << " Hz, " << f.channels
        << (f.channels == 1 ? " channel" : " channels")
        << (f.decodedTo16Bit ? " (decoded to 16-bit)" : " (the file's own bytes)") << "\n";
    out << "  duration       " << a.duration << " s (" << f.frames << " frames)\n";
    out << "  buffers        " << a.buffers << " of up to " << a.bufferBytes << " bytes, " << a.wholeBlocks
        << " whole blocks of " << BLOCK_FRAMES << " frames\n";
    if (a.configureResult != PA_OK) {
        out << "  note           shorter than one second: the engine measures nothing (version 0)\n";
    }
    out << "  version        " << p.version << "\n";
    out << "  valid          " << p.valid;
    if (!p.valid)
        out << (p.version == 0 ? "  (no profile built)" : "  (sample rate outside 8000..48000 Hz)");
    out << "\n";
    out << "  sampleRate     " << p.sampleRate << "\n";
    out << "  channels       " << p.channels << "\n";
    out << "  spread         " << p.spread << Format("  (%.2f dB of dynamics)", p.spread / 100.0) << "\n";
    out << "  peak           " << p.peak;
    if (p.peak > 0)
        out << Format("  (%.2f dBFS)", 20.0 * std::log10(p.peak / 32767.0));
    out << "\n";
    out << "  weightedLevel  " << p.weightedLevel << Format("  (%.2f dB loudness)", p.weightedLevel / 100.0) << "\n";
    out << "  histogramSum   " << p.histogramSum << "\n";
    out << "  reserved       " << p.reserved << "\n";
    out << "  histogram      bin   level  entry (0..255)\n";
    bool any = false;
    for (int i = 0; i < HIST_BINS; ++i) {
        const uint32_t v = p.histogram[i];
        if (v == 0)
            continue;
        any = true;
        char line[64];
        std::snprintf(line, sizeof line, "                 %3d  %3d dB  %5u ", i, -i, v);
        out << line << std::string((v * 40 + 254) / 255, '#') << "\n";
    }
    if (!any)
        out << "                 (empty: no level was counted)\n";
    out << "\n";
}
