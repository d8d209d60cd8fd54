// Records the size of every media sample the WAVE parser delivers, through the platform's
// Sample Grabber placed where the filter would be. The platform's parser decides how the
// stream is cut into buffers, and the engine's results depend on that cut.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <mutex>
#include <string>
#include <vector>

#include "combase.h"

class CBufferProbe {
public:
    // Creates the grabber filter; S_OK with it in filter().
    HRESULT Create(std::string& what);
    IBaseFilter* Filter() const { return m_pFilter.Get(); }
    std::vector<long> Sizes();
    ~CBufferProbe();

private:
    class CCallback;
    ComPtr<IBaseFilter> m_pFilter;
    CCallback* m_pCallback = nullptr;
};

// "183 buffers of 7056 bytes, the last of 3528", or every size when they vary.
std::string DescribeBuffers(const std::vector<long>& sizes);
