// A test program that links the filter stands in for MetaOrlo.ax: the module part of the base
// layer wants its template table.
#include "MetaOrloFilter.h"
#include "module.h"

CFactoryTemplate g_Templates[] = {
    {L"Orlo Metadata", &CLSID_OrloMetadata, MetaOrloFilter::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = 1;
