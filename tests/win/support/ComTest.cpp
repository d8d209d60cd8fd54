/*
 * Starts COM and takes the base layer's object and lock counts as a baseline, then checks after
 * ReleaseAll that both have returned to it.
 */
#include "ComTest.h"

#include "combase.h"

void ComTest::SetUp()
{
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, m_coinit));
    m_bComInitialised = true;
    m_cObjectsAtStart = CBaseObject::ObjectsActive();
    m_cLocksAtStart = ServerLocks();
}

void ComTest::TearDown()
{
    ReleaseAll();
    EXPECT_EQ(m_cObjectsAtStart, CBaseObject::ObjectsActive()) << "base-layer objects left alive";
    EXPECT_EQ(m_cLocksAtStart, ServerLocks()) << "server locks left";
    if (m_bComInitialised)
        CoUninitialize();
}
