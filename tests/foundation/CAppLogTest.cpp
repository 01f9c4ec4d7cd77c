#include "foundation/CAppLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "CapturingLogSink.h"
#include "foundation/CAppleUnifiedLoggingLogger.h"

namespace {

// Each test runs in its own process, so one front end per test is the whole
// process's logging state.
class CAppLogTest : public ::testing::Test {
protected:
    ScopedLogCapture capture;
};

TEST_F(CAppLogTest, ReturnCodeRecordHasExactText)
{
    long rc = -1;
    CAppLog front(rc, "hvx_tunapi");
    ASSERT_EQ(rc, 0);
    capture->Clear();
    CAppLog::LogReturnCode("Fn", "/src/a/b.cpp", 42, 'E', "Callee", 0xFE000002u, nullptr, "extra %d", 7);
    auto records = capture->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Function: Fn File: /src/a/b.cpp Line: 42 Invoked Function: Callee Return Code: "
                               "-33554430 (0xFE000002) Description: GLOBAL_ERROR_BAD_PARAMETER extra 7");
    EXPECT_EQ(records[0].subsystem, "com.veltrane.halvex.vpn");
    EXPECT_EQ(records[0].category, "hvx_tunapi");
    EXPECT_EQ(records[0].type, OS_LOG_TYPE_ERROR);
}

} // namespace
