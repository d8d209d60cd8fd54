// Plug-in category registration as a host sees it: the registry place and MVEnumCategory.
#include "MVIntrfu.h"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <set>
#include <string>

#include "Registry.h"

namespace {

// The API takes this bare name, while the direct registry checks use the full path below. The name
// is spelled out in both, so change them together.
const wchar_t kCategory[] = L"CATEGORY_OrloTest_Unicode";
const wchar_t kCategoryKey[] = MVI_PLUGINS_KEY L"\\CATEGORY_OrloTest_Unicode";
// {6A1F0E52-3B7C-4D2E-9F10-2C4B8E7A9D01}, {6A1F0E52-3B7C-4D2E-9F10-2C4B8E7A9D02}
const CLSID kClassA = {0x6a1f0e52, 0x3b7c, 0x4d2e, {0x9f, 0x10, 0x2c, 0x4b, 0x8e, 0x7a, 0x9d, 0x01}};
// Differs from kClassA in its last byte alone, so code that compared only part of the id would mix
// up the two.
const CLSID kClassB = {0x6a1f0e52, 0x3b7c, 0x4d2e, {0x9f, 0x10, 0x2c, 0x4b, 0x8e, 0x7a, 0x9d, 0x02}};

// The registry path of a class's entry, relative to MVI_PLUGINS_ROOT. The braced text of a GUID is
// 38 characters and a terminator, so 40 is enough.
std::wstring GuidKey(const CLSID& id)
{
    wchar_t s[40];
    StringFromGUID2(id, s, 40);
    return std::wstring(kCategoryKey) + L"\\" + s;
}

// Every class id the category holds, by enumeration until MVI_E_NOTFOUND.
std::set<std::wstring> Enumerate()
{
    std::set<std::wstring> found;
    // The limit ends the loop even if MVI_E_NOTFOUND never comes.
    for (DWORD i = 0; i < 100; ++i) {
        CLSID id;
        wchar_t name[64];
        const MVINTRFCRESULT r = MVEnumCategory(kCategory, i, &id, name, 64);
        if (r == MVI_E_NOTFOUND)
            break;
        EXPECT_EQ(MVI_OK, r) << "index " << i;
        wchar_t s[40];
        StringFromGUID2(id, s, 40);
        // Each entry becomes "{id}=name". The set makes comparisons independent of the enumeration
        // order, but two entries with the same id and name would count as one.
        found.insert(std::wstring(s) + L"=" + name);
    }
    return found;
}

// How a C caller passes the class id: by address, which may be null (the same ABI as a reference).
typedef void (*AnyFunction)();
// The cast goes through a plain function pointer type because GCC's warning about incompatible
// function casts exempts void (*)().
const auto RegisterByAddress =
    reinterpret_cast<MVINTRFCRESULT(WINAPI*)(HINSTANCE, const CLSID*, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR)>(
        reinterpret_cast<AnyFunction>(&MVRegisterServer));
const auto UnregisterByAddress = reinterpret_cast<MVINTRFCRESULT(WINAPI*)(const CLSID*, LPCWSTR, LPCWSTR, LPCWSTR)>(
    reinterpret_cast<AnyFunction>(&MVUnregisterServer));

// Each test starts with no category key and leaves none. SHDeleteKeyW removes the key with all its
// subkeys; its result is ignored because the key is often not there.
class Registration : public ::testing::Test {
protected:
    void SetUp() override { SHDeleteKeyW(MVI_PLUGINS_ROOT, kCategoryKey); }
    void TearDown() override { SHDeleteKeyW(MVI_PLUGINS_ROOT, kCategoryKey); }
    // The test program itself stands in as the module, so its own path is the one expected in the
    // registry.
    HINSTANCE m_hModule = GetModuleHandleW(nullptr);
};

TEST_F(Registration, EntersClassWithNameAndModulePath)
{
    ASSERT_EQ(MVI_OK, MVRegisterServer(m_hModule, kClassA, L"Test Filter", kCategory, nullptr, nullptr));

    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(m_hModule, exe, MAX_PATH);
    // The friendly name is the default value of the class's key; the module path is a named value
    // beside it.
    EXPECT_EQ(L"Test Filter", RegString(MVI_PLUGINS_ROOT, GuidKey(kClassA), nullptr));
    EXPECT_EQ(exe, RegString(MVI_PLUGINS_ROOT, GuidKey(kClassA), MVI_MODULE_VALUE));

    CLSID id;
    wchar_t name[64];
    ASSERT_EQ(MVI_OK, MVEnumCategory(kCategory, 0, &id, name, 64));
    EXPECT_TRUE(IsEqualCLSID(kClassA, id));
    EXPECT_STREQ(L"Test Filter", name);
    EXPECT_EQ(MVI_E_NOTFOUND, MVEnumCategory(kCategory, 1, &id, name, 64));
}

TEST_F(Registration, RegisteringTwiceLeavesOneEntry)
{
    ASSERT_EQ(MVI_OK, MVRegisterServer(m_hModule, kClassA, L"Old", kCategory, nullptr, nullptr));
    ASSERT_EQ(MVI_OK, MVRegisterServer(m_hModule, kClassA, L"New", kCategory, nullptr, nullptr));
    // The names differ on purpose: a second entry left from the first call would appear as "=Old"
    // and make the sets unequal.
    const std::set<std::wstring> expected = {L"{6A1F0E52-3B7C-4D2E-9F10-2C4B8E7A9D01}=New"};
    EXPECT_EQ(expected, Enumerate());
}

TEST_F(Registration, UnregisterRemovesOnlyItsClassThenTheEmptyCategory)
{
    ASSERT_EQ(MVI_OK, MVRegisterServer(m_hModule, kClassA, L"A", kCategory, nullptr, nullptr));
    // A null name is accepted, and the entry then enumerates with an empty name.
    ASSERT_EQ(MVI_OK, MVRegisterServer(m_hModule, kClassB, nullptr, kCategory, nullptr, nullptr));
    const std::set<std::wstring> both = {L"{6A1F0E52-3B7C-4D2E-9F10-2C4B8E7A9D01}=A",
                                         L"{6A1F0E52-3B7C-4D2E-9F10-2C4B8E7A9D02}="};
    EXPECT_EQ(both, Enumerate());

    ASSERT_EQ(MVI_OK, MVUnregisterServer(kClassA, kCategory, nullptr, nullptr));
    EXPECT_FALSE(RegKeyExists(MVI_PLUGINS_ROOT, GuidKey(kClassA)));
    const std::set<std::wstring> onlyB = {L"{6A1F0E52-3B7C-4D2E-9F10-2C4B8E7A9D02}="};
    EXPECT_EQ(onlyB, Enumerate());

    ASSERT_EQ(MVI_OK, MVUnregisterServer(kClassB, kCategory, nullptr, nullptr));
    // The category key goes with its last class. After the first removal it had to stay, because
    // kClassB was still in it.
    EXPECT_FALSE(RegKeyExists(MVI_PLUGINS_ROOT, kCategoryKey));
    CLSID id;
    EXPECT_EQ(MVI_E_NOTFOUND, MVEnumCategory(kCategory, 0, &id, nullptr, 0));
}

TEST_F(Registration, UnregisterOfAbsentClassSucceeds)
{
    // No category at all, then a category that holds another class, untouched afterwards.
    EXPECT_EQ(MVI_OK, MVUnregisterServer(kClassA, kCategory, nullptr, nullptr));
    ASSERT_EQ(MVI_OK, MVRegisterServer(m_hModule, kClassB, L"B", kCategory, nullptr, nullptr));
    EXPECT_EQ(MVI_OK, MVUnregisterServer(kClassA, kCategory, nullptr, nullptr));
    EXPECT_TRUE(RegKeyExists(MVI_PLUGINS_ROOT, GuidKey(kClassB)));
}

TEST_F(Registration, EnumerationSkipsForeignKeysAndReportsShortNameBuffer)
{
    // This subkey's name is no class id. It must not take up an index: kClassA is still found at
    // 0, and 1 is already past the end.
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(MVI_PLUGINS_ROOT, (std::wstring(kCategoryKey) + L"\\NotAClassId").c_str(),
                                             0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
    RegCloseKey(key);
    ASSERT_EQ(MVI_OK, MVRegisterServer(m_hModule, kClassA, L"Filter", kCategory, nullptr, nullptr));

    CLSID id = CLSID_NULL;
    // "Filter" has 6 characters and needs 7 with its terminator. At capacity 6 the call reports
    // MVI_E_TOOSMALL, yet still gives the class id and leaves the name empty rather than cut off;
    // at 7 it succeeds.
    wchar_t name[6];
    EXPECT_EQ(MVI_E_TOOSMALL, MVEnumCategory(kCategory, 0, &id, name, 6));
    EXPECT_TRUE(IsEqualCLSID(kClassA, id));
    EXPECT_STREQ(L"", name);
    EXPECT_EQ(MVI_OK, MVEnumCategory(kCategory, 0, &id, name, 7));
    EXPECT_STREQ(L"Filter", name);
    EXPECT_EQ(MVI_E_NOTFOUND, MVEnumCategory(kCategory, 1, &id, name, 7));
}

TEST_F(Registration, BadArgumentsAreRefusedAndWriteNothing)
{
    // The class id is held by pointer so that a row can pass null, which the ordinary C++
    // signature cannot express.
    struct Case {
        const char* what;
        HINSTANCE hModule;
        const CLSID* clsid;
        const wchar_t* category;
    } cases[] = {
        {"null module", nullptr, &kClassA, kCategory},
        {"null class id", m_hModule, nullptr, kCategory},
        {"null category", m_hModule, &kClassA, nullptr},
        {"empty category", m_hModule, &kClassA, L""},
        {"nested category", m_hModule, &kClassA, L"CATEGORY_OrloTest_Unicode\\Sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MVI_E_ARG, RegisterByAddress(c.hModule, c.clsid, L"x", c.category, nullptr, nullptr));
        // Unregistering takes no module, so the row with the null module would be a valid call
        // there and is left out.
        if (c.hModule) {
            EXPECT_EQ(MVI_E_ARG, UnregisterByAddress(c.clsid, c.category, nullptr, nullptr));
        }
    }
    // Checked once after all rows: none of the refused calls may have created even the empty
    // category key.
    EXPECT_FALSE(RegKeyExists(MVI_PLUGINS_ROOT, kCategoryKey));
    CLSID id;
    EXPECT_EQ(MVI_E_ARG, MVEnumCategory(kCategory, 0, nullptr, nullptr, 0));
    EXPECT_EQ(MVI_E_ARG, MVEnumCategory(nullptr, 0, &id, nullptr, 0));
}

TEST(Exports, ReachableByPlainNames)
{
    // The deliverables' folder, as the test runner names it.
    wchar_t dist[MAX_PATH];
    const DWORD cch = GetEnvironmentVariableW(L"ORLO_DIST_DIR", dist, MAX_PATH);
    // The function returns 0 for an unset variable, and the size it needs when the buffer is too
    // small, so both ends of the range are checked.
    ASSERT_TRUE(cch > 0 && cch < MAX_PATH) << "ORLO_DIST_DIR is not set";
    const std::wstring dll = std::wstring(dist) + L"\\MVIntrfu.dll";
    HMODULE h = LoadLibraryW(dll.c_str());
    ASSERT_NE(nullptr, h);
    for (const char* name : {"MVRegisterServer", "MVUnregisterServer", "MVCreateInstance",
                             "MVGetRegistryStringValueData", "MVSetRegistryStringValueData", "MVEnumCategory"})
        EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(h, name))) << name;
    // On 32-bit Windows a stdcall function's decorated name carries its argument bytes: six
    // arguments of 4 bytes make 24. The module must export the plain name and not this one.
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(h, "MVRegisterServer@24")));
    FreeLibrary(h);
}

}  // namespace
