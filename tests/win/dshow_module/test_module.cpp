// A module built on the base layer's module part alone, with two templates: the test program
// drives its class objects and its self-registration through the real exports.
#include "module.h"

#include <uuids.h>

#include <initguid.h>

#include "setup.h"
#include "test_module.h"

#include <new>

namespace {

// TestSetCreateMode sets this and CreateTestObject reads it on each call for either template, so a
// mode stays in force until the next set; a failing mode left behind affects later creations too.
volatile LONG g_nCreateMode = CREATE_OK;

class CTestObject : public CUnknown, public IPersist {
public:
    explicit CTestObject(LPUNKNOWN pUnk) : CUnknown(L"Test object", pUnk) {}

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        CHECK_POINTER(ppv);
        if (riid == IID_IPersist)
            return GetInterface(static_cast<IPersist*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // Both templates create this class, so an object made for CLSID_OrloTestPlain reports the
    // filter's class id as well.
    STDMETHODIMP GetClassID(CLSID* pClsid) override
    {
        CHECK_POINTER(pClsid);
        *pClsid = CLSID_OrloTestFilter;
        return S_OK;
    }
};

CUnknown* CALLBACK CreateTestObject(LPUNKNOWN pUnk, HRESULT* phr)
{
    // Only the two failure modes write *phr. In the others it keeps the caller's value, so the
    // null object of CREATE_NULL_WITH_SUCCESS counts as a success only if the caller passed in
    // S_OK.
    switch (g_nCreateMode) {
    case CREATE_OBJECT_WITH_FAILURE:
        *phr = E_ACCESSDENIED;
        return new CTestObject(pUnk);
    case CREATE_NULL_WITH_FAILURE:
        *phr = E_INVALIDARG;
        return nullptr;
    case CREATE_NULL_WITH_SUCCESS:
        return nullptr;
    case CREATE_THROWS_BAD_ALLOC:
        throw std::bad_alloc();
    case CREATE_THROWS_OTHER:
        // An int is not a std::exception, so only a handler for int or a catch-all stops it.
        throw 42;
    default:
        return new CTestObject(pUnk);
    }
}

void CALLBACK InitTestFilter(BOOL bLoading, const CLSID* rclsid)
{
    // The process environment outlives the module, so the test can see the unload call too.
    if (rclsid && IsEqualCLSID(*rclsid, CLSID_OrloTestFilter))
        SetEnvironmentVariableW(ORLO_TEST_INIT_ENV, bLoading ? L"load" : L"unload");
}

const AMOVIESETUP_MEDIATYPE sudPinTypes = {&MEDIATYPE_Audio, &GUID_NULL};

AMOVIESETUP_PIN sudPins[] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, L"Output", 1, &sudPinTypes},
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, L"Input", 1, &sudPinTypes},
};

// The 2 is the length of sudPins and must change with that array, since the record carries no
// other count.
const AMOVIESETUP_FILTER sudTestFilter = {&CLSID_OrloTestFilter, ORLO_TEST_FILTER_NAME, ORLO_TEST_FILTER_MERIT, 2,
                                          sudPins};

}  // namespace

// The base layer finds this table and g_cTemplates by name at link time, so both stay outside the
// unnamed namespace.
CFactoryTemplate g_Templates[] = {
    {ORLO_TEST_FILTER_NAME, &CLSID_OrloTestFilter, CreateTestObject, InitTestFilter, &sudTestFilter},
    {ORLO_TEST_PLAIN_NAME, &CLSID_OrloTestPlain, CreateTestObject, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }

extern "C" void WINAPI TestSetCreateMode(int mode) { InterlockedExchange(&g_nCreateMode, mode); }
extern "C" LONG WINAPI TestObjectsActive() { return CBaseObject::ObjectsActive(); }
extern "C" HINSTANCE WINAPI TestModuleInstance() { return g_hInst; }
