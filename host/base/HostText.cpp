#include "HostText.h"

#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_outputLock;
OutputSink g_sink = nullptr;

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
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text;
    if (n != 0 && buffer != nullptr)
        text.assign(buffer, n);
    if (buffer != nullptr)
        LocalFree(buffer);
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
    static const double period = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * period;
}

bool ParseCount(const std::wstring& text, long low, long high, long& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of(L"0123456789") != std::wstring::npos)
        return false;
    value = std::wcstol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}
