// Self-registration as an in-process COM server, and creation through COM by a host.
#include "db_fixture.h"

#include <uuids.h>

#include "Mapper.h"
#include "Registry.h"

namespace dbtest {
namespace {

// Registers the DLL through its own entry points, checks the registry and creation through COM,
// then unregisters it and checks that both are gone. ClassValue reads below the class's key; a
// null subkey means that key itself and a null name its default value. The second test puts a
// refusing factory in place of the filter mappers and watches its count of creations.
std::wstring ClassValue(const wchar_t* subkey, const wchar_t* name)
{
    const std::wstring key = ClassKey(CLSID_MediaDatabase);
    return RegString(HKEY_CLASSES_ROOT, subkey ? key + L"\\" + subkey : key, name);
}

TEST_F(DbTest, RegistersItselfAndIsCreatedThroughCom)
{
    ASSERT_EQ(S_OK, m_pfnRegister());
    EXPECT_EQ(MEDIADB_FRIENDLY_NAME, ClassValue(nullptr, nullptr));
    WCHAR dll[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(m_hModule, dll, MAX_PATH));
    // Compared without regard to case, as Windows paths are.
    EXPECT_EQ(0, lstrcmpiW(dll, ClassValue(L"InprocServer32", nullptr).c_str()));
    EXPECT_EQ(L"Both", ClassValue(L"InprocServer32", L"ThreadingModel"));

    IMediaDatabase* db = nullptr;
    // Asks by __uuidof where other calls use IID_IMediaDatabase, so the id attached to the
    // interface type is tried too.
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MediaDatabase, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IMediaDatabase),
                                     reinterpret_cast<void**>(&db)));
    EXPECT_EQ(MDB_S_CREATED, db->Open(m_dbPath.c_str(), MDB_OPEN_CREATE));
    EXPECT_EQ(S_FALSE, m_pfnCanUnloadNow()) << "a live object keeps the DLL";
    // Released without Close; 0 shows that the open database holds no reference to its object.
    EXPECT_EQ(0u, db->Release());

    ASSERT_EQ(S_OK, m_pfnUnregister());
    EXPECT_EQ(L"<missing>", ClassValue(nullptr, nullptr));
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_MediaDatabase, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_IMediaDatabase, reinterpret_cast<void**>(&db)));
}

// A plain COM server: its registration has no business with DirectShow's filter mappers.
TEST_F(DbTest, RegistersWithoutAFilterMapper)
{
    CRefusingFactory factory(E_NOINTERFACE);
    // Both mapper classes are replaced, so falling back from one to the other would be counted as
    // well.
    CClassOverride mapper2(CLSID_FilterMapper2, &factory);
    CClassOverride mapper1(CLSID_FilterMapper, &factory);
    ASSERT_EQ(S_OK, mapper2.Result());
    ASSERT_EQ(S_OK, mapper1.Result());
    IUnknown* pProbe = nullptr;
    EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                              reinterpret_cast<void**>(&pProbe)))
        << "the stand-in mapper is not in effect";
    // Taken after the probe, so that only creations during registration and unregistration can
    // change the count.
    const int cProbe = factory.m_cCreated;

    EXPECT_EQ(S_OK, m_pfnRegister());
    EXPECT_EQ(S_OK, m_pfnUnregister());
    EXPECT_EQ(cProbe, factory.m_cCreated) << "a filter mapper was created";
}

}  // namespace
}  // namespace dbtest
