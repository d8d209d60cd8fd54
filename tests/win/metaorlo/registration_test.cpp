// Registration of the delivered module, seen from where the host and DirectShow look: the COM
// class keys, the filter mapper, and the media library's plug-in category.
#include <vector>

#include "MVIntrfu.h"
#include "Mapper.h"
#include "MetaOrloTest.h"

namespace {

// The mapper's entries for our class among the filters of at least minMerit that take inputMajor
// on input and give audio on output.
int MapperEntries(DWORD minMerit, const GUID& inputMajor, MapperEntry* pLast = nullptr)
{
    return MapperEntries(CLSID_OrloMetadata, minMerit, inputMajor, &MEDIATYPE_Audio, pLast);
}

const wchar_t CATEGORY[] = L"CATEGORY_MetaDataAcquirer_Unicode";
constexpr DWORD MERIT = 0x1FFFFF;

// Not in mingw-w64's headers: the mapper's parser of the stored filter data.
// {97F7C4D4-547B-4A5F-8332-536430AD2E4D}
const IID IID_IAMFilterDataLocal = {0x97f7c4d4, 0x547b, 0x4a5f, {0x83, 0x32, 0x53, 0x64, 0x30, 0xad, 0x2e, 0x4d}};
struct IAMFilterDataLocal : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ParseFilterData(BYTE* data, ULONG size, BYTE** regFilter2) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateFilterData(REGFILTER2* rf2, BYTE** data, ULONG* size) = 0;
};

// Where the mapper keeps the filter in DirectShow's filters category (a null mapper category).
const std::wstring kInstanceKey =
    L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" + GuidText(CLSID_OrloMetadata);

// How often our class is in the plug-in category; pFriendlyName: the name it has there.
int CategoryEntries(std::wstring* pFriendlyName = nullptr)
{
    int n = 0;
    CLSID clsid;
    WCHAR name[260];
    for (DWORD i = 0; MVEnumCategory(CATEGORY, i, &clsid, name, 260) == MVI_OK; ++i) {
        if (clsid != CLSID_OrloMetadata)
            continue;
        ++n;
        if (pFriendlyName)
            *pFriendlyName = name;
    }
    return n;
}

class RegistrationTest : public MetaOrloTest {
protected:
    void TearDown() override
    {
        if (m_pfnUnregister)
            m_pfnUnregister();  // leave the prefix as other programs expect it
        MetaOrloTest::TearDown();
    }

    void ExpectRegistered()
    {
        const std::wstring server = ClassKey(CLSID_OrloMetadata) + L"\\InprocServer32";
        EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloMetadata), nullptr), L"Orlo Metadata");
        EXPECT_EQ(lstrcmpiW(RegString(HKEY_CLASSES_ROOT, server, nullptr).c_str(), LoadedPath().c_str()), 0)
            << "server path " << testing::PrintToString(RegString(HKEY_CLASSES_ROOT, server, nullptr));
        EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, server, L"ThreadingModel"), L"Both");
        EXPECT_EQ(MapperEntries(MERIT, MEDIATYPE_Audio), 1);
        EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, kInstanceKey, L"FriendlyName"), L"Orlo Metadata");
        std::wstring friendly;
        EXPECT_EQ(CategoryEntries(&friendly), 1);
        EXPECT_EQ(friendly, L"Morvanta Orlo Metadata Filter");
    }

    void ExpectUnregistered()
    {
        EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey(CLSID_OrloMetadata))) << "class key left behind";
        EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kInstanceKey)) << "filter category entry left behind";
        EXPECT_EQ(MapperEntries(0, MEDIATYPE_Audio), 0) << "mapper entry left behind";
        EXPECT_EQ(CategoryEntries(), 0) << "plug-in category entry left behind";
    }
};

TEST_F(RegistrationTest, RegisterWritesClassKeysMapperEntryAndCategory)
{
    ASSERT_EQ(m_pfnUnregister(), S_OK);
    ASSERT_EQ(m_pfnRegister(), S_OK);
    ExpectRegistered();

    // Merit one below MERIT_DO_NOT_USE: found at 0x1FFFFF, not at 0x200000; audio in, not video.
    EXPECT_EQ(MapperEntries(MERIT + 1, MEDIATYPE_Audio), 0);
    EXPECT_EQ(MapperEntries(MERIT, MEDIATYPE_Video), 0);

    // The stored record: two pins, "Input" taking audio and "Output" giving it.
    MapperEntry entry;
    ASSERT_EQ(MapperEntries(MERIT, MEDIATYPE_Audio, &entry), 1);
    std::vector<BYTE>& data = entry.filterData;
    ASSERT_FALSE(data.empty());
    IAMFilterDataLocal* pParser = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IAMFilterDataLocal,
                               reinterpret_cast<void**>(&pParser)),
              S_OK);
    BYTE* parsed = nullptr;
    ASSERT_EQ(pParser->ParseFilterData(data.data(), static_cast<ULONG>(data.size()), &parsed), S_OK);
    const REGFILTER2* rf2 = *reinterpret_cast<REGFILTER2**>(parsed);
    EXPECT_EQ(rf2->dwMerit, MERIT);
    ASSERT_EQ(rf2->dwVersion, 2u) << "the mapper hands back version 2 records";
    ASSERT_EQ(rf2->cPins2, 2u);
    int outputs = 0;
    for (ULONG i = 0; i < rf2->cPins2; ++i) {
        const REGFILTERPINS2& pin = rf2->rgPins2[i];
        outputs += (pin.dwFlags & REG_PINFLAG_B_OUTPUT) ? 1 : 0;
        EXPECT_EQ(pin.dwFlags & (REG_PINFLAG_B_RENDERER | REG_PINFLAG_B_ZERO | REG_PINFLAG_B_MANY), 0u);
        EXPECT_EQ(pin.cInstances, 1u) << "pin " << i << ": one instance, neither zero nor many";
        ASSERT_EQ(pin.nMediaTypes, 1u);
        EXPECT_EQ(*pin.lpMediaType[0].clsMajorType, MEDIATYPE_Audio);
        EXPECT_EQ(*pin.lpMediaType[0].clsMinorType, GUID_NULL);
    }
    EXPECT_EQ(outputs, 1);
    CoTaskMemFree(*reinterpret_cast<REGFILTER2**>(parsed));
    CoTaskMemFree(parsed);
    pParser->Release();
}

TEST_F(RegistrationTest, RegisteringTwiceLeavesOneOfEach)
{
    ASSERT_EQ(m_pfnRegister(), S_OK);
    ASSERT_EQ(m_pfnRegister(), S_OK);
    ExpectRegistered();
}

TEST_F(RegistrationTest, UnregisterRemovesAllThreeAlsoWhenNeverRegistered)
{
    ASSERT_EQ(m_pfnRegister(), S_OK);
    ASSERT_EQ(m_pfnUnregister(), S_OK);
    ExpectUnregistered();
    // Nothing left to remove: still success, still nothing there.
    ASSERT_EQ(m_pfnUnregister(), S_OK);
    ExpectUnregistered();
}

}  // namespace
