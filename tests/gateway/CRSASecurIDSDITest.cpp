// The software-token adapter against a token double behind its entry points,
// on a clock whose sleeps move it on: no test waits in real time.
#include "gateway/CRSASecurIDSDI.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "FakeSoftwareToken.h"
#include "gateway/CSWSofTokenIfc.h"

namespace {

using Code = SecureString<std::string>;
using namespace tokentest;

class RSASecurIDSDITest : public ::testing::Test {
protected:
    void SetUp() override { Use(&kTokenService); }

    void Use(const RSASecurIDEntryPoints* entryPoints)
    {
        adapter.reset();
        CRSASecurIDSDI::SetEntryPointsForTesting(entryPoints);
        long rc = -1;
        adapter = std::make_unique<CRSASecurIDSDI>(rc);
        ASSERT_EQ(rc, 0);
    }
    std::string Current(bool passcode = true)
    {
        Code code;
        EXPECT_EQ(adapter->GetCode(passcode, code), 0);
        return code;
    }
    std::string Passcode(int64_t tokenTime) { return kPin + token.Tokencode(tokenTime); }
    void AdvanceRealTime(int64_t seconds) { FakeClock::nowMs += seconds * 1000; }

    const std::string kPin = "8642";
    ScopedLogCapture log;
    TestLogFront front;
    FakeToken token;
    ScopedFakeToken installed{token};
    std::unique_ptr<CRSASecurIDSDI> adapter;
};

TEST_F(RSASecurIDSDITest, WithoutACompleteEntryPointSetTheSoftwareIsNotAvailable)
{
    RSASecurIDEntryPoints partial = kTokenService;
    partial.SetTokenTime = nullptr;
    struct Case {
        const char* what;
        const RSASecurIDEntryPoints* entryPoints;
        bool available;
    } cases[] = {
        {"no library bound", nullptr, false},
        {"a token service without its clock", &partial, false},
        {"the token service", &kTokenService, true},
        {"the older interface", &kOlderInterface, true},
    };
    for (const auto& c : cases) {
        Use(c.entryPoints);
        EXPECT_EQ(adapter->IsTokenSoftwareAvailable(), c.available) << c.what;
    }

    // Nothing bound: a passcode request fails after the purge; a next-code
    // request on empty codes reads once more after its pause and fails too.
    Use(nullptr);
    EXPECT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), RSASECURIDSDI_ERROR_DLL_UNAVAILABLE);
    Code code("stale");
    EXPECT_EQ(adapter->GetNextCode(true, code), RSASECURIDSDI_ERROR_DLL_UNAVAILABLE);
    EXPECT_EQ(FakeClock::sleeps, std::vector<unsigned>{2000});
    EXPECT_EQ(adapter->setTokenTime(0), RSASECURIDSDI_ERROR_DLL_UNAVAILABLE);
    EXPECT_EQ(token.opens, 0);

    long rc = -1;
    CSWSofTokenIfc safeWord(rc);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(safeWord.IsTokenSoftwareAvailable());
    std::string passcode;
    EXPECT_EQ(safeWord.GeneratePasscode("challenge", kPin, passcode), SWSOFTOKENIFC_ERROR_NOT_IMPLEMENTED);
}

TEST_F(RSASecurIDSDITest, APasscodeIsNotHandedOutTwiceWithinAMinute)
{
    // First reading at real time: the passcode of this minute.
    const int64_t start = FakeClock::Now();
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);
    EXPECT_EQ(Current(), Passcode(start));
    EXPECT_EQ(Current(false), token.Tokencode(start));

    // Asked again within the minute, the token's clock moves a minute ahead,
    // and stays ahead for a request that keeps it.
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), true), 0);
    EXPECT_EQ(Current(), Passcode(start + 60));
    EXPECT_EQ(adapter->getTokenTime(), start + 60);
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), true), 0);
    EXPECT_EQ(Current(), Passcode(start + 120));

    // A request that does not keep it starts from real time again and steps
    // past the three passcodes handed out: up to three minutes ahead.
    token.readingOffsets.clear();
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);
    EXPECT_EQ(token.readingOffsets, (std::vector<int64_t>{0, 60, 120, 180}));
    EXPECT_EQ(Current(), Passcode(start + 180));
    EXPECT_TRUE(FakeClock::sleeps.empty()) << "a working clock never waits";
    EXPECT_EQ(token.sessions, 0) << "every reading closes its session";

    // Once the real clock has caught up, the clock is put back first.
    AdvanceRealTime(240);
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);
    EXPECT_EQ(adapter->getTokenTime(), FakeClock::Now());
    EXPECT_EQ(Current(), Passcode(FakeClock::Now()));

    const std::string all = log->All();
    EXPECT_EQ(all.find(kPin), std::string::npos) << "neither PIN nor passcode is ever logged";
}

