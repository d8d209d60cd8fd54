// The fixture of the commit tests: COM on this thread, the scripted database registered, a
// known "Location", one filter, and the base layer's object counts back at their start value after.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AcquireSupport.h"
#include "ComTest.h"
#include "ScriptedDatabase.h"

// These are macros because the call strings below are built by joining adjacent string literals,
// which a constant would not allow.
#define P_ID MDA_LEVELGRAM_ATTRIBUTE_ID
#define D_ID MEDIADB_ACQUIRE_DATE_ID

class AcquireTest : public ComTest {
protected:
    static constexpr uint32_t kSeed = 4711;
    static constexpr int kSeconds = 3;
    static constexpr double kLoudest = 0.8;

    AcquireTest() : ComTest(COINIT_APARTMENTTHREADED) {}

    void SetUp() override
    {
        ComTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so its failure has
        // to be checked here before going on.
        if (HasFatalFailure())
            return;
        // The script is a global, so a fresh one drops the calls, writes and attributes left by
        // the preceding test.
        g_script = DatabaseScript();
        m_pRegistration.reset(new ScriptedDatabaseRegistration());
        ASSERT_HRESULT_SUCCEEDED(m_pRegistration->Result());
        m_pLocation.reset(new LocationGuard());
        // The folder need not exist on disk: the scripted database just logs the path it is asked
        // to open.
        WriteLocation(kFolder);
        m_pFilter.reset(new FilterHolder());
        ASSERT_NE(nullptr, m_pFilter->Get());
        m_pFilter->SetKey(L"track:one");
    }

    // The order matters. The filter goes first so that database objects it still holds are
    // released before the count is checked, and the class registration stays until the end.
    void ReleaseAll() override
    {
        m_pFilter.reset();
        g_script.FreeLockedArrays();
        EXPECT_EQ(0, g_script.liveObjects) << "database objects left alive";
        m_pLocation.reset();
        m_pRegistration.reset();
    }

    // Gives the filter a freshly measured engine of the fixture's run.
    void Measure()
    {
        // Reseeding on each call makes the engine draw the same random sequence as Expected(), so
        // the two profiles can be compared byte for byte. The generator is a member because the
        // engine keeps using its address.
        m_rng = SeededRandom(kSeed);
        m_pFilter->GiveEngine(MeasuredEngine(&m_rng, kSeconds, kLoudest));
    }
    LONG Acquire() { return m_pFilter->Acquirer()->Acquire(); }
    void ForgetCalls()
    {
        g_script.calls.clear();
        g_script.writes.clear();
    }
    std::vector<BYTE> Expected() const { return ExpectedProfile(kSeed, kSeconds, kLoudest); }

    // The trailing 1 is the open mode, in the form in which the scripted Open logs it.
    static std::wstring OpenCall(const std::wstring& folder = kFolder)
    {
        return L"Open " + folder + L"\\" MEDIADB_FILE_NAME L" 1";
    }
    // The first 1 is the number of values in the call and the last one is the flags argument.
    static std::wstring SetCall(const wchar_t* id, const wchar_t* key = L"track:one")
    {
        return std::wstring(L"Set ") + key + L" 1 " + id + L" 1";
    }
    // The whole first commit against a database that holds neither attribute.
    static std::vector<std::wstring> FirstCommitCalls()
    {
        // The order is part of the expectation: the P_ID attribute is found, created and written
        // before the D_ID one, and Close comes before the last Release.
        return {L"New", OpenCall(), kFindP,        kCreateP, SetCall(P_ID),
                kFindD, kCreateD,   SetCall(D_ID), L"Close", L"Release"};
    }

    static inline const std::wstring kFolder = L"C:\\orlo-acquire\\db";
    static inline const std::wstring kFindP = L"Find " P_ID;
    // After the id come the attribute's name, type and flags. The D_ID attribute below uses its id
    // as its name too.
    static inline const std::wstring kCreateP = L"Create " P_ID L" Levelgram 7 0";
    static inline const std::wstring kFindD = L"Find " D_ID;
    static inline const std::wstring kCreateD = L"Create " D_ID L" " D_ID L" 4 0";

    std::unique_ptr<FilterHolder> m_pFilter;
    SeededRandom m_rng{kSeed};

private:
    std::unique_ptr<ScriptedDatabaseRegistration> m_pRegistration;
    std::unique_ptr<LocationGuard> m_pLocation;
};
