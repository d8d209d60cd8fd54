// orlo-host's arguments go through the option parser as UTF-8 and come back wide: every one
// exactly as given, also a name that is not valid UTF-16 (a lone surrogate).
#include <gtest/gtest.h>

#include <string>

#include "HostText.h"

namespace {

TEST(ArgText, EveryArgumentComesBackAsGiven)
{
    struct Case {
        const char* what;
        std::wstring arg;
        bool validUtf16;
    };
    const Case cases[] = {
        {"ASCII", L"--target=-14", true},
        {"Cyrillic and CJK", L"Z:\\\x041C\x0443\x0437\x044B\x043A\x0430\\\x97F3\x697D.ogg", true},
        {"a pair: one character beyond the BMP", L"a\xD83C\xDFB5.mp3", true},
        {"a lone high surrogate", L"a\xD83C.mp3", false},
        {"a lone low surrogate", L"\xDFB5z", false},
        {"a high surrogate at the end", L"name\xD800", false},
        {"two high surrogates, then a low", L"\xD800\xD801\xDC00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = ArgUtf8(c.arg);
        EXPECT_EQ(ArgWide(text), c.arg);
        if (c.validUtf16) {
            EXPECT_EQ(text, Utf8(c.arg));  // plain UTF-8, as the parser and the output take it
        }
    }
}

}  // namespace
