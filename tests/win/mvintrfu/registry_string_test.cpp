// The registry string protocol: a string comes out only whole and zero-terminated.
#include "MVIntrfu.h"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <string>
#include <vector>

namespace {

// Only these tests use this key; its parents are missing at the start of each test.
const wchar_t kTestParent[] = L"Software\\OrloTest_MVIntrfu";
// Lies two levels below the parent that is deleted around each test, so creating it also means
// creating the levels between.
const wchar_t kTestKey[] = L"Software\\OrloTest_MVIntrfu\\Nested\\Strings";

class RegistryString : public ::testing::Test {
protected:
    void SetUp() override { SHDeleteKeyW(HKEY_CURRENT_USER, kTestParent); }
    void TearDown() override { SHDeleteKeyW(HKEY_CURRENT_USER, kTestParent); }

    // Stores the bytes exactly as given, so that unterminated and odd-sized data can be set up.
    void StoreRaw(DWORD type, const void* data, DWORD cb)
    {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"V", 0, type, static_cast<const BYTE*>(data), cb));
        DWORD stored = 0;
        // Reads the size back because a case is only meaningful if the odd or unterminated data
        // really was stored that way.
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"V", nullptr, nullptr, nullptr, &stored));
        ASSERT_EQ(cb, stored) << "the registry changed the stored size";
        RegCloseKey(key);
    }
};

// One stored value and what reading it must give. The capacity and the length count characters:
// the capacity includes room for the terminator, the length leaves it out.
struct ReadCase {
    const char* what;
    DWORD type;
    std::wstring data;  // stored as its characters alone, no terminator unless it holds one
    DWORD extraBytes;   // bytes stored past the characters (a half character)
    DWORD capacity;
    MVINTRFCRESULT result;
    std::wstring out;
    DWORD length;
};

TEST_F(RegistryString, ReadsOnlyWholeStringsThatFitWithTerminator)
{
    // With its terminator this fills a buffer of 1024 exactly. The case that adds one more
    // character needs 1025 and must fail.
    const std::wstring long1023(1023, L'p');
    // The terminator is appended separately because a string built from a literal stops at its
    // first NUL.
    const std::wstring abc0 = std::wstring(L"abc") + L'\0';
    // Five characters are stored, but the string ends at the first NUL, so a capacity of 3 is
    // enough for "ab".
    const std::wstring embedded = std::wstring(L"ab") + L'\0' + L"cd";
    const std::wstring nul(1, L'\0');
    // Has 36 characters, while the reference %ORLO_MVI_DIR% has 14. A capacity of 20 therefore
    // holds the stored text but not the expanded one, and the length reported is 36.
    const std::wstring kExpanded = L"C:\\a folder named by the environment";
    ASSERT_TRUE(SetEnvironmentVariableW(L"ORLO_MVI_DIR", kExpanded.c_str()));
    const ReadCase cases[] = {
        {"terminated, exact fit", REG_SZ, abc0, 0, 4, MVI_OK, L"abc", 3},
        {"terminated, one short", REG_SZ, abc0, 0, 3, MVI_E_TOOSMALL, L"", 3},
        {"unterminated, exact fit", REG_SZ, L"abc", 0, 4, MVI_OK, L"abc", 3},
        {"unterminated, one short", REG_SZ, L"abc", 0, 3, MVI_E_TOOSMALL, L"", 3},
        {"unterminated, roomy", REG_SZ, L"abc", 0, 64, MVI_OK, L"abc", 3},
        {"odd byte count", REG_SZ, L"ab", 1, 8, MVI_OK, L"ab", 2},
        {"embedded terminator", REG_SZ, embedded, 0, 3, MVI_OK, L"ab", 2},
        {"empty data", REG_SZ, L"", 0, 1, MVI_OK, L"", 0},
        {"empty data, no room", REG_SZ, L"", 0, 0, MVI_E_TOOSMALL, L"", 0},
        {"folder-sized, fits", REG_SZ, long1023, 0, 1024, MVI_OK, long1023, 1023},
        {"folder-sized, too long", REG_SZ, long1023 + L"q", 0, 1024, MVI_E_TOOSMALL, L"", 1024},
        // Expanded as Windows' readers of path values expand it; the expanded string must fit.
        {"expandable, nothing to expand", REG_EXPAND_SZ, abc0, 0, 64, MVI_OK, L"abc", 3},
        {"expandable, a variable", REG_EXPAND_SZ, L"%ORLO_MVI_DIR%\\db" + nul, 0, 64, MVI_OK, kExpanded + L"\\db",
         static_cast<DWORD>(kExpanded.size() + 3)},
        {"expandable, unterminated", REG_EXPAND_SZ, L"%ORLO_MVI_DIR%", 0, 64, MVI_OK, kExpanded,
         static_cast<DWORD>(kExpanded.size())},
        {"expandable, fits only unexpanded", REG_EXPAND_SZ, L"%ORLO_MVI_DIR%" + nul, 0, 20, MVI_E_TOOSMALL, L"",
         static_cast<DWORD>(kExpanded.size())},
        {"expandable, unknown variable kept", REG_EXPAND_SZ, L"%ORLO_NO_SUCH%\\x" + nul, 0, 64, MVI_OK,
         L"%ORLO_NO_SUCH%\\x", 16},
        {"multi-string", REG_MULTI_SZ, abc0 + L'\0', 0, 64, MVI_E_TYPE, L"", 0},
        {"binary", REG_BINARY, L"abc", 0, 64, MVI_E_TYPE, L"", 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<wchar_t> raw(c.data.begin(), c.data.end());
        // Supplies the half character of the odd case: two characters and one extra byte make 5
        // bytes, the fifth taken from here. It also keeps the vector from being empty when the
        // case stores nothing.
        raw.push_back(L'\xAAAA');
        StoreRaw(c.type, raw.data(), static_cast<DWORD>(c.data.size() * sizeof(wchar_t) + c.extraBytes));

        // A guard past the capacity shows any write beyond it; the final NUL bounds the reading
        // of a result that was left unterminated.
        std::vector<wchar_t> dest(c.capacity + 4, L'X');
        dest.back() = L'\0';
        // A value that no case expects, so a length that was never written shows up, also where 0
        // is right.
        DWORD length = 12345;
        // When the buffer is too small, the length still tells the size of the whole string. "abc"
        // at capacity 3 gives 3, so a caller must allocate one more than that to succeed.
        EXPECT_EQ(c.result,
                  MVGetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, L"V", dest.data(), c.capacity, &length));
        EXPECT_EQ(c.length, length);
        // With capacity 0 the first element already belongs to the guard, so there is no result to
        // read; the loop below checks that it was left alone.
        if (c.capacity > 0) {
            EXPECT_EQ(c.out, std::wstring(dest.data()));
        }
        for (size_t i = c.capacity; i + 1 < dest.size(); ++i)
            ASSERT_EQ(L'X', dest[i]) << "written past the capacity at " << i;
    }
}

