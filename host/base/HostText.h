// Text helpers of orlo-host: UTF-8 output (stdout may be a pipe under Wine), HRESULT texts, dates.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

std::string Utf8(const std::wstring& text);

// A command-line argument as UTF-8 for the option parser, and back. A lone surrogate (a name
// that is not valid UTF-16) travels as its own three bytes, so every argument comes back as given.
std::string ArgUtf8(const std::wstring& arg);
std::wstring ArgWide(const std::string& text);

// Whole lines to stdout or stderr; safe to call from several threads at once.
void PrintOut(const std::string& text);
void PrintErr(const std::string& text);
// A failure of the command itself, "orlo-host: WHY" on stderr: a worker process hands it on as one.
void PrintFailure(const std::string& why);
// Where a line goes: standard output, standard error, or standard error as a failure's.
enum class OutputStream { Out, Err, Failure };
// From now on, everything printed goes to sink instead (called one at a time), as a worker
// process hands its output to the process that started it.
using OutputSink = void (*)(OutputStream stream, const std::string& text);
void SetOutputSink(OutputSink sink);

// "0x80004005 (Unspecified error)" or just the code when the system has no text for it.
std::string HResultText(HRESULT hr);
std::string Win32ErrorText(DWORD error);

// A local OLE Automation date as "YYYY-MM-DD hh:mm:ss" (separator ' ' or 'T').
std::string FormatDate(double date, char separator);

// A steady clock in seconds, for timings.
double NowSeconds();

// A command's arguments after its name.
using Args = std::vector<std::wstring>;

// Parses a whole decimal number in [low, high].
bool ParseCount(const std::wstring& text, long low, long high, long& value);
