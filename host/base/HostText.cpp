/*
 * Carries the program's printed lines and turns wide strings, error codes, dates and arguments
 * into text or back. Every Print function goes through Write, which hands the text to the sink if
 * one is set and to stdout or stderr otherwise. The sink and the streams share one lock, so a line
 * is never mixed with another printed here. Error texts are built from SystemMessage, which uses
 * Utf8, while ArgUtf8 and ArgWide are a pair of their own that also keeps lone surrogates.
 */
#include "HostText.h"

#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_outputLock;
OutputSink g_sink = nullptr;

// The sink runs with the lock held, so it must not print through these functions or call
// SetOutputSink: the mutex is not recursive.
void Write(OutputStream to, const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_outputLock);
    if (g_sink) {
        g_sink(to, text);
        return;
    }
    FILE* stream = to == OutputStream::Out ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string SystemMessage(DWORD code)
{
    wchar_t* buffer = nullptr;
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed for
    // them. The system allocates the buffer, which is why LocalFree follows.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text;
    if (n != 0 && buffer != nullptr)
        text.assign(buffer, n);
    if (buffer != nullptr)
        LocalFree(buffer);
    // System messages end in a full stop and a line break, which would spoil a text placed in
    // brackets or within a line.
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return Utf8(text);
}

}  // namespace

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // The first call only measures. The length is passed explicitly, so n counts no terminating
    // null and out has exactly the text's size.
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

void SetOutputSink(OutputSink sink)
{
    std::lock_guard<std::mutex> lock(g_outputLock);
    g_sink = sink;
}

void PrintOut(const std::string& text) { Write(OutputStream::Out, text); }
void PrintErr(const std::string& text) { Write(OutputStream::Err, text); }
void PrintFailure(const std::string& why) { Write(OutputStream::Failure, "orlo-host: " + why + "\n"); }

std::string HResultText(HRESULT hr)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    const std::string message = SystemMessage(static_cast<DWORD>(hr));
    return message.empty() ? std::string(code) : std::string(code) + " (" + message + ")";
}

std::string Win32ErrorText(DWORD error)
{
    const std::string message = SystemMessage(error);
    return message.empty() ? "error " + std::to_string(error) : message;
}

std::string FormatDate(double date, char separator)
{
    // For example, 45000.5 with separator 'T' gives 2023-03-15T12:00:00.
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st))
        return "(invalid date)";
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, separator,
                  st.wHour, st.wMinute, st.wSecond);
    return text;
}

double NowSeconds()
{
    // The counter's frequency is fixed while the system runs, so it is read once.
    static const double period = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * period;
}

std::string ArgUtf8(const std::wstring& arg)
{
    std::string out;
    for (size_t i = 0; i < arg.size(); ++i) {
        unsigned long c = static_cast<unsigned short>(arg[i]);
        const unsigned long next = i + 1 < arg.size() ? static_cast<unsigned short>(arg[i + 1]) : 0;
        if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as the four
            // bytes F0 9F 98 80. A lone D800 skips this step and becomes the three bytes ED A0 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring ArgWide(const std::string& text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // Length 0 marks a continuation byte (0x80 to 0xBF) where a character should start.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        unsigned long c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool whole = length != 0 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k) {
            const unsigned char b = static_cast<unsigned char>(text[i + k]);
            whole = (b & 0xC0) == 0x80;
            c = (c << 6) | (b & 0x3F);
        }
        // Only one byte is skipped, so a valid character right after the bad byte is still read.
        if (!whole) {  // not from ArgUtf8: a byte of no character
            out += L'\xFFFD';
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
        i += length;
    }
    return out;
}

// Signs, spaces and empty text are refused. Nine digits at most keep the number within a 32-bit
// long, so wcstol cannot overflow. A number out of range returns false but has already been stored
// in value.
bool ParseCount(const std::wstring& text, long low, long high, long& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of(L"0123456789") != std::wstring::npos)
        return false;
    value = std::wcstol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}
