// MetaOrlo.ax: the module's COM surface. One class, the Orlo Metadata filter, registered as a
// DirectShow filter and in the media library's plug-in category.
#include "MVIntrfu.h"
#include "MetaOrloFilter.h"
#include "module.h"
#include "setup.h"

static const WCHAR kFilterName[] = L"Orlo Metadata";
static const WCHAR kFriendlyName[] = L"Morvanta Orlo Metadata Filter";
static const WCHAR kPluginCategory[] = MEDIALIB_ACQUIRER_CATEGORY;

static const AMOVIESETUP_MEDIATYPE sudPinTypes = {&MEDIATYPE_Audio, &GUID_NULL};

static const AMOVIESETUP_PIN sudPins[] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, L"Output", 1, &sudPinTypes},
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, L"Input", 1, &sudPinTypes},
};

// Merit one below MERIT_DO_NOT_USE: automatic graph building never picks the filter.
static const AMOVIESETUP_FILTER sudOrloMetadata = {&CLSID_OrloMetadata, kFilterName, 0x1FFFFF,
                                                   sizeof(sudPins) / sizeof(sudPins[0]), sudPins};

CFactoryTemplate g_Templates[] = {
    {kFilterName, &CLSID_OrloMetadata, MetaOrloFilter::CreateInstance, nullptr, &sudOrloMetadata},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The plug-in list is the host's business: its result does not decide ours.
STDAPI DllRegisterServer()
{
    (void)MVRegisterServer(g_hInst, CLSID_OrloMetadata, kFriendlyName, kPluginCategory, nullptr, nullptr);
    return AMovieDllRegisterServer2(TRUE);
}

STDAPI DllUnregisterServer()
{
    (void)MVUnregisterServer(CLSID_OrloMetadata, kPluginCategory, nullptr, nullptr);
    return AMovieDllRegisterServer2(FALSE);
}