TEST_F(RSASecurIDSDITest, TheReuseWindowIsSixtyOneSecondsAndTheSearchHasAnEnd)
{
    // A token whose code never changes: only the window decides.
    token.constantCode = true;
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);
    ASSERT_EQ(CRSASecurIDSDI::PasscodeMapSizeForTesting(), 1u);

    struct Case {
        int64_t after; // seconds of real time since the first passcode
        long result;
        std::vector<int64_t> readings;
    } cases[] = {
        // Still used at +61: the search tries four token times and gives up.
        {61, RSASECURIDSDI_ERROR_UNABLE_TO_GENERATE_NEW_CODES, {0, 60, 120, 180}},
        // At +62 the entry is purged first and the passcode is free again.
        {62, 0, {0}},
    };
    const int64_t first = FakeClock::Now();
    for (const auto& c : cases) {
        FakeClock::nowMs = (first + c.after) * 1000;
        token.readingOffsets.clear();
        EXPECT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), c.result) << c.after;
        EXPECT_EQ(token.readingOffsets, c.readings) << c.after;
        EXPECT_EQ(CRSASecurIDSDI::PasscodeMapSizeForTesting(), 1u) << "a failed search adds nothing";
    }
}

TEST_F(RSASecurIDSDITest, WithoutAMovableClockTheSearchWaitsForRealTime)
{
    token.setTimeWorks = false;
    const int64_t start = FakeClock::Now();
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);

    // The second request waits a second at a time for the next minute.
    const int64_t toNextMinute = 60 - start % 60;
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), true), 0);
    EXPECT_EQ(Current(), Passcode(start + 60));
    EXPECT_EQ(FakeClock::sleeps, std::vector<unsigned>(toNextMinute, 1000));
    EXPECT_EQ(token.setTimeCalls, 1) << "no advance is tried after one failed";
    EXPECT_TRUE(log->Contains("SetTokenTime")) << log->All();
    EXPECT_TRUE(log->Contains("4711")) << "the library's own error code";
    EXPECT_TRUE(log->Contains(std::string(23, 'T'))) << "its first text, cut at the last byte";
    EXPECT_FALSE(log->Contains(std::string(24, 'T')));

    // A code that never changes: one reading a second until 130 seconds have passed.
    token.constantCode = true;
    AdvanceRealTime(120);
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);
    FakeClock::sleeps.clear();
    EXPECT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), true), RSASECURIDSDI_ERROR_UNABLE_TO_GENERATE_NEW_CODES);
    EXPECT_EQ(FakeClock::sleeps, std::vector<unsigned>(130, 1000));
}

TEST_F(RSASecurIDSDITest, NextCodeWaitsUntilTheTokenMovesOn)
{
    struct Case {
        const char* what;
        int64_t frozenFor; // seconds the token's next code stays the current one
        bool passcode;
        long result;
        size_t pauses;
    } cases[] = {
        {"a token that moved on answers at once", 0, true, 0, 0},
        {"a tokencode after ten seconds", 10, false, 0, 5},
        {"a token that does not move within 70 seconds", 80, true, RSASECURIDSDI_ERROR_UNABLE_TO_ACQUIRE_NEXT_CODE, 36},
    };
    for (const auto& c : cases) {
        // At the start of a minute, so the current code stays while the next is awaited.
        FakeClock::nowMs = (FakeClock::Now() / 60 + 10) * 60 * 1000;
        token.frozenAt = FakeClock::Now();
        token.nextFrozenUntil = token.frozenAt + c.frozenFor;
        ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0) << c.what;
        FakeClock::sleeps.clear();
        Code next;
        EXPECT_EQ(adapter->GetNextCode(c.passcode, next), c.result) << c.what;
        EXPECT_EQ(FakeClock::sleeps, std::vector<unsigned>(c.pauses, 2000)) << c.what;
        if (c.result == 0) {
            const std::string code = token.Tokencode(FakeClock::Now() + 60);
            EXPECT_EQ(static_cast<const std::string&>(next), c.passcode ? kPin + code : code) << c.what;
        }
    }
}

