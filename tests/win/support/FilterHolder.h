// One Orlo Metadata filter made through its create function, as the class factory makes it,
// and what its engine measures.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "FilterProbe.h"
#include "combase.h"

// Owns one reference on the filter's non-delegating side.
class FilterHolder {
public:
    explicit FilterHolder(LPUNKNOWN pOuter = nullptr);
    ~FilterHolder();
    FilterHolder(const FilterHolder&) = delete;
    FilterHolder& operator=(const FilterHolder&) = delete;

    MetaOrloFilter* operator->() const { return m_pFilter; }
    MetaOrloFilter* Get() const { return m_pFilter; }
    CUnknown* Inner() const { return m_pInner; }
    HRESULT CreateResult() const { return m_hrCreate; }
    // No added reference on these.
    IBaseFilter* Base() const;
    IMetaDataAcquirer* Acquirer() const { return m_pFilter; }

    PreAnalyser* Engine() const { return MetaOrloFilterProbe::Engine(m_pFilter); }
    IMediaDatabase* Database() const { return MetaOrloFilterProbe::Database(m_pFilter); }
    // Replaces the filter's engine (the filter owns and deletes it).
    void GiveEngine(PreAnalyser* pEngine);
    void SetKey(const wchar_t* key);
    // IMetaDataAcquirer asked for as a host asks for it, with the track named and its duration
    // given as a host gives them before a run; each step is checked. Null if the lookup fails.
    ComPtr<IMetaDataAcquirer> AcquirerForTrack(const wchar_t* key, LONG seconds) const;

private:
    CUnknown* m_pInner = nullptr;
    MetaOrloFilter* m_pFilter = nullptr;
    HRESULT m_hrCreate = E_FAIL;
};

// What a fresh engine measures from the same bytes, fed in the same buffers.
LevelProfile ReferenceProfile(const std::vector<std::vector<uint8_t>>& buffers, LONG rate, LONG channels, LONG bits,
                              LONG duration);
// Finishes the filter's engine and copies out its profile; fails the test if there is no engine.
LevelProfile FinishedProfile(MetaOrloFilter* pFilter, int32_t* pFinishResult = nullptr);
