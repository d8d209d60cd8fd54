/*
 * Lays out database files byte by byte for tests of the format, and drives the real DLL for tests
 * of the interface. Log gathers bare record bodies; Build alone adds header, framing and
 * checksums, so damage can be put into a chosen record. DbTest gives each test its own folder and
 * releases the objects it handed out. RunChild does the same writing without the fixture, for a
 * second process.
 */
#include "db_fixture.h"

#include <cstring>

namespace dbtest {

// CRC-32, low bit first: 0u - (c & 1) is all ones when the bit shifted out is 1, else zero, so the
// polynomial needs no branch. No input gives 0.
uint32_t Crc32(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

Bytes DateBytes(double d)
{
    Bytes b(8);
    std::memcpy(b.data(), &d, 8);
    return b;
}

namespace {

// Low byte first: Put(&b, 0x0102, 2) appends 02 01. Bytes of v above the lowest n are dropped.
void Put(Bytes* b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutUnits(Bytes* b, const std::wstring& s)
{
    for (wchar_t c : s)
        Put(b, static_cast<uint16_t>(c), 2);
}

// One value of one track, as Acquire writes it: the attribute made first where a lookup says it
// is missing, the track created by the write.
LONG PutValue(IMediaDatabase* db, const wchar_t* key, const wchar_t* id, const wchar_t* name, LONG type,
              const VARIANT& value)
{
    LONG found = 0;
    LONG r = db->FindAttribute(id, &found);
    if (r == MDB_OK && !found)
        r = db->CreateAttribute(id, name, type, 0);
    if (r != MDB_OK)
        return r;
    LPCWSTR ids[] = {id};
    return db->SetAttributeValues(key, 1, ids, &value, MDB_SET_CREATE_TRACK);
}

}  // namespace

// The order of Attr calls numbers the attributes from 0, and Values refers to them by that number.
// Lengths count 16-bit units, without a terminator: id A with name Alpha gives 4 + 4 + 2 + 2 + 2 +
// 10 = 24 bytes.
void Log::Attr(uint32_t type, const std::wstring& id, const std::wstring& name)
{
    Bytes b;
    Put(&b, 1, 4);
    Put(&b, type, 4);
    Put(&b, id.size(), 2);
    Put(&b, name.size(), 2);
    PutUnits(&b, id);
    PutUnits(&b, name);
    bodies.push_back(b);
}

// Unlike the key's length, a value's length is in bytes, and nothing is padded: k1 with one 3-byte
// value gives 16 + 8 + 3 = 27 bytes.
void Log::Values(const std::wstring& key, const std::vector<std::pair<uint32_t, Bytes>>& values)
{
    Bytes b;
    Put(&b, 2, 4);
    Put(&b, key.size(), 4);
    PutUnits(&b, key);
    Put(&b, values.size(), 4);
    for (const auto& v : values) {
        Put(&b, v.first, 4);
        Put(&b, v.second.size(), 4);
        b.insert(b.end(), v.second.begin(), v.second.end());
    }
    bodies.push_back(b);
}

void Log::Removal(const std::wstring& key)
{
    Bytes b;
    Put(&b, 3, 4);
    Put(&b, key.size(), 4);
    PutUnits(&b, key);
    bodies.push_back(b);
}

Bytes Log::Build(size_t spoilAt) const
{
    Bytes f = {'M', 'T', 'D', 'T', 'D', 'M', 'D', 0x1A};
    Put(&f, version, 4);
    Put(&f, headerSize, 4);
    Put(&f, fileId, 8);
    Put(&f, reserved, 4);
    // The checksum covers the 28 bytes before it, so 32 are written whatever headerSize says.
    Put(&f, Crc32(f.data(), f.size()), 4);
    for (size_t i = 0; i < bodies.size(); i++) {
        Bytes body = bodies[i], head;
        // Spoiled before its size and checksum are taken, the body stays well framed and only its
        // content is wrong.
        if (i == spoilAt && spoilBody)
            spoilBody(body);
        Put(&head, body.size(), 4);
        // The size is repeated with its bits inverted, 24 as 0x18 then 0xFFFFFFE7; the record's
        // checksum covers neither.
        Put(&head, ~static_cast<uint32_t>(body.size()), 4);
        if (i == spoilAt && spoilHead)
            spoilHead(head);
        Bytes crc;
        Put(&crc, Crc32(body.data(), body.size()) ^ (i == spoilAt && spoilCrc ? 1u : 0u), 4);
        f.insert(f.end(), head.begin(), head.end());
        f.insert(f.end(), body.begin(), body.end());
        f.insert(f.end(), crc.begin(), crc.end());
    }
    return f;
}

// k1 is written twice and the later value counts, so A ends as the single byte 9.
Log Log::Sample()
{
    Log log;
    log.Attr(ATTR_TYPE_BYTES, L"A", L"Alpha");
    log.Attr(ATTR_TYPE_DATE, L"B", L"Beta");
    log.Values(L"k1", {{0, {1, 2, 3}}});
    log.Values(L"k2", {{1, DateBytes(-1.25)}});
    log.Values(L"k1", {{0, {9}}, {1, DateBytes(45000.5)}});
    return log;
}

std::wstring DllPath() { return L"" ORLO_DIST_DIR_WIN L"\\MediaDatabase.dll"; }

Bytes ReadFileBytes(const std::wstring& path)
{
    Bytes b;
    // Shares everything, so that a test can read the file while a database object has it open.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, h) << "cannot read the file";
    if (h == INVALID_HANDLE_VALUE)
        return b;
    b.resize(GetFileSize(h, nullptr));
    DWORD got = 0;
    EXPECT_TRUE(b.empty() || ReadFile(h, b.data(), static_cast<DWORD>(b.size()), &got, nullptr));
    CloseHandle(h);
    b.resize(got);
    return b;
}

void WriteFileBytes(const std::wstring& path, const Bytes& bytes)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD put = 0;
    EXPECT_TRUE(bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
    EXPECT_EQ(bytes.size(), put);
    CloseHandle(h);
}

std::set<std::wstring> FolderEntries(const std::wstring& folder)
{
    std::set<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (wcscmp(fd.cFileName, L".") && wcscmp(fd.cFileName, L".."))
            names.insert(fd.cFileName);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
}

std::set<std::wstring> DbFiles() { return {MEDIADB_FILE_NAME}; }

void RemoveTree(const std::wstring& path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    // RemoveDirectoryW takes only an empty folder, so the contents go first.
    for (const std::wstring& name : FolderEntries(path))
        RemoveTree(path + L"\\" + name);
    RemoveDirectoryW(path.c_str());
}

void MakeBytes(VARIANT* v, const Bytes& bytes, LONG lowerBound)
{
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, lowerBound, static_cast<ULONG>(bytes.size()));
    ASSERT_NE(nullptr, psa);
    void* p = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(psa, &p));
    if (!bytes.empty())
        std::memcpy(p, bytes.data(), bytes.size());
    SafeArrayUnaccessData(psa);
    // The old value is freed here, so v must come in initialised; it then owns the array.
    VariantClear(v);
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = psa;
}

void MakeDate(VARIANT* v, DATE d)
{
    VariantClear(v);
    v->vt = VT_DATE;
    v->date = d;
}

// Byte i is seed + 7i modulo 256: seed 1 gives 1, 8, 15. Different seeds differ in every byte, so
// a mixed-up value shows.
Bytes ProfileBytes(uint8_t seed)
{
    Bytes b(436);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes BytesOf(const VARIANT& v, LONG* lowerBound)
{
    Bytes b;
    EXPECT_EQ(VT_ARRAY | VT_UI1, v.vt);
    if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray)
        return b;
    EXPECT_EQ(1u, SafeArrayGetDim(v.parray));
    // Should the bound calls fail, these give a length of -2 - (-1) + 1 = 0.
    LONG lb = -1, ub = -2;
    SafeArrayGetLBound(v.parray, 1, &lb);
    SafeArrayGetUBound(v.parray, 1, &ub);
    if (lowerBound)
        *lowerBound = lb;
    void* p = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(v.parray, &p))) {
        b.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + (ub - lb + 1));
        SafeArrayUnaccessData(v.parray);
    }
    return b;
}

