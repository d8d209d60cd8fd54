// Where the commit finds the database: the "Location" value, the default under application
// data, and the helpers that form the path and the profile value.
#include <windows.h>
#include <oleauto.h>
#include <shlobj.h>

#include "AcquireFixture.h"

namespace {

const wchar_t kShellFoldersKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const wchar_t kUserShellFoldersKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::wstring AppDataFolder()
{
    WCHAR path[MAX_PATH] = L"";
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}

// Watches the key of "Location" for a value being set.
class LocationWatch {
public:
    LocationWatch()
    {
        RegCreateKeyExW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, 0, nullptr, 0, KEY_NOTIFY, nullptr, &m_hKey, nullptr);
        m_hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_lArmed = RegNotifyChangeKeyValue(m_hKey, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_hEvent, TRUE);
    }
    ~LocationWatch()
    {
        CloseHandle(m_hEvent);
        RegCloseKey(m_hKey);
    }
    LONG Armed() const { return m_lArmed; }
    bool Changed(DWORD ms) const { return WaitForSingleObject(m_hEvent, ms) == WAIT_OBJECT_0; }

private:
    HKEY m_hKey = nullptr;
    HANDLE m_hEvent = nullptr;
    LONG m_lArmed = -1;
};

// Points the shell's application-data folder at a path it cannot create, for the scope.
class BrokenAppData {
public:
    BrokenAppData()
    {
        Save(kUserShellFoldersKey, &m_user);
        Save(kShellFoldersKey, &m_shell);
        const wchar_t bad[] = L"Q:\\no such drive\\AppData";
        RegSetKeyValueW(HKEY_CURRENT_USER, kUserShellFoldersKey, L"AppData", REG_EXPAND_SZ, bad, sizeof(bad));
        RegSetKeyValueW(HKEY_CURRENT_USER, kShellFoldersKey, L"AppData", REG_SZ, bad, sizeof(bad));
    }
    ~BrokenAppData() { Restore(); }
    void Restore()
    {
        Put(kUserShellFoldersKey, m_user);
        Put(kShellFoldersKey, m_shell);
    }

private:
    struct Saved {
        bool had = false;
        DWORD type = REG_SZ;
        std::vector<BYTE> data;
    };
    static void Save(const wchar_t* key, Saved* s)
    {
        DWORD cb = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, key, L"AppData", RRF_RT_ANY | RRF_NOEXPAND, &s->type, nullptr, &cb) !=
            ERROR_SUCCESS)
            return;
        s->data.resize(cb);
        s->had = RegGetValueW(HKEY_CURRENT_USER, key, L"AppData", RRF_RT_ANY | RRF_NOEXPAND, &s->type, s->data.data(),
                              &cb) == ERROR_SUCCESS;
    }
    static void Put(const wchar_t* key, const Saved& s)
    {
        if (s.had)
            RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppData", s.type, s.data.data(),
                            static_cast<DWORD>(s.data.size()));
        else
            RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"AppData");
    }
    Saved m_user, m_shell;
};

}  // namespace

TEST_F(AcquireTest, MissingLocationUsesAndStoresTheDefaultFolder)
{
    RegDeleteKeyW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY);  // as on a machine the library never ran on
    const std::wstring appData = AppDataFolder();
    ASSERT_FALSE(appData.empty());
    const std::wstring folder = appData + L"\\" MEDIADB_DEFAULT_SUBFOLDER;

    Measure();
    EXPECT_EQ(1, Acquire());
    ASSERT_GE(g_script.calls.size(), 2u);
    EXPECT_EQ(OpenCall(folder), g_script.calls[1]);
    std::wstring stored;
    ASSERT_TRUE(ReadLocation(&stored));
    EXPECT_EQ(folder, stored);
}

TEST_F(AcquireTest, PresentLocationIsUsedAsStoredAndNotWritten)
{
    const std::wstring folder = L"D:\\Music Library\\data";
    WriteLocation(folder);
    LocationWatch watch;
    ASSERT_EQ(ERROR_SUCCESS, watch.Armed());

    Measure();
    EXPECT_EQ(1, Acquire());
    ASSERT_GE(g_script.calls.size(), 2u);
    EXPECT_EQ(OpenCall(folder), g_script.calls[1]);
    EXPECT_FALSE(watch.Changed(200)) << "Location was written";
    std::wstring stored;
    ASSERT_TRUE(ReadLocation(&stored));
    EXPECT_EQ(folder, stored);

    // The watch does see a write (Wine reports only writes that change the data).
    WriteLocation(folder + L"\\elsewhere");
    EXPECT_TRUE(watch.Changed(5000));
}

TEST_F(AcquireTest, NoApplicationDataFolderMeansNoCommitAndNoRelativeDefault)
{
    DeleteLocation();
    BrokenAppData broken;
    WCHAR path[DB_DEFAULT_CCH];
    ASSERT_HRESULT_FAILED(GetShellFolderPath(nullptr, CSIDL_APPDATA, path)) << "the shell still finds the folder";

    Measure();
    EXPECT_EQ(0, Acquire());
    EXPECT_EQ((std::vector<std::wstring>{L"New", L"Release"}), g_script.calls);
    std::wstring stored;
    EXPECT_FALSE(ReadLocation(&stored)) << "stored: " << std::string(stored.begin(), stored.end());
    EXPECT_NE(nullptr, m_pFilter->Engine());

    broken.Restore();
    ForgetCalls();
    EXPECT_EQ(1, Acquire());
    ASSERT_GE(g_script.calls.size(), 2u);
    EXPECT_EQ(OpenCall(AppDataFolder() + L"\\" MEDIADB_DEFAULT_SUBFOLDER), g_script.calls[1]);
}

TEST(DatabaseFileName, CapacityAndRequiredLength)
{
    const struct {
        DWORD capacity;
        LONG result;
        const wchar_t* content;  // what the first 12 units hold after the call
    } cases[] = {
        {10, 10, L"############"},
        {11, 0, L"MTDT_1.dmd\0#"},
        {1024, 0, L"MTDT_1.dmd\0#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        WCHAR buf[1024];
        std::fill(std::begin(buf), std::end(buf), L'#');
        DWORD required = 77;
        EXPECT_EQ(c.result, GetDatabaseFileName(buf, c.capacity, &required));
        EXPECT_EQ(0, std::wmemcmp(c.content, buf, 12));
    }
    DWORD required = 0;
    EXPECT_EQ(0, GetDatabaseFileName(nullptr, 0, &required));
    EXPECT_EQ(11u, required);
}

TEST(ByteArrayVariant, UnmakeableArrayBecomesNull)
{
    // Four gigabytes cannot be had in a 32-bit process: the array is never created.
    VARIANT v;
    VariantInit(&v);
    const BYTE byte = 1;
    EXPECT_HRESULT_FAILED(MakeByteArrayVariant(&v, &byte, 0xFFFFFFFFu));
    EXPECT_EQ(VT_NULL, V_VT(&v));
    EXPECT_HRESULT_SUCCEEDED(VariantClear(&v));
}
