// Shared pieces of the acquire tests: white-box access to the filter, measured engines, and
// the registry values the commit reads.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Values.h"
#include "LocationSupport.h"
#include "MetaOrloFilter.h"
#include "PreAnalyser.h"

struct MetaOrloFilterProbe {
    static PreAnalyser*& Engine(MetaOrloFilter* pFilter) { return pFilter->m_pPreAnalyser; }
    static IMediaDatabase* Database(MetaOrloFilter* pFilter) { return pFilter->m_pDatabase; }
    static CCritSec& EngineLock(MetaOrloFilter* pFilter) { return pFilter->m_csEngine; }
};

// One filter object, created as the module's factory would, held through IMetaDataAcquirer.
class FilterUnderTest {
public:
    FilterUnderTest();
    ~FilterUnderTest();
    FilterUnderTest(const FilterUnderTest&) = delete;
    FilterUnderTest& operator=(const FilterUnderTest&) = delete;

    MetaOrloFilter* Filter() const { return m_pFilter; }
    IMetaDataAcquirer* Acquirer() const { return m_pAcquirer; }
    PreAnalyser*& Engine() const { return MetaOrloFilterProbe::Engine(m_pFilter); }
    IMediaDatabase* Database() const { return MetaOrloFilterProbe::Database(m_pFilter); }
    // Replaces the filter's engine (the filter owns and deletes it).
    void GiveEngine(PreAnalyser* pEngine);
    void SetKey(const wchar_t* key);

private:
    MetaOrloFilter* m_pFilter = nullptr;
    IMetaDataAcquirer* m_pAcquirer = nullptr;
};

// 16-bit stereo PCM at 44100 Hz: a tone whose amplitude steps through several levels.
std::vector<uint8_t> TonePcm(int seconds, double loudest);

// An engine configured for TonePcm and fed with it; rng must outlive it.
PreAnalyser* MeasuredEngine(SeededRandom* rng, int seconds, double loudest);
// The profile that MeasuredEngine's run builds with a fresh rng of the same seed.
std::vector<BYTE> ExpectedProfile(uint32_t seed, int seconds, double loudest);
