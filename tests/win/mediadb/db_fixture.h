// The component as a host reaches it: MediaDatabase.dll from dist/win32, objects from its class
// object, a fresh folder per test, and on the way out no object of the DLL left alive.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "DllTest.h"
#include "MediaDatabase.h"

namespace dbtest {

typedef std::vector<uint8_t> Bytes;

const wchar_t kLevelgramId[] = MEDIADB_LEVELGRAM_ID;
const wchar_t kDateId[] = MEDIADB_ACQUIRE_DATE_ID;

std::wstring DllPath();
Bytes ReadFileBytes(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const Bytes& bytes);
// Names of a folder's entries, "." and ".." left out.
std::set<std::wstring> FolderEntries(const std::wstring& folder);
void RemoveTree(const std::wstring& path);
// What a database leaves in its folder: the file and the lock file beside it.
std::set<std::wstring> DbFiles();

// A VARIANT that clears itself.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

void MakeBytes(VARIANT* v, const Bytes& bytes, LONG lowerBound = 0);
void MakeDate(VARIANT* v, DATE d);
// A 436-byte record whose every byte differs from its neighbours.
Bytes ProfileBytes(uint8_t seed);
// The bytes of a VT_ARRAY|VT_UI1 value, with its lower bound; fails the test otherwise.
Bytes BytesOf(const VARIANT& v, LONG* lowerBound = nullptr);

// The zip CRC-32, written out bit by bit, against which the component's is checked.
uint32_t Crc32(const uint8_t* p, size_t n);
Bytes DateBytes(double d);

// A database file written by hand from FORMAT.md; Build can spoil one record's body (before
// its head and CRC are made), its head, or its CRC.
struct Log {
    uint32_t version = 2, headerSize = 32, reserved = 0;
    uint64_t fileId = 0x1122334455667788ull;
    std::vector<Bytes> bodies;
    std::function<void(Bytes&)> spoilBody, spoilHead;
    bool spoilCrc = false;

    void Attr(uint32_t type, const std::wstring& id, const std::wstring& name);
    void Values(const std::wstring& key, const std::vector<std::pair<uint32_t, Bytes>>& values);
    void Removal(const std::wstring& key);
    Bytes Build(size_t spoilAt = SIZE_MAX) const;
    // Attributes "A" (bytes) and "B" (date), tracks "k1" and "k2", and a later record that
    // changes "k1": k1 = {A: 9, B: 45000.5}, k2 = {B: -1.25}.
    static Log Sample();
};

// What Acquire does for one track: make sure of both attributes, write the profile, then the date.
LONG AcquireLike(IMediaDatabase* db, const wchar_t* key, const Bytes& profile, DATE date);

// The test program started again as a second process (see test_main.cpp): opens path, writes
// count tracks "<prefix><i>" with AcquireLike and closes. Exit code 0 when all went well.
int RunChild(const std::wstring& path, const std::wstring& prefix, int count);

class DbTest : public DllTest {
protected:
    DbTest() : DllTest(DllPath(), COINIT_MULTITHREADED) {}
    void SetUp() override;
    void TearDown() override;
    void ReleaseAll() override;

    // A new, unopened object with one reference, released at the end of the test.
    IMediaDatabase* NewDb();
    // A new object that has Open(path, 1) answer what is expected.
    IMediaDatabase* OpenDb(const std::wstring& path, LONG expected);
    // Writes one value of a bytes attribute, creating the attribute as Acquire does.
    LONG PutProfile(IMediaDatabase* db, const wchar_t* key, const Bytes& bytes);

    std::wstring m_folder;  // this test's own, removed at the end
    std::wstring m_dbPath;  // m_folder\MTDT_1.dmd

private:
    std::vector<IMediaDatabase*> m_objects;
};

}  // namespace dbtest
