// MetaOrlo.ax as a host meets it: loaded from dist beside MVIntrfu.dll and MetaOrlou.RSB,
// reached through its exports only.
#include "FilterSupport.h"

#include <mmreg.h>
#include <shlwapi.h>

#include "MVIntrfu.h"

namespace {

// Exercises the filter module from outside: each test loads the DLL afresh, takes its class
// factory and objects through the exported functions, and unloads it again. The fixture keeps the
// module handle and two entry points; CreateFilter goes through them to the factory, and the
// caller owns the filter it returns. Tests must release what they obtain before they end, because
// TearDown expects the module to report that it can unload before freeing it. The remaining
// helpers read the registry, the plug-in category and the string resources, so that results can be
// compared with what the system itself sees.
const wchar_t kCategory[] = L"CATEGORY_MetaDataAcquirer_Unicode";
const wchar_t kClsidKey[] = L"CLSID\\{8BA27C29-4DDC-4DFB-A686-26CE857CD41A}";

std::wstring DistFile(const wchar_t* name)
{
    // The empty wide literal joins the macro's literal, so the whole path is wide even when the
    // macro expands to a narrow string.
    std::wstring path = L"" ORLO_DIST_DIR_WIN;
    path += L"\\";
    path += name;
    return path;
}

class Module : public ComTest {
protected:
    void SetUp() override
    {
        ComTest::SetUp();
        m_path = DistFile(L"MetaOrlo.ax");
        // As COM loads an in-process server: its own folder first for what it imports.
        m_hModule = LoadLibraryExW(m_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        // A fatal failure here skips the test body, but TearDown still runs; that is why it checks
        // the handle and the pointer for null.
        ASSERT_NE(nullptr, m_hModule) << "cannot load MetaOrlo.ax, error " << GetLastError();
        m_pfnGetClassObject = reinterpret_cast<decltype(m_pfnGetClassObject)>(
            reinterpret_cast<void*>(GetProcAddress(m_hModule, "DllGetClassObject")));
        m_pfnCanUnloadNow = reinterpret_cast<decltype(m_pfnCanUnloadNow)>(
            reinterpret_cast<void*>(GetProcAddress(m_hModule, "DllCanUnloadNow")));
        ASSERT_NE(nullptr, m_pfnGetClassObject);
        ASSERT_NE(nullptr, m_pfnCanUnloadNow);
    }

    void TearDown() override
    {
        // Asked before FreeLibrary, while the code is still mapped. S_OK means no object or lock
        // is left, so a reference leaked by a test shows up here.
        if (m_pfnCanUnloadNow) {
            EXPECT_EQ(S_OK, m_pfnCanUnloadNow());
        }
        if (m_hModule)
            FreeLibrary(m_hModule);
        ComTest::TearDown();
    }

    // Calls an export that takes no arguments. A missing name gives E_NOTIMPL, so the caller's
    // S_OK check fails instead of a null pointer being called.
    HRESULT Export(const char* name)
    {
        auto pfn =
            reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(m_hModule, name)));
        return pfn ? pfn() : E_NOTIMPL;
    }

    // Failures are recorded without stopping and end in a null return, so callers assert on the
    // result. The factory is released at once; from then on the filter alone keeps the module in
    // use.
    IBaseFilter* CreateFilter()
    {
        IClassFactory* pFactory = nullptr;
        EXPECT_EQ(S_OK,
                  m_pfnGetClassObject(CLSID_OrloMetadata, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
        if (!pFactory)
            return nullptr;
        IBaseFilter* pFilter = nullptr;
        EXPECT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)));
        pFactory->Release();
        return pFilter;
    }

    std::wstring m_path;
    HMODULE m_hModule = nullptr;
    HRESULT(STDAPICALLTYPE* m_pfnGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* m_pfnCanUnloadNow)() = nullptr;
};

// Maps the library as data, so none of its code runs. A missing file or string id gives an empty
// string, and text beyond 1023 characters is cut.
std::wstring ResourceString(UINT id)
{
    HMODULE hRsb = LoadLibraryExW(DistFile(L"MetaOrlou.RSB").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!hRsb)
        return std::wstring();
    WCHAR text[1024] = {};
    LoadStringW(hRsb, id, text, 1024);
    FreeLibrary(hRsb);
    return text;
}

