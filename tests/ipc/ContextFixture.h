#pragma once
// Execution context 0 on the test's own thread, stepped by the test until
// what it waits for has happened or a time bound has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"
#include "foundation/CExecutionContext.h"

class ContextFixture : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override
    {
        ASSERT_EQ(0, CExecutionContext::CreateMultitonInstance(m_context, CExecutionContext::INSTANCE_ID_API));
    }
    void TearDown() override
    {
        if (m_context != nullptr)
            m_context->releaseInstance();
    }

    // Steps the loop until done() holds; false after timeoutMs.
    bool StepUntil(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (Clock::now() >= deadline)
                return false;
            m_context->WaitOnTimersAndEvents(20UL, false);
        }
        return true;
    }
    // Steps the loop for a while, for checks that something does not happen.
    void StepFor(int ms)
    {
        StepUntil([] { return false; }, ms);
    }

    static long ElapsedMs(Clock::time_point since)
    {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    }

    ScopedLogCapture m_capture;
    long m_logRc = 0;
    CAppLog m_front{m_logRc, "hvx_tunapi"};
    CExecutionContext* m_context = nullptr;
};
