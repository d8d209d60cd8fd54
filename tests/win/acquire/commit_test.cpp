// Acquire against the scripted database: call sequences, failures and retries, the values
// written, and the cases in which nothing may be written.
#include <windows.h>
#include <oleauto.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "AcquireFixture.h"
#include "scoped.h"

namespace {

using Calls = std::vector<std::wstring>;

double LocalMinusUtcSeconds()
{
    SYSTEMTIME local, utc;
    GetLocalTime(&local);
    GetSystemTime(&utc);
    DATE dl = 0, du = 0;
    SystemTimeToVariantTime(&local, &dl);
    SystemTimeToVariantTime(&utc, &du);
    return (dl - du) * 86400.0;
}

// Stands in for the streaming thread inside a Feed: holds the engine lock for a while, looks at
// the state just before letting go, and lets go.
class EngineLockHolder {
public:
    EngineLockHolder(CCritSec* pLock, std::function<void()> observe)
    {
        const CHandle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const HANDLE hHeld = held.Get();
        m_thread = std::thread([=] {
            CAutoLock lock(pLock);
            SetEvent(hHeld);
            Sleep(300);
            observe();
        });
        WaitForSingleObject(hHeld, INFINITE);
    }
    ~EngineLockHolder() { m_thread.join(); }

private:
    std::thread m_thread;
};

}  // namespace

TEST_F(AcquireTest, FirstCommitCreatesBothAttributesWritesAndCloses)
{
    Measure();
    EXPECT_EQ(1, Acquire());
    EXPECT_EQ(FirstCommitCalls(), g_script.calls);
    EXPECT_EQ(nullptr, m_pFilter->Engine()) << "the engine must be gone after a commit";
    EXPECT_EQ(nullptr, m_pFilter->Database());
}

TEST_F(AcquireTest, WritesTheEnginesProfileAsByteArrayAndTheLocalDate)
{
    // The date must be told apart from universal time: ctest runs this under a non-UTC zone.
    ASSERT_GT(std::fabs(LocalMinusUtcSeconds()), 120.0) << "run with TZ set to a zone away from UTC";
    Measure();
    SYSTEMTIME before;
    GetLocalTime(&before);
    ASSERT_EQ(1, Acquire());
    SYSTEMTIME utc;
    GetSystemTime(&utc);

    ASSERT_EQ(2u, g_script.writes.size());
    const WrittenValue& profile = g_script.writes[0];
    EXPECT_EQ(P_ID, profile.id);
    EXPECT_EQ(L"track:one", profile.key);
    EXPECT_EQ(VT_ARRAY | VT_UI1, profile.vt);
    EXPECT_EQ(1u, profile.dims);
    EXPECT_EQ(0, profile.lowerBound);
    const std::vector<BYTE> expected = Expected();
    LevelProfile record;
    std::memcpy(&record, expected.data(), sizeof(record));
    ASSERT_EQ(1, record.version);
    ASSERT_GT(record.histogramSum, 0u) << "the fixture's run must have measured something";
    EXPECT_EQ(expected, profile.bytes);

    const WrittenValue& date = g_script.writes[1];
    EXPECT_EQ(D_ID, date.id);
    EXPECT_EQ(L"track:one", date.key);
    EXPECT_EQ(VT_DATE, date.vt);
    EXPECT_LT(SecondsApart(date.date, before), 60.0);
    EXPECT_GT(SecondsApart(date.date, utc), 60.0) << "universal time was written";
}

TEST_F(AcquireTest, LaterCommitForAnotherTrackCreatesNoAttribute)
{
    Measure();
    ASSERT_EQ(1, Acquire());
    ForgetCalls();

    Measure();
    m_pFilter->SetKey(L"track:two");
    EXPECT_EQ(1, Acquire());
    const Calls expected = {
        L"New",   OpenCall(), kFindP, SetCall(P_ID, L"track:two"), kFindD, SetCall(D_ID, L"track:two"),
        L"Close", L"Release"};
    EXPECT_EQ(expected, g_script.calls);
    ASSERT_EQ(2u, g_script.writes.size());
    EXPECT_EQ(L"track:two", g_script.writes[0].key);
}

