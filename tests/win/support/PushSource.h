// A source filter the test drives by hand: it offers exactly one media type and delivers the
// buffers the test pushes, on the test's own thread. Stands in for upstream filters that
// present types Wine's own parsers never do (6-channel PCM with format tag 1).
#pragma once

#include <cstdint>
#include <vector>

#include "amfilter.h"

class CPushSourcePin;

// The PCM type such a source offers: a whole WAVEFORMATEX with cbSize 0.
CMediaType PcmMediaType(WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample);

class CPushSource : public CBaseFilter {
public:
    CPushSource(const CMediaType& mt, long cbBuffer, HRESULT* phr);
    ~CPushSource() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // One sample of cb bytes; the graph must be running or paused.
    HRESULT Push(const BYTE* pb, long cb);
    // The same with the sample's stream times, which a renderer with a clock waits for.
    HRESULT Push(const BYTE* pb, long cb, REFERENCE_TIME tStart, REFERENCE_TIME tStop);
    HRESULT EndOfStream();
    // A flush (begin and end), and a new segment, as a source passes them on at a seek.
    HRESULT Flush();
    HRESULT NewSegment();
    // All of data in samples of cbBuffer bytes (the last one shorter), then the end of stream.
    HRESULT PushAll(const std::vector<uint8_t>& data, long cbBuffer);
    // The allocator this source makes refuses its next n commits (a neighbour whose activation
    // fails); set before the source is connected.
    void FailCommits(LONG n);
    // From now on the source also takes mt, and offers it before its first type.
    void OfferFirst(const CMediaType& mt);
    // How often its pin has completed a connection.
    int Connections() const;

private:
    HRESULT Deliver(const BYTE* pb, long cb, REFERENCE_TIME* ptStart, REFERENCE_TIME* ptStop);

    CCritSec m_csFilter;
    CPushSourcePin* m_pPin;
};

// A push source held for one test: made with one reference, which the holder drops when it goes,
// also when an assertion ends the test early.
class PushSourceHolder {
public:
    PushSourceHolder(const CMediaType& mt, long cbBuffer) : m_pSource(new CPushSource(mt, cbBuffer, &m_hrCreate))
    {
        m_pSource->NonDelegatingAddRef();
    }
    ~PushSourceHolder() { m_pSource->NonDelegatingRelease(); }
    PushSourceHolder(const PushSourceHolder&) = delete;
    PushSourceHolder& operator=(const PushSourceHolder&) = delete;

    HRESULT CreateResult() const { return m_hrCreate; }
    CPushSource* operator->() const { return m_pSource; }
    operator CPushSource*() const { return m_pSource; }

private:
    HRESULT m_hrCreate = S_OK;  // before m_pSource: the constructor writes it
    CPushSource* m_pSource;
};
