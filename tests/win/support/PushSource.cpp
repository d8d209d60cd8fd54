/*
 * Lets a test play the upstream end of a graph. CPushSource hands its calls to its single
 * CPushSourcePin, which negotiates the type and the buffers; a push then takes a buffer from the
 * connected allocator, fills it and sends it downstream before returning. To imitate a failing
 * neighbour, the pin can wrap its allocator in CFailingAllocator, which turns down the first
 * commits and passes the later ones on. FailCommits therefore has to come before the connection.
 */
#include "PushSource.h"

#include <algorithm>
#include <cstring>

#include <mmreg.h>

namespace {

// The platform's memory allocator, but the first commits asked of it fail.
class CFailingAllocator : public IMemAllocator {
public:
    CFailingAllocator(IMemAllocator* pInner, LONG cFailCommits) : m_pInner(pInner), m_cFailCommits(cFailCommits)
    {
        m_pInner->AddRef();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        CHECK_POINTER(ppv);
        *ppv = nullptr;
        // The inner allocator's other interfaces are not passed on, because a caller could get
        // round the wrapper through them.
        if (riid != IID_IUnknown && riid != IID_IMemAllocator)
            return E_NOINTERFACE;
        *ppv = static_cast<IMemAllocator*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG cRef = InterlockedDecrement(&m_cRef);
        if (cRef == 0) {
            m_pInner->Release();
            delete this;
        }
        return cRef;
    }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override
    {
        return m_pInner->SetProperties(pRequest, pActual);
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override { return m_pInner->GetProperties(pProps); }
    STDMETHODIMP Commit() override
    {
        // With a count of 2, the decrements give 1 and 0, which both fail, and then -1, which lets
        // the commit through.
        if (InterlockedDecrement(&m_cFailCommits) >= 0)
            return E_FAIL;
        return m_pInner->Commit();
    }
    STDMETHODIMP Decommit() override { return m_pInner->Decommit(); }
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd,
                           DWORD dwFlags) override
    {
        return m_pInner->GetBuffer(ppBuffer, pStart, pEnd, dwFlags);
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override { return m_pInner->ReleaseBuffer(pBuffer); }

private:
    ~CFailingAllocator() = default;

    // The creator's own reference, which InitAllocator passes to its caller.
    LONG m_cRef = 1;
    IMemAllocator* const m_pInner;
    LONG m_cFailCommits;
};

}  // namespace

class CPushSourcePin : public CBaseOutputPin {
public:
    CPushSourcePin(CPushSource* pFilter, CCritSec* pLock, const CMediaType& mt, long cbBuffer, HRESULT* phr)
        : CBaseOutputPin(L"Push source pin", pFilter, pLock, phr, L"Output", L"Out"), m_mtOffered(mt),
          m_cbBuffer(cbBuffer)
    {
    }

    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        return *pmt == m_mtOffered || (m_bOfferFirst && *pmt == m_mtFirst) ? S_OK : S_FALSE;
    }

    // After OfferFirst, position 0 is m_mtFirst, 1 is m_mtOffered and 2 ends the list; before it,
    // 0 is m_mtOffered and 1 ends the list.
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override
    {
        if (iPosition < 0)
            return E_INVALIDARG;
        if (m_bOfferFirst && iPosition == 0)
            return pmt->Set(m_mtFirst);
        if (iPosition > (m_bOfferFirst ? 1 : 0))
            return VFW_S_NO_MORE_ITEMS;
        return pmt->Set(m_mtOffered);
    }

    HRESULT CompleteConnect(IPin* pReceivePin) override
    {
        RETURN_IF_FAILED(CBaseOutputPin::CompleteConnect(pReceivePin));
        // Counted after the base class has agreed, so a refused connection is left out.
        ++m_cConnections;
        return S_OK;
    }

    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override
    {
        // The request is only raised, and in a copy: 1 buffer of 0 bytes, with m_cbBuffer 4096,
        // becomes 2 of 4096. What the allocator really granted is checked at the end.
        ALLOCATOR_PROPERTIES want = *pRequest;
        if (want.cBuffers < 2)
            want.cBuffers = 2;
        if (want.cbBuffer < m_cbBuffer)
            want.cbBuffer = m_cbBuffer;
        if (want.cbAlign < 1)
            want.cbAlign = 1;
        ALLOCATOR_PROPERTIES actual = {};
        RETURN_IF_FAILED(pAlloc->SetProperties(&want, &actual));
        return actual.cbBuffer >= m_cbBuffer ? S_OK : E_FAIL;
    }

