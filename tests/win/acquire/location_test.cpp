// Where the commit finds the database: the "Location" value, the default under application
// data, and the helpers that form the path and the profile value.
#include <windows.h>
#include <oleauto.h>
#include <shlobj.h>

#include "AcquireFixture.h"
#include "scoped.h"

namespace {

// These tests put the per-user "Location" registry value into a chosen state, call Measure() and
// Acquire(), and compare the calls recorded in g_script with the expected ones. They then read the
// value back to see whether the commit stored or changed anything. Two scope helpers support this:
// one arms a registry notification before the commit, the other saves, breaks and restores the
// shell's folder entries. The recorded calls are shared state, so a test that acquires twice must
// forget them in between. The last two tests call the path and variant helpers directly, without a
// filter.
const wchar_t kShellFoldersKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const wchar_t kUserShellFoldersKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::wstring AppDataFolder()
{
    // The buffer starts empty and the call's result is not looked at, so a failed lookup comes
    // back as an empty string. The default-folder test asserts against that before it builds on
    // the path.
    WCHAR path[MAX_PATH] = L"";
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}

// Watches the key of "Location" for a value being set.
class LocationWatch {
public:
    // A manual-reset event: a wait does not consume the signal, so Changed() can be asked more
    // than once about one arming.
    LocationWatch() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        // The key is created if it is missing, so a watch can be armed before any value exists.
        // KEY_NOTIFY is the one right the notification needs.
        RegCreateKeyExW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, 0, nullptr, 0, KEY_NOTIFY, nullptr,
                        m_key.ReleaseAndGetAddressOf(), nullptr);
        // The call returns at once and signals the event later. It reports one change per call and
        // is not repeated here, so a watch tells of the first change after its construction and no
        // other. Subkeys are left out (FALSE).
        m_lArmed = RegNotifyChangeKeyValue(m_key.Get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event.Get(), TRUE);
    }
    LONG Armed() const { return m_lArmed; }
    bool Changed(DWORD ms) const { return WaitForSingleObject(m_event.Get(), ms) == WAIT_OBJECT_0; }

private:
    CRegKey m_key;
    CHandle m_event;
    LONG m_lArmed = -1;
};

// Points the shell's application-data folder at a path it cannot create, for the scope.
class BrokenAppData {
public:
    BrokenAppData()
    {
        // Both entries are saved before either is overwritten; Restore() has nothing else to go
        // back to.
        Save(kUserShellFoldersKey, &m_user);
        Save(kShellFoldersKey, &m_shell);
        const wchar_t bad[] = L"Q:\\no such drive\\AppData";
        // sizeof counts the whole array in bytes, terminating null included, as the registry
        // expects for strings. It would be wrong if bad became a pointer.
        RegSetKeyValueW(HKEY_CURRENT_USER, kUserShellFoldersKey, L"AppData", REG_EXPAND_SZ, bad, sizeof(bad));
        RegSetKeyValueW(HKEY_CURRENT_USER, kShellFoldersKey, L"AppData", REG_SZ, bad, sizeof(bad));
    }
    // A test may call Restore() earlier by itself. The second run from here writes the same saved
    // data again, so it does no harm.
    ~BrokenAppData() { Restore(); }
    void Restore()
    {
        Put(kUserShellFoldersKey, m_user);
        Put(kShellFoldersKey, m_shell);
    }

private:
    struct Saved {
        // False means the value was absent or unreadable when saved, and Put() then deletes it
        // instead of writing an empty one.
        bool had = false;
        DWORD type = REG_SZ;
        std::vector<BYTE> data;
    };
    static void Save(const wchar_t* key, Saved* s)
    {
        DWORD cb = 0;
        // The first call passes no buffer and only learns the size. RRF_NOEXPAND keeps text such
        // as %USERPROFILE% as it is stored; without it the restored value would hold the expanded
        // path.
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
    // The literal and the macro are joined by the compiler, so MEDIADB_DEFAULT_SUBFOLDER has to be
    // a string literal.
    const std::wstring folder = appData + L"\\" MEDIADB_DEFAULT_SUBFOLDER;

    Measure();
    EXPECT_EQ(1, Acquire());
    // A fatal check, because the next line indexes the list. Entry 0 is the "New" call and entry 1
    // the open that carries the folder.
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
    // The watch is made after the test's own write, which would otherwise signal it.
    LocationWatch watch;
    ASSERT_EQ(ERROR_SUCCESS, watch.Armed());

    Measure();
    EXPECT_EQ(1, Acquire());
    ASSERT_GE(g_script.calls.size(), 2u);
    EXPECT_EQ(OpenCall(folder), g_script.calls[1]);
    // The read-back below cannot tell a rewrite of the same folder from no write at all, which is
    // why the notification is checked too.
    EXPECT_FALSE(watch.Changed(200)) << "Location was written";
    std::wstring stored;
    ASSERT_TRUE(ReadLocation(&stored));
    EXPECT_EQ(folder, stored);

    // The watch does see a write (Wine reports only writes that change the data).
    WriteLocation(folder + L"\\elsewhere");
    EXPECT_TRUE(watch.Changed(5000));
}

// "Location" as stored: its type and bytes, unexpanded.
struct RawLocation {
    bool present = false;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool operator==(const RawLocation& o) const { return present == o.present && type == o.type && data == o.data; }
};

RawLocation ReadRawLocation()
{
    RawLocation r;
    DWORD cb = 0;
    // Same two steps as for the shell folders: size first, then data. The value counts as present
    // only if the second read succeeds as well.
    if (RegGetValueW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE, RRF_RT_ANY | RRF_NOEXPAND,
                     &r.type, nullptr, &cb) != ERROR_SUCCESS)
        return r;
    r.data.resize(cb);
    r.present = RegGetValueW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE, RRF_RT_ANY | RRF_NOEXPAND,
                             &r.type, r.data.data(), &cb) == ERROR_SUCCESS;
    return r;
}