TEST_F(RSASecurIDSDITest, TheNextPasscodeCountsAsHandedOutWhenItsMinuteComes)
{
    const int64_t start = FakeClock::Now() - FakeClock::Now() % 60 + 60 * 20;
    FakeClock::nowMs = start * 1000;
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);
    Code next;
    ASSERT_EQ(adapter->GetNextCode(false, next), 0) << "asked as a tokencode";
    EXPECT_EQ(static_cast<const std::string&>(next), token.Tokencode(start + 60));
    Code again;
    ASSERT_EQ(adapter->GetNextCode(true, again), 0) << "the next code itself ignores the map";
    EXPECT_EQ(static_cast<const std::string&>(again), Passcode(start + 60));

    // A minute on, that passcode is the current one, and not handed out.
    AdvanceRealTime(60);
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);
    EXPECT_EQ(Current(), Passcode(start + 120));
}

TEST_F(RSASecurIDSDITest, ACancelEndsEitherWait)
{
    token.constantCode = true;
    token.setTimeWorks = false;
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);
    // The cancel comes from another thread while the adapter waits.
    FakeClock::onSleep = [this] { std::thread([this] { adapter->RequestCancel(); }).join(); };
    EXPECT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), true), RSASECURIDSDI_ERROR_UNABLE_TO_GENERATE_NEW_CODES);
    EXPECT_EQ(FakeClock::sleeps.size(), 1u);
    EXPECT_TRUE(adapter->isRequestCanceled());

    // Still cancelled, the next-code wait (a code that never changes) does not even pause.
    Code next;
    FakeClock::sleeps.clear();
    EXPECT_EQ(adapter->GetNextCode(true, next), RSASECURIDSDI_ERROR_UNABLE_TO_ACQUIRE_NEXT_CODE);
    EXPECT_TRUE(FakeClock::sleeps.empty());

    // Once cleared, the wait runs again until the token moves on.
    FakeClock::onSleep = nullptr;
    adapter->ResetRequestCancel();
    token.constantCode = false;
    EXPECT_EQ(adapter->GetNextCode(true, next), 0);
    EXPECT_EQ(FakeClock::sleeps, std::vector<unsigned>{2000});
}

TEST_F(RSASecurIDSDITest, LibraryFailuresGiveTheirOwnCodes)
{
    struct Case {
        const char* what;
        std::function<void(FakeToken&)> breakIt;
        long result;
        const char* logged;
    } cases[] = {
        {"the service does not open", [](FakeToken& t) { t.openWorks = false; },
         RSASECURIDSDI_ERROR_OPENTOKENSERVICE, "OpenTokenService"},
        {"the tokens cannot be listed", [](FakeToken& t) { t.enumWorks = false; }, RSASECURIDSDI_ERROR_ENUMTOKEN,
         "EnumToken"},
        {"no token is installed", [](FakeToken& t) { t.tokens = 0; }, RSASECURIDSDI_ERROR_NO_TOKENS, "EnumToken"},
        {"no passcode", [](FakeToken& t) { t.getPasscodeWorks = false; }, RSASECURIDSDI_ERROR_GETPASSCODE,
         "GetPasscode"},
        {"no passcode and no error record",
         [](FakeToken& t) {
             t.getPasscodeWorks = false;
             t.errorRecordWorks = false;
         },
         RSASECURIDSDI_ERROR_GETPASSCODE, "GetTokenError"},
    };
    for (const auto& c : cases) {
        FakeToken fresh;
        token = fresh;
        c.breakIt(token);
        log->Clear();
        EXPECT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), c.result) << c.what;
        EXPECT_TRUE(log->Contains(c.logged)) << c.what << "\n" << log->All();
        EXPECT_EQ(token.sessions, 0) << c.what << ": a session never stays open";
        EXPECT_EQ(Current(), "") << c.what << ": a failed reading leaves no codes";
    }
}

