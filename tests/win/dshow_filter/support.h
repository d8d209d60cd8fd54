// The no-op in-place filter that proves the base layer, and PCM media types.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <mmreg.h>

#include <gtest/gtest.h>

#include <vector>

#include "ComTest.h"
#include "combase.h"
#include "transip.h"

// {5C1E0E0B-6A55-4F0B-9E7C-3A4F2D1B8C01}, the test filter's class id.
extern const CLSID CLSID_NullInPlace;

// Passes PCM audio through untouched, counting what the base layer makes of it.
class CNullInPlace : public CTransInPlaceFilter {
public:
    // A new filter holding one reference on its non-delegating IUnknown (which, not
    // aggregated, is also what Base()->Release() drops).
    static CNullInPlace* Create(LPUNKNOWN pOuter = nullptr, bool bModifiesData = true);

    HRESULT CheckInputType(const CMediaType* pmt) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    // With m_bReconnectInput, an output type other than the input's makes the graph reconnect
    // the input, from inside the connection (as a filter that must carry one type through).
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
    using CTransInPlaceFilter::Transform;
    HRESULT Transform(IMediaSample* pSample) override { return Record(pSample); }

    IBaseFilter* Base() { return this; }
    IPin* Input() const { return m_pInput.get(); }
    IPin* Output() const { return m_pOutput.get(); }
    IMemInputPin* MemInput() const { return m_pInput.get(); }
    IMemAllocator* InputAllocator() const { return m_pInput->PeekAllocator(); }
    IMemAllocator* OutputAllocator() const { return m_pOutput->PeekAllocator(); }
    const CMediaType& InputType() const { return m_pInput->CurrentMediaType(); }
    LONG Refs() const { return m_cRef; }

    // Written on the streaming thread, read once it is quiet.
    LONG m_cTransform = 0;
    LONG m_cStart = 0;
    LONG m_cStop = 0;
    bool m_bReconnectInput = false;
    std::vector<BYTE*> m_Buffers;  // each transformed sample's buffer

private:
    CNullInPlace(LPUNKNOWN pOuter, HRESULT* phr, bool bModifiesData);
    HRESULT Record(IMediaSample* pSample);
};

// 8- or 16-bit PCM.
CMediaType PcmType(WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample);

// The reference count of any COM object: one AddRef/Release pair.
LONG RefCount(IUnknown* p);
