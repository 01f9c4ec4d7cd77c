#pragma once
// Tests that read and write the real install root or home run only inside the
// test sandbox, where both are private and empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#define HVX_REQUIRE_SANDBOX()                                                 \
    do {                                                                      \
        const char* inSandbox = std::getenv("HVX_IN_SANDBOX");                \
        if (inSandbox == nullptr || std::string(inSandbox) != "1")            \
            GTEST_SKIP() << "needs the test sandbox (run it through ctest)"; \
    } while (0)
