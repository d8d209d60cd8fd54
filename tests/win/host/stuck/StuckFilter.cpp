// A test-only pass-through filter whose Stop never returns for an 11025 Hz stream: the hang of a
// platform filter that waits for ever on its own stream thread, on demand. Streams at any other
// rate pass and stop as usual, so a batch can put a stuck track among good ones.
#include <windows.h>

#include <new>

#include "module.h"
#include "setup.h"
#include "transip.h"

// {6E1C8A52-3B0D-4F6B-9E51-0B7A4C2D9F11}
static const CLSID CLSID_StuckStopFilter = {
    0x6e1c8a52, 0x3b0d, 0x4f6b, {0x9e, 0x51, 0x0b, 0x7a, 0x4c, 0x2d, 0x9f, 0x11}};

namespace {

constexpr DWORD STUCK_RATE = 11025;

class CStuckStopFilter : public CTransInPlaceFilter {
public:
    CStuckStopFilter(LPUNKNOWN pUnk, HRESULT* phr)
        : CTransInPlaceFilter(L"Stuck Stop", pUnk, CLSID_StuckStopFilter, phr, false)
    {
    }

    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
    {
        CUnknown* p = new (std::nothrow) CStuckStopFilter(pUnk, phr);
        if (!p)
            *phr = E_OUTOFMEMORY;
        return p;
    }

    HRESULT CheckInputType(const CMediaType* pmt) override
    {
        return pmt->majortype == MEDIATYPE_Audio && pmt->formattype == FORMAT_WaveFormatEx &&
                       pmt->cbFormat >= sizeof(WAVEFORMATEX)
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT SetMediaType(PIN_DIRECTION, const CMediaType* pmt) override
    {
        m_rate = reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat)->nSamplesPerSec;
        return S_OK;
    }
    HRESULT Transform(IMediaSample*) override { return S_OK; }

    STDMETHODIMP Stop() override
    {
        if (m_rate == STUCK_RATE)
            Sleep(INFINITE);
        return CTransInPlaceFilter::Stop();
    }

private:
    DWORD m_rate = 0;
};

const AMOVIESETUP_MEDIATYPE sudTypes = {&MEDIATYPE_Audio, &GUID_NULL};
const AMOVIESETUP_PIN sudPins[] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, L"Output", 1, &sudTypes},
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, L"Input", 1, &sudTypes},
};
// Never picked by automatic graph building: only the test asks for it by class id.
const AMOVIESETUP_FILTER sudFilter = {&CLSID_StuckStopFilter, L"Stuck Stop", MERIT_DO_NOT_USE, 2, sudPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"Stuck Stop", &CLSID_StuckStopFilter, CStuckStopFilter::CreateInstance, nullptr, &sudFilter},
};
int g_cTemplates = 1;

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
