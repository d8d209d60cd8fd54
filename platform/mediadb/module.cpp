// The component's COM surface: one creatable class, registered as a plain in-process server.
#include "component.h"
#include "module.h"

CFactoryTemplate g_Templates[] = {
    {MEDIADB_FRIENDLY_NAME, &CLSID_MediaDatabase, CMediaDatabase::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return ComDllRegisterServer(TRUE); }

STDAPI DllUnregisterServer() { return ComDllRegisterServer(FALSE); }