void WriteRawLocation(DWORD type, const void* data, DWORD cb)
{
    // A failing ASSERT leaves this helper only; the calling test runs on.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetKeyValueW(HKEY_CURRENT_USER, MEDIADB_LOCATION_KEY, MEDIADB_LOCATION_VALUE, type, data, cb));
}

// A "Location" the media library set is its own: never replaced by the default. One that cannot
// be read as a folder fails the commit before anything is opened; an expandable one is used
// expanded, as Windows' readers of path values expand it.
TEST_F(AcquireTest, ALocationThatIsThereIsNeverReplaced)
{
    const std::wstring root = L"C:\\orlo expanded root";
    ASSERT_TRUE(SetEnvironmentVariableW(L"ORLO_DB_ROOT", root.c_str()));
    // 3 + 1100 = 1103 characters, well over the 1023 named in the case below.
    const std::wstring tooLong = L"C:\\" + std::wstring(1100, L'x');
    // Expands to "C:\orlo expanded root\db", the folder the open call is expected to carry.
    const std::wstring expandable = L"%ORLO_DB_ROOT%\\db";
    const DWORD number = 7;
    const struct {
        const char* name;
        DWORD type;
        const void* data;
        DWORD cb;
        LONG expected;
        // "New" followed directly by "Release" means the engine was created and dropped with no
        // open in between.
        std::vector<std::wstring> calls;
    } cases[] = {
        {"a string longer than 1023 characters",
         REG_SZ,
         tooLong.c_str(),
         static_cast<DWORD>((tooLong.size() + 1) * sizeof(wchar_t)),
         0,
         {L"New", L"Release"}},
        {"a number", REG_DWORD, &number, sizeof(number), 0, {L"New", L"Release"}},
        {"an expandable string", REG_EXPAND_SZ, expandable.c_str(),
         static_cast<DWORD>((expandable.size() + 1) * sizeof(wchar_t)), 1, FirstCommitCalls()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetCalls();
        WriteRawLocation(c.type, c.data, c.cb);
        // Taken after the test's write and before the commit, so the comparison further down
        // covers type and bytes. An expandable string rewritten in its expanded form would fail
        // it.
        const RawLocation before = ReadRawLocation();
        ASSERT_TRUE(before.present);
        Measure();

        EXPECT_EQ(c.expected, Acquire());
        // The table entry is const, so the list is copied, and for the successful case its second
        // call is replaced by the open of the expanded folder.
        std::vector<std::wstring> expectedCalls = c.calls;
        if (c.expected == 1)
            expectedCalls[1] = OpenCall(root + L"\\db");
        EXPECT_EQ(expectedCalls, g_script.calls);
        EXPECT_TRUE(before == ReadRawLocation()) << "Location was changed";
        // The comparison works both ways: after a failed commit Engine() must be non-null, after a
        // successful one it must be null.
        EXPECT_EQ(c.expected == 0, m_pFilter->Engine() != nullptr) << "the engine must stay after a failed commit";
    }
}

TEST_F(AcquireTest, NoApplicationDataFolderMeansNoCommitAndNoRelativeDefault)
{
    DeleteLocation();
    BrokenAppData broken;
    WCHAR path[DB_DEFAULT_CCH];
    // Checks the precondition: if the shell could still resolve the folder, the failure expected
    // below would prove nothing.
    ASSERT_HRESULT_FAILED(GetShellFolderPath(nullptr, CSIDL_APPDATA, path)) << "the shell still finds the folder";

    Measure();
    EXPECT_EQ(0, Acquire());
    EXPECT_EQ((std::vector<std::wstring>{L"New", L"Release"}), g_script.calls);
    std::wstring stored;
    EXPECT_FALSE(ReadLocation(&stored)) << "stored: " << std::string(stored.begin(), stored.end());
    EXPECT_NE(nullptr, m_pFilter->Engine());

    // The folder entries must be back before the retry, and also before AppDataFolder() is asked
    // for the expected path. The same filter then commits without a second Measure().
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
        // The name has 10 characters and needs 11 units with its null. Capacity 10 must leave the
        // buffer untouched; capacity 11 just fits, and the "#" in the twelfth unit shows that
        // nothing was written past the null.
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
        // Compares all 12 units; a string comparison would stop at the null and miss the unit
        // behind it.
        EXPECT_EQ(0, std::wmemcmp(c.content, buf, 12));
    }
    DWORD required = 0;
    // With no buffer and zero capacity the call only reports the needed length, terminator
    // included.
    EXPECT_EQ(0, GetDatabaseFileName(nullptr, 0, &required));
    EXPECT_EQ(11u, required);
}

TEST(ByteArrayVariant, UnmakeableArrayBecomesNull)
{
    // Four gigabytes cannot be had in a 32-bit process: the array is never created.
    VARIANT v;
    VariantInit(&v);
    const BYTE byte = 1;
    // Only one byte stands behind the source pointer, so the failure has to come before anything
    // is copied.
    EXPECT_HRESULT_FAILED(MakeByteArrayVariant(&v, &byte, 0xFFFFFFFFu));
    // VariantInit left VT_EMPTY, so VT_NULL must have been set by the failed call itself.
    EXPECT_EQ(VT_NULL, V_VT(&v));
    EXPECT_HRESULT_SUCCEEDED(VariantClear(&v));
}
