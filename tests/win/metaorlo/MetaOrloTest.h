// The delivered MetaOrlo.ax as a host meets it: loaded from dist/win32 beside MVIntrfu.dll and
// MetaOrlou.RSB, reached through its exports only.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "DllTest.h"
#include "MetaDataAcquirer.h"
#include "Registry.h"

class MetaOrloTest : public DllTest {
protected:
    MetaOrloTest() : DllTest(DistFile(L"MetaOrlo.ax"), COINIT_APARTMENTTHREADED) {}

    // A filter made by the module's class object, with one reference; null (and a failure) when not.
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
};