TEST_F(Module, ClassObjectServesOnlyTheFilter)
{
    // Starts as a non-null value, so the null check below proves that the failing call cleared the
    // pointer.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, m_pfnGetClassObject(CLSID_NullRendererFilter, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);

    IBaseFilter* pFilter = CreateFilter();
    ASSERT_NE(nullptr, pFilter);
    // While the filter lives the module must refuse to unload; the release at the end of the test
    // turns this into the S_OK that TearDown expects.
    EXPECT_EQ(S_FALSE, m_pfnCanUnloadNow());
    CLSID clsid = {};
    EXPECT_EQ(S_OK, pFilter->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_OrloMetadata, clsid));
    IPin* pIn = nullptr;
    IPin* pOut = nullptr;
    EXPECT_EQ(S_OK, pFilter->FindPin(L"In", &pIn));
    EXPECT_EQ(S_OK, pFilter->FindPin(L"Out", &pOut));
    if (pIn)
        pIn->Release();
    if (pOut)
        pOut->Release();
    pFilter->Release();
}

TEST_F(Module, InformationStringsComeFromTheResourceLibrary)
{
    const std::wstring name = ResourceString(10001);
    const std::wstring description = ResourceString(10002);
    ASSERT_FALSE(name.empty());
    ASSERT_FALSE(description.empty());

    IBaseFilter* pFilter = CreateFilter();
    ASSERT_NE(nullptr, pFilter);
    IMetaDataAcquirerInfo* pInfo = nullptr;
    ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IMetaDataAcquirerInfo, reinterpret_cast<void**>(&pInfo)));
    for (const auto& [kind, text] : {std::make_pair(1L, name), std::make_pair(2L, description)}) {
        SCOPED_TRACE(kind);
        WCHAR buffer[1024];
        // One less than the text needs, without its terminator: for 10 characters, 9 goes in, the
        // call returns 0 and length comes back as 10. The text must not be empty, or the
        // subtraction would wrap; the assertions above see to that.
        ULONG length = static_cast<ULONG>(text.size() - 1);
        EXPECT_EQ(0, pInfo->GetInfoString(kind, buffer, &length));
        EXPECT_EQ(text.size(), length);
        // The refused call has overwritten length with the needed size, so the buffer's capacity
        // is set again.
        length = 1024;
        EXPECT_EQ(1, pInfo->GetInfoString(kind, buffer, &length));
        EXPECT_EQ(text, std::wstring(buffer));
    }
    IMetaDataAcquirer* pAcquirer = nullptr;
    ASSERT_EQ(S_OK, pInfo->QueryInterface(IID_IMetaDataAcquirer, reinterpret_cast<void**>(&pAcquirer)));
    LONG type = 0;
    // Success is 1 here, not S_OK, so the exact value is compared; SUCCEEDED would accept 0 as
    // well.
    EXPECT_EQ(1, pAcquirer->GetType(&type));
    EXPECT_EQ(3, type);
    pAcquirer->Release();
    pInfo->Release();
    pFilter->Release();
}

TEST_F(Module, FilterFromTheModulePassesAudioThroughAGraph)
{
    const PcmSpec pcm = {WAVE_FORMAT_PCM, 2, 44100, 16, 44100 * 2};
    const std::vector<uint8_t> data = MakePcm(pcm, Signal::Varied);
    const std::wstring wav = WriteWav(L"module.wav", pcm, data);
    ASSERT_FALSE(wav.empty());
    IBaseFilter* pFilter = CreateFilter();
    ASSERT_NE(nullptr, pFilter);
    IMetaDataAcquirer* pAcquirer = nullptr;
    ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IMetaDataAcquirer, reinterpret_cast<void**>(&pAcquirer)));
    LONG duration = 2;
    EXPECT_EQ(1, pAcquirer->SetProperty(MDA_PROPERTY_DURATION, &duration));
    {
        // The inner scope destroys the graph first and then the recorder it was given, both before
        // the filter's references are released below.
        SampleRecorder recorder;
        TestGraph g;
        ASSERT_HRESULT_SUCCEEDED(g.Build(wav, pFilter, &recorder)) << g.lastFailure;
        ASSERT_HRESULT_SUCCEEDED(g.Play());
        g.Teardown();
        // Compares every byte: the filter may measure the audio but must hand it on unchanged and
        // complete.
        EXPECT_EQ(data, recorder.Concatenated());
    }
    pAcquirer->Release();
    pFilter->Release();
    DeleteFileW(wav.c_str());
}