    HRESULT InitAllocator(IMemAllocator** ppAlloc) override
    {
        RETURN_IF_FAILED(CBaseOutputPin::InitAllocator(ppAlloc));
        if (m_cFailCommits > 0) {
            // The wrapper holds its own reference on the real allocator, so the one from the base
            // class is dropped and the wrapper takes its place.
            IMemAllocator* pFailing = new CFailingAllocator(*ppAlloc, m_cFailCommits);
            (*ppAlloc)->Release();
            *ppAlloc = pFailing;
        }
        return S_OK;
    }

    LONG m_cFailCommits = 0;
    CMediaType m_mtFirst;
    bool m_bOfferFirst = false;
    int m_cConnections = 0;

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

HRESULT CPushSource::Push(const BYTE* pb, long cb) { return Deliver(pb, cb, nullptr, nullptr); }

HRESULT CPushSource::Push(const BYTE* pb, long cb, REFERENCE_TIME tStart, REFERENCE_TIME tStop)
{
    return Deliver(pb, cb, &tStart, &tStop);
}

HRESULT CPushSource::Deliver(const BYTE* pb, long cb, REFERENCE_TIME* ptStart, REFERENCE_TIME* ptStop)
{
    IMediaSample* pSample = nullptr;
    RETURN_IF_FAILED(m_pPin->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0));
    // Checked before the copy, since data larger than the negotiated buffer would run past its
    // end.
    HRESULT hr = cb <= pSample->GetSize() ? S_OK : E_INVALIDARG;
    BYTE* pData = nullptr;
    if (SUCCEEDED(hr))
        hr = pSample->GetPointer(&pData);
    if (SUCCEEDED(hr)) {
        memcpy(pData, pb, cb);
        hr = pSample->SetActualDataLength(cb);
    }
    // Null times leave the sample without a time stamp.
    if (SUCCEEDED(hr))
        hr = pSample->SetTime(ptStart, ptStop);
    if (SUCCEEDED(hr))
        hr = m_pPin->Deliver(pSample);
    // Reached on every path after the buffer was obtained; a sample kept back would not return to
    // the allocator's pool.
    pSample->Release();
    return hr;
}

HRESULT CPushSource::EndOfStream() { return m_pPin->DeliverEndOfStream(); }

HRESULT CPushSource::Flush()
{
    RETURN_IF_FAILED(m_pPin->DeliverBeginFlush());
    return m_pPin->DeliverEndFlush();
}

HRESULT CPushSource::NewSegment() { return m_pPin->DeliverNewSegment(0, MAXLONGLONG, 1.0); }

void CPushSource::FailCommits(LONG n) { m_pPin->m_cFailCommits = n; }

void CPushSource::OfferFirst(const CMediaType& mt)
{
    m_pPin->m_mtFirst = mt;
    m_pPin->m_bOfferFirst = true;
}

int CPushSource::Connections() const { return m_pPin->m_cConnections; }

HRESULT CPushSource::PushAll(const std::vector<uint8_t>& data, long cbBuffer)
{
    // For 10 bytes and a cbBuffer of 4 the samples are 4, 4 and 2 bytes long. Empty data sends
    // just the end of stream, and cbBuffer must be above zero for the loop to advance.
    for (size_t off = 0; off < data.size(); off += static_cast<size_t>(cbBuffer))
        RETURN_IF_FAILED(Push(data.data() + off, static_cast<long>(std::min<size_t>(cbBuffer, data.size() - off))));
    return EndOfStream();
}

CMediaType PcmMediaType(WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample)
{
    // For 6 channels of 16 bits this is 12 bytes, and at 48000 Hz 576000 bytes per second.
    const WORD nBlockAlign = static_cast<WORD>(nChannels * wBitsPerSample / 8);
    WAVEFORMATEX wfx = {WAVE_FORMAT_PCM, nChannels, nSamplesPerSec, nSamplesPerSec * nBlockAlign, nBlockAlign,
                        wBitsPerSample,  0};
    CMediaType mt(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof wfx);
    return mt;
}