// These are two separate writes, so another reader can find the profile without its date. The date
// is not tried if the profile fails.
LONG AcquireLike(IMediaDatabase* db, const wchar_t* key, const Bytes& profile, DATE date)
{
    Var p, d;
    MakeBytes(&p.v, profile);
    MakeDate(&d.v, date);
    const LONG r = PutValue(db, key, kLevelgramId, L"Levelgram", ATTR_TYPE_BYTES, p.v);
    return r != MDB_OK ? r : PutValue(db, key, kDateId, kDateId, ATTR_TYPE_DATE, d.v);
}

// The exit code tells the parent process which step failed first; later failures do not replace
// it.
int RunChild(const std::wstring& path, const std::wstring& prefix, int count)
{
    HMODULE hDll = LoadLibraryW(DllPath().c_str());
    if (!hDll)
        return 2;
    auto pfnGet = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(hDll, "DllGetClassObject")));
    auto pfnCanUnload =
        reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(hDll, "DllCanUnloadNow")));
    IClassFactory* pFactory = nullptr;
    IMediaDatabase* db = nullptr;
    if (!pfnGet || !pfnCanUnload ||
        FAILED(pfnGet(CLSID_MediaDatabase, IID_IClassFactory, reinterpret_cast<void**>(&pFactory))))
        return 3;
    const HRESULT hr = pFactory->CreateInstance(nullptr, IID_IMediaDatabase, reinterpret_cast<void**>(&db));
    pFactory->Release();
    if (FAILED(hr))
        return 4;
    int exitCode = 0;
    const LONG r = db->Open(path.c_str(), MDB_OPEN_CREATE);
    // MDB_S_JOINED counts as a failure: it is for a second object on the file within one process,
    // and this process has one.
    if (r != MDB_OK && r != MDB_S_CREATED)
        exitCode = 5;
    for (int i = 0; exitCode == 0 && i < count; i++) {
        const std::wstring key = prefix + std::to_wstring(i);
        if (AcquireLike(db, key.c_str(), ProfileBytes(static_cast<uint8_t>(i)), 40000.0 + i) != MDB_OK)
            exitCode = 6;
    }
    if (db->Close() != MDB_OK && exitCode == 0)
        exitCode = 7;
    // The object must be gone before DllCanUnloadNow is asked, or the DLL is still in use.
    db->Release();
    if (pfnCanUnload() != S_OK && exitCode == 0)
        exitCode = 8;
    FreeLibrary(hDll);
    return exitCode;
}

