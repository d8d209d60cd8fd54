/*
 * A one-pin source filter that lets a test push its own bytes downstream from the calling thread.
 * The pin offers a single media type and sizes the allocator during connection; after that each
 * Push fills one sample and delivers it, and EndOfStream closes the stream. The pin must be
 * connected and its allocator committed before Push, or no buffer can be had.
 */
#include "PushSource.h"

#include <cstring>

class CPushSourcePin : public CBaseOutputPin {
public:
    CPushSourcePin(CPushSource* pFilter, CCritSec* pLock, const CMediaType& mt, long cbBuffer, HRESULT* phr)
        : CBaseOutputPin(L"Push source pin", pFilter, pLock, phr, L"Output", L"Out"), m_mtOffered(mt),
          m_cbBuffer(cbBuffer)
    {
    }

    HRESULT CheckMediaType(const CMediaType* pmt) override { return *pmt == m_mtOffered ? S_OK : S_FALSE; }

    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override
    {
        if (iPosition < 0)
            return E_INVALIDARG;
        if (iPosition > 0)
            return VFW_S_NO_MORE_ITEMS;
        return pmt->Set(m_mtOffered);
    }

    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override
    {
        // The request is only raised, never lowered: 1 buffer of 1000 bytes with m_cbBuffer at
        // 4096 becomes 2 of 4096.
        ALLOCATOR_PROPERTIES want = *pRequest;
        if (want.cBuffers < 2)
            want.cBuffers = 2;
        if (want.cbBuffer < m_cbBuffer)
            want.cbBuffer = m_cbBuffer;
        if (want.cbAlign < 1)
            want.cbAlign = 1;
        ALLOCATOR_PROPERTIES actual = {};
        RETURN_IF_FAILED(pAlloc->SetProperties(&want, &actual));
        // The allocator may grant less than was asked, so the granted size decides.
        return actual.cbBuffer >= m_cbBuffer ? S_OK : E_FAIL;
    }

private:
    const CMediaType m_mtOffered;
    const long m_cbBuffer;
};

CPushSource::CPushSource(const CMediaType& mt, long cbBuffer, HRESULT* phr)
    : CBaseFilter(L"Push source", nullptr, &m_csFilter, GUID_NULL),
      m_pPin(new CPushSourcePin(this, &m_csFilter, mt, cbBuffer, phr))
{
}

CPushSource::~CPushSource() { delete m_pPin; }

CBasePin* CPushSource::GetPin(int n) { return n == 0 ? m_pPin : nullptr; }

HRESULT CPushSource::Push(const BYTE* pb, long cb)
{
    IMediaSample* pSample = nullptr;
    RETURN_IF_FAILED(m_pPin->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0));
    HRESULT hr = cb <= pSample->GetSize() ? S_OK : E_INVALIDARG;
    BYTE* pData = nullptr;
    if (SUCCEEDED(hr))
        hr = pSample->GetPointer(&pData);
    if (SUCCEEDED(hr)) {
        memcpy(pData, pb, cb);
        hr = pSample->SetActualDataLength(cb);
    }
    if (SUCCEEDED(hr))
        hr = m_pPin->Deliver(pSample);
    // Runs after a failed step too: an unreleased sample does not return to the allocator, and a
    // later GetDeliveryBuffer could then wait forever.
    pSample->Release();
    return hr;
}

HRESULT CPushSource::EndOfStream() { return m_pPin->DeliverEndOfStream(); }
