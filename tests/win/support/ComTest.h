// COM on the test's thread for one test, and every object and server lock of the base layer
// linked into the test program gone again at its end.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

class ComTest : public ::testing::Test {
protected:
    explicit ComTest(DWORD coinit = COINIT_MULTITHREADED) : m_coinit(coinit) {}
    void SetUp() override;
    void TearDown() override;
    // Releases what a fixture keeps in members, before the counts are compared.
    virtual void ReleaseAll() {}

private:
    const DWORD m_coinit;
    bool m_bComInitialised = false;
    LONG m_cObjectsAtStart = 0;
    LONG m_cLocksAtStart = 0;
};
