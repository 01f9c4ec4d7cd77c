#pragma once
// A software token behind the adapter's entry points, and a clock whose
// sleeps move it on, so token tests never wait in real time. One token at a
// time: g_token points at the test's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "gateway/CRSASecurIDSDI.h"

namespace tokentest {

// Wall-clock seconds for the adapter and the token; a sleep moves it on.
struct FakeClock {
    static inline int64_t nowMs = 0;
    static inline std::vector<unsigned> sleeps;
    static inline std::function<void()> onSleep;
    static time_t Now() { return static_cast<time_t>(nowMs / 1000); }
    static void Sleep(unsigned ms)
    {
        sleeps.push_back(ms);
        nowMs += ms;
        if (onSleep)
            onSleep();
    }
};

// A token with one tokencode per minute of its own clock; a passcode is the
// PIN followed by the tokencode.
struct FakeToken {
    int64_t offset = 0;             // the token's clock minus the real one
    bool constantCode = false;      // every minute gives the same code
    int64_t frozenAt = 0;           // before nextFrozenUntil, the next code is this time's code
    int64_t nextFrozenUntil = 0;
    bool openWorks = true;
    bool enumWorks = true;
    uint32_t tokens = 1;
    bool getPasscodeWorks = true;
    bool setTimeWorks = true;
    bool errorRecordWorks = true;
    int startResult = 1;
    int opens = 0;
    int sessions = 0; // open now
    int setTimeCalls = 0;
    std::vector<int64_t> readingOffsets; // token time minus real time of each reading

    int64_t TokenTime() const { return FakeClock::Now() + offset; }
    std::string Tokencode(int64_t tokenTime) const
    {
        const long long minute = constantCode ? 0 : tokenTime / 60;
        char text[16];
        std::snprintf(text, sizeof(text), "%06lld", (minute * 7919 + 104729) % 1000000);
        return text;
    }
    std::string NextTokencode(int64_t tokenTime) const
    {
        return tokenTime < nextFrozenUntil ? Tokencode(frozenAt) : Tokencode(tokenTime + 60);
    }
};

inline FakeToken* g_token = nullptr;

inline void Put(char* buffer, const std::string& text)
{
    std::snprintf(buffer, CRSASecurIDSDI::kCodeSize, "%s", text.c_str());
}

inline const RSASecurIDEntryPoints kTokenService = [] {
    RSASecurIDEntryPoints e;
    e.OpenTokenService = [](uintptr_t* handle) {
        ++g_token->opens;
        *handle = 0x5eed;
        g_token->sessions += g_token->openWorks ? 1 : 0;
        return g_token->openWorks ? 1 : 0;
    };
    e.EnumToken = [](uintptr_t handle, uint32_t* count, uint64_t*, unsigned char* list, uint32_t* size) {
        EXPECT_EQ(handle, 0x5eedu);
        EXPECT_EQ(*size, CRSASecurIDSDI::kTokenListSize);
        std::memset(list, 0x7f, *size); // the whole buffer is ours to fill
        *count = g_token->tokens;
        return g_token->enumWorks ? 1 : 0;
    };
    e.GetPasscode = [](uintptr_t, const char* pin, char* passcode, char* nextPasscode, char* tokencode,
                       char* nextTokencode) {
        if (!g_token->getPasscodeWorks)
            return 0;
        const int64_t now = g_token->TokenTime();
        g_token->readingOffsets.push_back(g_token->offset);
        Put(tokencode, g_token->Tokencode(now));
        Put(nextTokencode, g_token->NextTokencode(now));
        Put(passcode, pin + g_token->Tokencode(now));
        Put(nextPasscode, pin + g_token->NextTokencode(now));
        return 1;
    };
    e.GetTokenError = [](uintptr_t, RSATokenError* error) {
        error->code = 4711;
        // Texts that fill their fields: the adapter cuts them at the last byte.
        std::memset(error->text, 'T', sizeof(error->text));
        std::memset(error->detail, 'D', sizeof(error->detail));
        return g_token->errorRecordWorks ? 1 : 0;
    };
    e.CloseTokenService = [](uintptr_t) {
        --g_token->sessions;
        return 1;
    };
    e.SetTokenTime = [](uintptr_t, int64_t seconds) {
        ++g_token->setTimeCalls;
        if (!g_token->setTimeWorks)
            return 0;
        g_token->offset = seconds - FakeClock::Now();
        return 1;
    };
    return e;
}();

// The older interface: codes in a record, passcodes made by a second call.
inline const RSASecurIDEntryPoints kOlderInterface = [] {
    RSASecurIDEntryPoints e;
    e.StartSoftID = [](CRSASecurIDSDI*) {
        ++g_token->opens;
        g_token->sessions += g_token->startResult == 1 ? 1 : 0;
        return g_token->startResult;
    };
    e.StopSoftID = [](CRSASecurIDSDI*) {
        --g_token->sessions;
        return 1;
    };
    e.GetPRNInfo = [](unsigned char* record) {
        const int64_t now = g_token->TokenTime();
        g_token->readingOffsets.push_back(g_token->offset);
        std::memcpy(record + 56, g_token->Tokencode(now).c_str(), 7);
        std::memcpy(record + 76, g_token->NextTokencode(now).c_str(), 7);
        return 1;
    };
    e.AddPINtoPRN = [](const char* tokencode, const char* pin, char* passcode) {
        Put(passcode, std::string(pin) + tokencode);
        return 1;
    };
    return e;
}();

// Installs a token and the clock for a scope: every adapter made meanwhile
// uses them. Each scope starts a day after the last, so passcodes handed out
// earlier in the process have long left the reuse window.
class ScopedFakeToken {
public:
    explicit ScopedFakeToken(FakeToken& token, const RSASecurIDEntryPoints* entryPoints = &kTokenService)
    {
        static int64_t day = 0;
        FakeClock::nowMs = (1'700'000'000LL + 86400 * ++day) * 1000;
        FakeClock::sleeps.clear();
        FakeClock::onSleep = nullptr;
        g_token = &token;
        CRSASecurIDSDI::SetClockForTesting(&FakeClock::Now, &FakeClock::Sleep);
        CRSASecurIDSDI::SetEntryPointsForTesting(entryPoints);
    }
    ~ScopedFakeToken()
    {
        CRSASecurIDSDI::SetEntryPointsForTesting(nullptr);
        CRSASecurIDSDI::SetClockForTesting(nullptr, nullptr);
        FakeClock::onSleep = nullptr;
        g_token = nullptr;
    }
    ScopedFakeToken(const ScopedFakeToken&) = delete;
    ScopedFakeToken& operator=(const ScopedFakeToken&) = delete;
};

} // namespace tokentest
