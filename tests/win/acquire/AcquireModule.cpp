// The test program stands in for MetaOrlo.ax: the base layer's module part wants its template table.
#include "MetaOrloFilter.h"
#include "module.h"

CFactoryTemplate g_Templates[] = {
    {L"Orlo Metadata", &CLSID_OrloMetadata, MetaOrloFilter::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = 1;
