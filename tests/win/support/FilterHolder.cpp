/*
 * Makes a filter for a test, keeps it alive by its non-delegating reference, and reads out what
 * its engine measured. ReferenceProfile runs given bytes through a separate engine, so that a test
 * can set its result against that of FinishedProfile.
 */
#include "FilterHolder.h"

#include <gtest/gtest.h>

#include <cstring>

FilterHolder::FilterHolder(LPUNKNOWN pOuter)
{
    m_hrCreate = S_OK;
    m_pInner = MetaOrloFilter::CreateInstance(pOuter, &m_hrCreate);
    if (m_pInner) {
        // Counted on the inner object, since under aggregation an ordinary AddRef would go to
        // pOuter.
        m_pInner->NonDelegatingAddRef();
        m_pFilter = static_cast<MetaOrloFilter*>(static_cast<CTransInPlaceFilter*>(m_pInner));
    }
}

FilterHolder::~FilterHolder()
{
    if (m_pInner)
        m_pInner->NonDelegatingRelease();
}

IBaseFilter* FilterHolder::Base() const { return static_cast<IBaseFilter*>(m_pFilter); }

void FilterHolder::GiveEngine(PreAnalyser* pEngine) { MetaOrloFilterProbe::GiveEngine(m_pFilter, pEngine); }

void FilterHolder::SetKey(const wchar_t* key)
{
    Acquirer()->SetProperty(MDA_PROPERTY_TRACKKEY, const_cast<wchar_t*>(key));
}

ComPtr<IMetaDataAcquirer> FilterHolder::AcquirerForTrack(const wchar_t* key, LONG seconds) const
{
    ComPtr<IMetaDataAcquirer> acquirer;
    EXPECT_HRESULT_SUCCEEDED(Base()->QueryInterface(IID_IMetaDataAcquirer, acquirer.ReleaseAndGetVoidAddressOf()));
    if (!acquirer)
        return acquirer;
    // Exactly 1 is wanted; a plain success check would let 0 pass too.
    EXPECT_EQ(1, acquirer->SetProperty(MDA_PROPERTY_DURATION, &seconds));
    EXPECT_EQ(1, acquirer->SetProperty(MDA_PROPERTY_TRACKKEY, const_cast<wchar_t*>(key)));
    return acquirer;
}

LevelProfile ReferenceProfile(const std::vector<std::vector<uint8_t>>& buffers, LONG rate, LONG channels, LONG bits,
                              LONG duration)
{
    PreAnalyser engine;
    EXPECT_EQ(PA_OK, engine.Configure(rate, channels, bits, duration));
    for (const auto& b : buffers)
        engine.Feed(b.data(), static_cast<int32_t>(b.size()));
    EXPECT_EQ(PA_OK, engine.Finish());
    LevelProfile profile;
    // Bytes that CopyProfile leaves unwritten stay 0xEE here but 0 in FinishedProfile, so a
    // comparison of whole structures shows them.
    std::memset(&profile, 0xEE, sizeof profile);
    engine.CopyProfile(&profile, sizeof profile);
    return profile;
}

LevelProfile FinishedProfile(MetaOrloFilter* pFilter, int32_t* pFinishResult)
{
    LevelProfile profile;
    std::memset(&profile, 0, sizeof profile);
    PreAnalyser* pEngine = MetaOrloFilterProbe::Engine(pFilter);
    EXPECT_NE(nullptr, pEngine);
    // EXPECT_NE only records the failure, so the zeroed profile is returned before the null engine
    // is used.
    if (!pEngine)
        return profile;
    const int32_t result = pEngine->Finish();
    if (pFinishResult)
        *pFinishResult = result;
    pEngine->CopyProfile(&profile, sizeof profile);
    return profile;
}