TEST_F(RSASecurIDSDITest, TheOlderInterfaceReadsARecordAndCannotMoveTheClock)
{
    Use(&kOlderInterface);
    const int64_t start = FakeClock::Now();
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), 0);
    EXPECT_EQ(Current(), Passcode(start));
    EXPECT_EQ(Current(false), token.Tokencode(start));
    EXPECT_EQ(adapter->setTokenTime(start), RSASECURIDSDI_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(adapter->GetErrorInfo(), RSASECURIDSDI_ERROR_NOT_IMPLEMENTED);

    // A used passcode is waited out a second at a time, without warnings.
    const int64_t toNextMinute = 60 - start % 60;
    ASSERT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), true), 0);
    EXPECT_EQ(FakeClock::sleeps, std::vector<unsigned>(toNextMinute, 1000));
    EXPECT_FALSE(log->Contains("setTokenTime")) << log->All();
    Code next;
    ASSERT_EQ(adapter->GetNextCode(true, next), 0);
    EXPECT_EQ(static_cast<const std::string&>(next), Passcode(FakeClock::Now() + 60));
    EXPECT_EQ(token.sessions, 0);

    struct Case {
        int result;
        const char* name;
    } cases[] = {{2, "SOFTID_CANNOTRUN"}, {3, "SOFTID_DEAD"}, {4, "SOFTID_ERROR"}, {9, "Unknown"}};
    for (const auto& c : cases) {
        token.startResult = c.result;
        log->Clear();
        EXPECT_EQ(adapter->GenerateCodes(Code(kPin.c_str()), false), RSASECURIDSDI_ERROR_STARTSOFTID);
        EXPECT_TRUE(log->Contains(c.name)) << log->All();
    }
    EXPECT_EQ(log->All().find(kPin), std::string::npos);
}

// The token double behind one lock, so that two adapters on two threads
// share nothing unguarded but the process-wide reuse map itself: an unguarded
// map shows as lost entries or, reliably, in the thread-sanitizer build.
std::mutex g_tokenLock;
const RSASecurIDEntryPoints kSerializedTokenService = [] {
    RSASecurIDEntryPoints e;
    e.OpenTokenService = [](uintptr_t* handle) {
        std::lock_guard<std::mutex> guard(g_tokenLock);
        return kTokenService.OpenTokenService(handle);
    };
    e.EnumToken = [](uintptr_t handle, uint32_t* count, uint64_t* reserved, unsigned char* list, uint32_t* size) {
        std::lock_guard<std::mutex> guard(g_tokenLock);
        return kTokenService.EnumToken(handle, count, reserved, list, size);
    };
    e.GetPasscode = [](uintptr_t handle, const char* pin, char* passcode, char* nextPasscode, char* tokencode,
                       char* nextTokencode) {
        std::lock_guard<std::mutex> guard(g_tokenLock);
        return kTokenService.GetPasscode(handle, pin, passcode, nextPasscode, tokencode, nextTokencode);
    };
    e.GetTokenError = [](uintptr_t handle, RSATokenError* error) {
        std::lock_guard<std::mutex> guard(g_tokenLock);
        return kTokenService.GetTokenError(handle, error);
    };
    e.CloseTokenService = [](uintptr_t handle) {
        std::lock_guard<std::mutex> guard(g_tokenLock);
        return kTokenService.CloseTokenService(handle);
    };
    e.SetTokenTime = [](uintptr_t handle, int64_t seconds) {
        std::lock_guard<std::mutex> guard(g_tokenLock);
        return kTokenService.SetTokenTime(handle, seconds);
    };
    return e;
}();

TEST_F(RSASecurIDSDITest, TwoClientsOnTwoThreadsShareTheReuseMapSafely)
{
    Use(&kSerializedTokenService);
    long rc = -1;
    CRSASecurIDSDI second(rc);
    ASSERT_EQ(rc, 0);
    constexpr int kEach = 200;
    const size_t before = CRSASecurIDSDI::PasscodeMapSizeForTesting();
    // A PIN of its own for every request: each passcode is new and enters the map.
    auto requests = [](CRSASecurIDSDI& adapter, const std::string& client, int& failures) {
        for (int i = 0; i < kEach; ++i) {
            const std::string number = std::to_string(1000 + i);
            failures += adapter.GenerateCodes(Code((client + number).c_str()), false) != 0 ? 1 : 0;
        }
    };
    int firstFailures = 0;
    int secondFailures = 0;
    std::thread other([&] { requests(second, "b", secondFailures); });
    requests(*adapter, "a", firstFailures);
    other.join();
    EXPECT_EQ(firstFailures + secondFailures, 0);
    EXPECT_EQ(CRSASecurIDSDI::PasscodeMapSizeForTesting(), before + 2 * kEach) << "no entry lost";
}

} // namespace