// A null value name reads the key's default value. A missing key, a type other than REG_SZ or text
// too long for the buffer all give the marker, which matches none of the expected strings.
std::wstring RegString(HKEY root, const std::wstring& key, const wchar_t* value)
{
    WCHAR data[1024] = {};
    DWORD cb = sizeof(data) - sizeof(WCHAR);
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, data, &cb) != ERROR_SUCCESS)
        return L"<missing>";
    return data;
}

// Walks the category by index until the call returns anything but MVI_OK, so an error and the end
// of the list both read as absent. The name is written only when the class is found.
bool InCategory(const wchar_t* category, std::wstring* pFriendlyName)
{
    CLSID clsid;
    WCHAR name[260];
    for (DWORD i = 0; MVEnumCategory(category, i, &clsid, name, 260) == MVI_OK; i++) {
        if (IsEqualCLSID(clsid, CLSID_OrloMetadata)) {
            *pFriendlyName = name;
            return true;
        }
    }
    return false;
}

TEST_F(Module, RegistersAsFilterAndAsPlugin)
{
    // The DirectShow filters category, where a null mapper category registers.
    const std::wstring instanceKey =
        L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{8BA27C29-4DDC-4DFB-A686-26CE857CD41A}";

    // Changes the real registry, so the process needs the right to write there. The test ends with
    // the class unregistered, even if it was registered before.
    ASSERT_EQ(S_OK, Export("DllRegisterServer"));
    EXPECT_EQ(L"Orlo Metadata", RegString(HKEY_CLASSES_ROOT, kClsidKey, nullptr));
    const std::wstring server = std::wstring(kClsidKey) + L"\\InprocServer32";
    // Compared without case, as Windows paths are.
    EXPECT_EQ(0, lstrcmpiW(m_path.c_str(), RegString(HKEY_CLASSES_ROOT, server, nullptr).c_str()))
        << RegString(HKEY_CLASSES_ROOT, server, nullptr).c_str();
    EXPECT_EQ(L"Both", RegString(HKEY_CLASSES_ROOT, server, L"ThreadingModel"));
    EXPECT_EQ(L"Orlo Metadata", RegString(HKEY_CLASSES_ROOT, instanceKey, L"FriendlyName"));
    std::wstring friendly;
    EXPECT_TRUE(InCategory(kCategory, &friendly));
    EXPECT_EQ(L"Morvanta Orlo Metadata Filter", friendly);

    ASSERT_EQ(S_OK, Export("DllUnregisterServer"));
    HKEY hKey = nullptr;
    // The key is expected not to open, so no handle has to be closed.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CLASSES_ROOT, kClsidKey, 0, KEY_READ, &hKey));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CLASSES_ROOT, instanceKey.c_str(), 0, KEY_READ, &hKey));
    EXPECT_FALSE(InCategory(kCategory, &friendly));
}

TEST_F(Module, VersionResource)
{
    DWORD handle = 0;
    const DWORD cb = GetFileVersionInfoSizeW(m_path.c_str(), &handle);
    ASSERT_GT(cb, 0u);
    std::vector<BYTE> info(cb);
    ASSERT_TRUE(GetFileVersionInfoW(m_path.c_str(), 0, cb, info.data()));
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cbFixed = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed));
    EXPECT_EQ(0x00020000u, pFixed->dwFileVersionMS);
    EXPECT_EQ(0x00020000u, pFixed->dwFileVersionLS);
    EXPECT_EQ(0x00010000u, pFixed->dwProductVersionMS);
    EXPECT_EQ(0x00000000u, pFixed->dwProductVersionLS);
    for (const wchar_t* field : {L"FileDescription", L"ProductName"}) {
        // The block name is language 0409, US English, followed by code page 04B0, which is 1200,
        // Unicode. The query finds nothing if the resource is built under another pair.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + field;
        wchar_t* pText = nullptr;
        UINT cch = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&pText), &cch));
        EXPECT_EQ(std::wstring(L"Morvanta Orlo Metadata Filter"), pText);
    }
}

}  // namespace