TEST_F(AcquireTest, OpenResultsDecideWhetherTheDatabaseIsOpen)
{
    const struct {
        LONG openResult;
        LONG expected;
    } cases[] = {{MDB_OK, 1}, {MDB_S_CREATED, 1}, {MDB_S_JOINED, 1}, {MDB_E_FAIL, 0}, {MDB_E_DAMAGED, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.openResult);
        g_script = DatabaseScript();
        Measure();
        g_script.openResult = c.openResult;
        EXPECT_EQ(c.expected, Acquire());
        if (c.expected == 1) {
            EXPECT_EQ(FirstCommitCalls(), g_script.calls);
            continue;
        }
        EXPECT_EQ((Calls{L"New", OpenCall(), L"Release"}), g_script.calls);
        EXPECT_EQ(nullptr, m_pFilter->Database());
        EXPECT_NE(nullptr, m_pFilter->Engine());

        // The next commit makes and opens a new object.
        g_script.Heal();
        ForgetCalls();
        EXPECT_EQ(1, Acquire());
        EXPECT_EQ(FirstCommitCalls(), g_script.calls);
    }
}

TEST_F(AcquireTest, FailedLookupCountsAsExistingAttribute)
{
    const struct {
        const wchar_t* id;
        Calls calls;
    } cases[] = {
        {P_ID, {L"New", OpenCall(), kFindP, SetCall(P_ID), kFindD, kCreateD, SetCall(D_ID), L"Close", L"Release"}},
        {D_ID, {L"New", OpenCall(), kFindP, kCreateP, SetCall(P_ID), kFindD, SetCall(D_ID), L"Close", L"Release"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        g_script = DatabaseScript();
        g_script.findResult[c.id] = MDB_E_FAIL;
        Measure();
        EXPECT_EQ(1, Acquire());
        EXPECT_EQ(c.calls, g_script.calls);
    }
}

TEST_F(AcquireTest, EveryFailureLeavesWhatItShouldAndARetryWritesTheSameProfile)
{
    const Calls retryFromOpen = {kFindP, SetCall(P_ID), kFindD, kCreateD, SetCall(D_ID), L"Close", L"Release"};
    const struct {
        const char* name;
        std::function<void()> script;
        Calls calls;
        bool databaseOpen;
        size_t valuesWritten;
        Calls retryCalls;
    } rows[] = {
        {"create instance", [] { g_script.createHr = E_OUTOFMEMORY; }, {}, false, 0, FirstCommitCalls()},
        {"open",
         [] { g_script.openResult = MDB_E_IO; },
         {L"New", OpenCall(), L"Release"},
         false,
         0,
         FirstCommitCalls()},
        {"create profile attribute",
         [] { g_script.createResult[P_ID] = MDB_E_FULL; },
         {L"New", OpenCall(), kFindP, kCreateP},
         true,
         0,
         {kFindP, kCreateP, SetCall(P_ID), kFindD, kCreateD, SetCall(D_ID), L"Close", L"Release"}},
        {"profile write",
         [] { g_script.writeResult[P_ID] = MDB_E_TYPE; },
         {L"New", OpenCall(), kFindP, kCreateP, SetCall(P_ID)},
         true,
         0,
         retryFromOpen},
        {"create date attribute",
         [] { g_script.createResult[D_ID] = MDB_E_EXISTS; },
         {L"New", OpenCall(), kFindP, kCreateP, SetCall(P_ID), kFindD, kCreateD},
         true,
         1,
         retryFromOpen},
        {"date write",
         [] { g_script.writeResult[D_ID] = MDB_E_IO; },
         {L"New", OpenCall(), kFindP, kCreateP, SetCall(P_ID), kFindD, kCreateD, SetCall(D_ID)},
         true,
         1,
         {kFindP, SetCall(P_ID), kFindD, SetCall(D_ID), L"Close", L"Release"}},
    };
    const std::vector<BYTE> expected = Expected();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_pFilter.reset(new FilterHolder());
        m_pFilter->SetKey(L"track:one");
        g_script = DatabaseScript();
        row.script();
        Measure();

        EXPECT_EQ(0, Acquire());
        EXPECT_EQ(row.calls, g_script.calls);
        EXPECT_EQ(row.databaseOpen, m_pFilter->Database() != nullptr);
        EXPECT_NE(nullptr, m_pFilter->Engine()) << "the engine must survive a failed commit";
        ASSERT_EQ(row.valuesWritten, g_script.writes.size());
        if (row.valuesWritten) {
            EXPECT_EQ(expected, g_script.writes[0].bytes);
        }

        g_script.Heal();
        ForgetCalls();
        EXPECT_EQ(1, Acquire());
        EXPECT_EQ(row.retryCalls, g_script.calls);
        ASSERT_EQ(2u, g_script.writes.size());
        EXPECT_EQ(expected, g_script.writes[0].bytes) << "the retry must write the same profile";
        EXPECT_EQ(nullptr, m_pFilter->Engine());
        EXPECT_EQ(nullptr, m_pFilter->Database());
    }
}

TEST_F(AcquireTest, WithoutAnEngineNothingIsWritten)
{
    m_pFilter->GiveEngine(nullptr);
    EXPECT_EQ(0, Acquire());
    EXPECT_TRUE(g_script.calls.empty());

    // After a commit the engine is gone: a second commit must not store a zeroed profile.
    Measure();
    ASSERT_EQ(1, Acquire());
    ForgetCalls();
    EXPECT_EQ(0, Acquire());
    EXPECT_TRUE(g_script.calls.empty());
    EXPECT_TRUE(g_script.writes.empty());
}

TEST_F(AcquireTest, AnEngineThatBuiltNoProfileWritesNothing)
{
    // The filter's own engine, never configured; and one whose configuration was refused.
    EXPECT_NE(nullptr, m_pFilter->Engine());
    EXPECT_EQ(0, Acquire());
    EXPECT_TRUE(g_script.calls.empty());

    PreAnalyser* pRefused = new PreAnalyser();
    pRefused->Configure(44100, 2, 16, 0);
    m_pFilter->GiveEngine(pRefused);
    EXPECT_EQ(0, Acquire());
    EXPECT_TRUE(g_script.calls.empty());
    EXPECT_EQ(pRefused, m_pFilter->Engine());
}

// A value that cannot be cleared fails the call at its boundary (result 0, no exception). After
// both values were written the database is closed and the engine gone first, as on success;
// after a failed write both stay for a retry.
TEST_F(AcquireTest, AValueThatCannotBeClearedFailsTheCallButLeavesNothingOpen)
{
    const struct {
        const char* name;
        LONG profileWrite;
        Calls calls;
        bool databaseOpen;
        bool engineLeft;
    } cases[] = {
        {"after both values were written", MDB_OK, FirstCommitCalls(), false, false},
        {"after a failed profile write", MDB_E_TYPE, {L"New", OpenCall(), kFindP, kCreateP, SetCall(P_ID)}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_pFilter.reset(new FilterHolder());
        m_pFilter->SetKey(L"track:one");
        g_script = DatabaseScript();
        g_script.lockByteArrays = true;
        g_script.writeResult[P_ID] = c.profileWrite;
        Measure();

        EXPECT_EQ(0, Acquire());
        EXPECT_EQ(1u, g_script.lockedArrays.size()) << "the clear did not meet a locked array";
        EXPECT_EQ(c.calls, g_script.calls);
        EXPECT_EQ(c.databaseOpen, m_pFilter->Database() != nullptr);
        EXPECT_EQ(c.engineLeft, m_pFilter->Engine() != nullptr);
        EXPECT_EQ(c.databaseOpen ? 1 : 0, g_script.liveObjects);
        g_script.FreeLockedArrays();
    }
}

TEST_F(AcquireTest, KeepsOffTheEngineWhileAFeedHoldsIt)
{
    CCritSec& engineLock = MetaOrloFilterProbe::EngineLock(m_pFilter->Get());

    // Held before Acquire: nothing may happen until the Feed lets go.
    Measure();
    size_t callsWhileHeld = 99;
    {
        EngineLockHolder streaming(&engineLock, [&] { callsWhileHeld = g_script.calls.size(); });
        EXPECT_EQ(1, Acquire());
    }
    EXPECT_EQ(0u, callsWhileHeld) << "the engine was finished while a sample could be fed";

    // Taken while the date is written: the engine may not be deleted under it.
    Measure();
    ForgetCalls();
    bool engineWhileHeld = false;
    std::unique_ptr<EngineLockHolder> pStreaming;
    g_script.onWrite = [&](const std::wstring& id) {
        if (id == D_ID)
            pStreaming.reset(new EngineLockHolder(&engineLock, [&] { engineWhileHeld = m_pFilter->Engine(); }));
    };
    EXPECT_EQ(1, Acquire());
    pStreaming.reset();
    g_script.onWrite = nullptr;
    EXPECT_TRUE(engineWhileHeld) << "the engine was deleted while a sample could be fed";
    EXPECT_EQ(nullptr, m_pFilter->Engine());
}

// A run that measured nothing builds a record with an empty histogram, which reads as the
// loudest possible level: it is not stored. That is a run that counted no block, and one whose
// every block was too quiet for any bin (digital silence, or nearly).
TEST_F(AcquireTest, ARunThatMeasuredNothingWritesNothing)
{
    const int kFrameBytes = 4;  // 16-bit stereo
    const int kBlock = 1024 * kFrameBytes;
    const struct {
        const char* name;
        std::vector<size_t> buffers;  // bytes of each buffer fed
        int16_t sample;               // every sample's value
        LONG expected;
    } cases[] = {
        {"no buffer at all", {}, 0, 0},
        {"every buffer one frame short of a block", {kBlock - kFrameBytes, kBlock - kFrameBytes}, 1000, 0},
        {"every buffer three bytes short of a block", {kBlock - 3, kBlock - 3}, 1000, 0},
        {"one block of digital silence", {kBlock}, 0, 0},
        {"one block quieter than any bin", {kBlock}, 100, 0},
        // Two blocks keep the silence bin: a quiet track, stored as quiet.
        {"two blocks of digital silence", {2 * kBlock}, 0, 1},
        {"one block of a steady level", {kBlock}, 1000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetCalls();
        PreAnalyser* pEngine = new PreAnalyser();
        pEngine->Configure(44100, 2, 16, kSeconds);
        for (size_t cb : c.buffers) {
            std::vector<int16_t> pcm(cb / 2 + 1);
            // A square wave: past the high-pass it keeps a level of its own.
            for (size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = (i / 2 / 50) % 2 ? c.sample : static_cast<int16_t>(-c.sample);
            pEngine->Feed(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int32_t>(cb));
        }
        m_pFilter->GiveEngine(pEngine);

        EXPECT_EQ(c.expected, Acquire());
        if (c.expected == 0) {
            EXPECT_TRUE(g_script.calls.empty()) << "the database was touched";
            EXPECT_EQ(pEngine, m_pFilter->Engine()) << "the engine must stay as it was";
            LevelProfile record;
            pEngine->CopyProfile(&record, sizeof(record));
            EXPECT_EQ(1, record.version) << "the record is still built";
            EXPECT_EQ(0u, record.histogramSum);
        } else {
            ASSERT_FALSE(g_script.writes.empty());
            EXPECT_EQ(P_ID, g_script.writes[0].id);
            EXPECT_EQ(nullptr, m_pFilter->Engine());
            LevelProfile written;
            ASSERT_EQ(sizeof(written), g_script.writes[0].bytes.size());
            std::memcpy(&written, g_script.writes[0].bytes.data(), sizeof(written));
            EXPECT_GT(written.histogramSum, 0u);
            EXPECT_LT(written.weightedLevel, c.sample == 0 ? -9000 : -1000) << "a quiet run must not read as loud";
        }
    }
}
