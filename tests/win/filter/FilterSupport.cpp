/*
 * Holds a filter under test, checks each test for leaked base-layer objects and yields level
 * profiles to compare. ReferenceProfile feeds buffers to a fresh engine, while FinishedProfile
 * ends the run of the filter's own engine, so the two results can be matched. A FilterRef has to
 * be gone before ComTest::TearDown counts the objects.
 */
#include "FilterSupport.h"

#include <cstring>

#include "combase.h"

FilterRef::FilterRef(LPUNKNOWN pOuter)
{
    m_hrCreate = S_OK;
    m_pInner = MetaOrloFilter::CreateInstance(pOuter, &m_hrCreate);
    if (m_pInner) {
        // With an outer object a plain AddRef would go to that outer, so the reference taken here,
        // and dropped in the destructor, is the inner one.
        m_pInner->NonDelegatingAddRef();
        m_pFilter = static_cast<MetaOrloFilter*>(m_pInner);
    }
}

FilterRef::~FilterRef()
{
    if (m_pInner)
        m_pInner->NonDelegatingRelease();
}

IBaseFilter* FilterRef::Base() const { return static_cast<IBaseFilter*>(m_pFilter); }

void ComTest::SetUp()
{
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    m_cObjectsAtStart = CBaseObject::ObjectsActive();
}

void ComTest::TearDown()
{
    EXPECT_EQ(m_cObjectsAtStart, CBaseObject::ObjectsActive()) << "base-layer objects left alive";
    CoUninitialize();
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
    // Bytes that CopyProfile leaves unwritten stay 0xEE and show up in a comparison.
    memset(&profile, 0xEE, sizeof profile);
    engine.CopyProfile(&profile, sizeof profile);
    return profile;
}

LevelProfile FinishedProfile(MetaOrloFilter* pFilter, int32_t* pFinishResult)
{
    LevelProfile profile;
    memset(&profile, 0, sizeof profile);
    PreAnalyser* pEngine = MetaOrloFilterProbe::Engine(pFilter);
    EXPECT_NE(nullptr, pEngine);
    if (!pEngine)
        return profile;
    const int32_t result = pEngine->Finish();
    if (pFinishResult)
        *pFinishResult = result;
    pEngine->CopyProfile(&profile, sizeof profile);
    return profile;
}
