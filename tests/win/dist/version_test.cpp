// The version resource of every shipped module, read back as Windows reads it, against the one
// version the build defines (OrloVersion.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OrloVersion.h"

namespace {

// The test runs once for each module in a table: it loads the module's version resource into a
// buffer, then checks the fixed binary block and the strings against the macros of the build.
// SetUp() fills the buffer that the later queries point into, so it has to succeed before a test
// body reads anything. The version texts are packed into DWORD pairs for the fixed block and
// widened for the strings. A missing string becomes a marker text, so that it shows up in a failed
// comparison.
struct Deliverable {
    const wchar_t* file;
    DWORD fileType;
    const char* description;  // null: the module's own, any text
};

const Deliverable kDeliverables[] = {
    // The plug-in's module is described by its friendly name, the product's.
    {L"MetaOrlo.ax", VFT_DLL, ORLO_PRODUCT_NAME},
    {L"MediaDatabase.dll", VFT_DLL, nullptr},
    {L"MVIntrfu.dll", VFT_DLL, nullptr},
    {L"orlo-host.exe", VFT_APP, nullptr},
};

// Widens char by char without a code page, which is right for plain ASCII text.
std::wstring Wide(const char* text) { return std::wstring(text, text + strlen(text)); }

// "a.b.c.d" as the two DWORDs of VS_FIXEDFILEINFO.
std::pair<DWORD, DWORD> Packed(const char* text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(4, std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d)) << text;
    return {MAKELONG(b, a), MAKELONG(d, c)};
}

class VersionResource : public ::testing::TestWithParam<Deliverable> {
protected:
    void SetUp() override
    {
        // The empty wide literal in front turns the narrow path macro into a wide string.
        const std::wstring path = std::wstring(L"" ORLO_DIST_DIR_WIN L"\\") + GetParam().file;
        DWORD handle = 0;
        const DWORD cb = GetFileVersionInfoSizeW(path.c_str(), &handle);
        // A fatal failure in SetUp() keeps the test body from running, so the queries never see an
        // empty buffer.
        ASSERT_GT(cb, 0u) << "no version resource, error " << GetLastError();
        m_info.resize(cb);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, cb, m_info.data()));
    }

    std::wstring Text(const wchar_t* field)
    {
        // Only this one string table is searched; a string stored under another language or code
        // page counts as missing.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + field;
        wchar_t* pText = nullptr;
        UINT cch = 0;
        if (!VerQueryValueW(m_info.data(), query.c_str(), reinterpret_cast<void**>(&pText), &cch))
            return L"<missing>";
        // The pointer leads into m_info; the return value is a copy of the text.
        return pText;
    }

    std::vector<BYTE> m_info;
};

TEST_P(VersionResource, CarriesTheOneVersion)
{
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cbFixed = 0;
    ASSERT_TRUE(VerQueryValueW(m_info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed));
    // The size is checked before any field of the block is read.
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), cbFixed);
    const auto file = Packed(ORLO_FILE_VERSION_TEXT);
    const auto product = Packed(ORLO_PRODUCT_VERSION_TEXT);
    EXPECT_EQ(file.first, pFixed->dwFileVersionMS);
    EXPECT_EQ(file.second, pFixed->dwFileVersionLS);
    EXPECT_EQ(product.first, pFixed->dwProductVersionMS);
    EXPECT_EQ(product.second, pFixed->dwProductVersionLS);
    EXPECT_EQ(GetParam().fileType, pFixed->dwFileType);

    EXPECT_EQ(Wide(ORLO_FILE_VERSION_TEXT), Text(L"FileVersion"));
    EXPECT_EQ(Wide(ORLO_PRODUCT_VERSION_TEXT), Text(L"ProductVersion"));
    EXPECT_EQ(Wide(ORLO_COMPANY_NAME), Text(L"CompanyName"));
    EXPECT_EQ(Wide(ORLO_PRODUCT_NAME), Text(L"ProductName"));
    EXPECT_EQ(GetParam().file, Text(L"OriginalFilename"));
    const std::wstring description = Text(L"FileDescription");
    if (GetParam().description)
        EXPECT_EQ(Wide(GetParam().description), description);
    else
        EXPECT_FALSE(description.empty() || description == L"<missing>") << description;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, VersionResource, ::testing::ValuesIn(kDeliverables),
                         [](const ::testing::TestParamInfo<Deliverable>& info) {
                             std::string name;
                             // Test names may not contain dots or dashes: "orlo-host.exe" becomes
                             // "orlo_host_exe".
                             for (const wchar_t* p = info.param.file; *p; ++p)
                                 name += std::isalnum(*p) ? static_cast<char>(*p) : '_';
                             return name;
                         });

}  // namespace