TEST_F(RegistryString, MissingKeyOrValueIsNotFound)
{
    // Filled beforehand, so the empty string afterwards shows that the call clears the buffer also
    // when it finds nothing.
    wchar_t dest[8] = L"junk";
    DWORD length = 7;
    EXPECT_EQ(MVI_E_NOTFOUND, MVGetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, L"V", dest, 8, &length));
    EXPECT_STREQ(L"", dest);
    EXPECT_EQ(0u, length);

    // Creates the key with another value in it. The first read failed for want of the key, the
    // next one fails for want of the value, and it also shows that the length pointer may be null.
    ASSERT_EQ(MVI_OK, MVSetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, L"Other", L"x"));
    wcscpy(dest, L"junk");
    EXPECT_EQ(MVI_E_NOTFOUND, MVGetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, L"V", dest, 8, nullptr));
    EXPECT_STREQ(L"", dest);
}

TEST_F(RegistryString, RequiredArgumentsAreChecked)
{
    wchar_t dest[8];
    EXPECT_EQ(MVI_E_ARG, MVGetRegistryStringValueData(nullptr, kTestKey, L"V", dest, 8, nullptr));
    EXPECT_EQ(MVI_E_ARG, MVGetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, L"V", nullptr, 8, nullptr));
    EXPECT_EQ(MVI_E_ARG, MVSetRegistryStringValueData(nullptr, kTestKey, L"V", L"x"));
    EXPECT_EQ(MVI_E_ARG, MVSetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, L"V", nullptr));
    HKEY key;
    // The refused writes must not have created the key. Since the open is expected to fail, there
    // is no handle to close.
    EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, &key));
}

TEST_F(RegistryString, SetCreatesKeyAndStoresTerminatedString)
{
    ASSERT_EQ(MVI_OK, MVSetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, L"Location", L"C:\\Data"));

    wchar_t raw[16];
    DWORD type = 0, cb = sizeof(raw);
    ASSERT_EQ(ERROR_SUCCESS, SHGetValueW(HKEY_CURRENT_USER, kTestKey, L"Location", &type, raw, &cb));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    // The size is in bytes: 7 characters and the terminator make 8, or 16 bytes. This shows that
    // the terminator is stored with the string.
    ASSERT_EQ(8 * sizeof(wchar_t), cb);
    EXPECT_EQ(L'\0', raw[7]);

    // Overwriting, and the default value of the key.
    ASSERT_EQ(MVI_OK, MVSetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, L"Location", L"D:"));
    // A null value name means the key's default value, in writing and in reading alike.
    ASSERT_EQ(MVI_OK, MVSetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, nullptr, L"default"));
    wchar_t dest[16];
    DWORD length = 0;
    EXPECT_EQ(MVI_OK, MVGetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, L"Location", dest, 16, &length));
    EXPECT_STREQ(L"D:", dest);
    // The new string is shorter than the one it replaces, so a length of 2 shows that nothing of
    // the old one remains.
    EXPECT_EQ(2u, length);
    EXPECT_EQ(MVI_OK, MVGetRegistryStringValueData(HKEY_CURRENT_USER, kTestKey, nullptr, dest, 16, &length));
    EXPECT_STREQ(L"default", dest);
}

}  // namespace
