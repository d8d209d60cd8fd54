/*
 * Implements an in-place filter that lets 8- and 16-bit PCM audio through and keeps a tally of
 * what reaches it, with helpers that build a PCM media type and read a reference count. Create
 * hands the filter out with one reference held. Type checks then gate the connection, and the
 * public counters and buffer list fill up as streaming starts, samples pass and streaming stops.
 */
#include "support.h"

#include <new>

const CLSID CLSID_NullInPlace = {0x5c1e0e0b, 0x6a55, 0x4f0b, {0x9e, 0x7c, 0x3a, 0x4f, 0x2d, 0x1b, 0x8c, 0x01}};

CNullInPlace::CNullInPlace(LPUNKNOWN pOuter, HRESULT* phr, bool bModifiesData)
    : CTransInPlaceFilter(L"Null in-place", pOuter, CLSID_NullInPlace, phr, bModifiesData)
{
}

CNullInPlace* CNullInPlace::Create(LPUNKNOWN pOuter, bool bModifiesData)
{
    HRESULT hr = S_OK;
    CNullInPlace* p = new (std::nothrow) CNullInPlace(pOuter, &hr, bModifiesData);
    if (!p)
        return nullptr;
    // No reference has been taken yet, so a failed construction is undone with delete and not
    // Release.
    if (FAILED(hr)) {
        delete p;
        return nullptr;
    }
    p->NonDelegatingAddRef();
    return p;
}

HRESULT CNullInPlace::CheckInputType(const CMediaType* pmt)
{
    // The length test must come before the cast below, or a short format block would be read past
    // its end.
    if (*pmt->Type() != MEDIATYPE_Audio || *pmt->FormatType() != FORMAT_WaveFormatEx ||
        pmt->FormatLength() < sizeof(WAVEFORMATEX))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const auto* pwfx = reinterpret_cast<const WAVEFORMATEX*>(pmt->Format());
    if (pwfx->wFormatTag != WAVE_FORMAT_PCM || (pwfx->wBitsPerSample != 8 && pwfx->wBitsPerSample != 16))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CNullInPlace::StartStreaming()
{
    m_cStart++;
    return S_OK;
}

HRESULT CNullInPlace::StopStreaming()
{
    m_cStop++;
    return S_OK;
}

HRESULT CNullInPlace::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    if (!m_bReconnectInput || direction != PINDIR_OUTPUT || !m_pInput->IsConnected() ||
        *pmt == m_pInput->CurrentMediaType())
        return S_OK;
    ReconnectPin(m_pInput.get(), nullptr);
    return S_OK;
}

HRESULT CNullInPlace::Record(IMediaSample* pSample)
{
    m_cTransform++;
    BYTE* pb = nullptr;
    pSample->GetPointer(&pb);
    // Keeps the bare address without a reference on the sample: good for comparing buffers, not
    // for reading them later.
    m_Buffers.push_back(pb);
    return S_OK;
}

CMediaType PcmType(WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample)
{
    CMediaType mt(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    auto* pwfx = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
    pwfx->wFormatTag = WAVE_FORMAT_PCM;
    pwfx->nChannels = nChannels;
    pwfx->nSamplesPerSec = nSamplesPerSec;
    pwfx->wBitsPerSample = wBitsPerSample;
    // Stereo at 16 bits gives 2 * 16 / 8 = 4 bytes a frame, and at 16000 Hz 64000 bytes a second.
    pwfx->nBlockAlign = static_cast<WORD>(nChannels * wBitsPerSample / 8);
    pwfx->nAvgBytesPerSec = nSamplesPerSec * pwfx->nBlockAlign;
    mt.SetSampleSize(pwfx->nBlockAlign);
    return mt;
}

LONG RefCount(IUnknown* p)
{
    p->AddRef();
    return static_cast<LONG>(p->Release());
}