void DbTest::SetUp()
{
    DllTest::SetUp();
    // A fatal failure in the base only returns from the base's SetUp, so it is checked here.
    if (HasFatalFailure())
        return;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    WCHAR temp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, temp));
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // The process id and test name keep simultaneous runs apart. A leftover folder of that name
    // would make CreateDirectoryW fail, hence RemoveTree first.
    m_folder = std::wstring(temp) + L"orlo-mediadb-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::wstring(name.begin(), name.end());
    RemoveTree(m_folder);
    ASSERT_TRUE(CreateDirectoryW(m_folder.c_str(), nullptr));
    m_dbPath = m_folder + L"\\" MEDIADB_FILE_NAME;
}

void DbTest::ReleaseAll()
{
    // The fixture owns one reference to each object: a test must drop those it adds, but not this
    // one.
    for (IMediaDatabase* p : m_objects)
        EXPECT_EQ(0u, p->Release()) << "a reference was left on a database object";
    m_objects.clear();
}

void DbTest::TearDown()
{
    // The folder goes last, since DeleteFileW fails on a file held open without delete sharing.
    // m_folder is empty when SetUp stopped early.
    DllTest::TearDown();
    if (!m_folder.empty())
        RemoveTree(m_folder);
}

IMediaDatabase* DbTest::NewDb()
{
    IClassFactory* pFactory = nullptr;
    EXPECT_EQ(S_OK, m_pfnGetClassObject(CLSID_MediaDatabase, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
    if (!pFactory)
        return nullptr;
    IMediaDatabase* db = nullptr;
    EXPECT_EQ(S_OK, pFactory->CreateInstance(nullptr, __uuidof(IMediaDatabase), reinterpret_cast<void**>(&db)));
    pFactory->Release();
    if (db)
        m_objects.push_back(db);
    return db;
}

// An unexpected status fails the test but does not end it, and the object is returned all the
// same.
IMediaDatabase* DbTest::OpenDb(const std::wstring& path, LONG expected)
{
    IMediaDatabase* db = NewDb();
    if (db) {
        EXPECT_EQ(expected, db->Open(path.c_str(), MDB_OPEN_CREATE));
    }
    return db;
}

LONG DbTest::PutProfile(IMediaDatabase* db, const wchar_t* key, const Bytes& bytes)
{
    Var v;
    MakeBytes(&v.v, bytes);
    return PutValue(db, key, kLevelgramId, L"Levelgram", ATTR_TYPE_BYTES, v.v);
}

}  // namespace dbtest
