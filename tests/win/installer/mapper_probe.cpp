// Prints how many entries DirectShow's filter mapper holds for the Orlo Metadata filter (-1: no
// mapper), as a host that builds its graph through the mapper would find it.
#include <windows.h>
#include <dshow.h>

#include <cstdio>

#include "Mapper.h"
#include "MetaDataAcquirer.h"

int main()
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    const int n = MapperEntries(CLSID_OrloMetadata, 0, MEDIATYPE_Audio);
    std::printf("%d\n", n);
    CoUninitialize();
    return 0;
}
