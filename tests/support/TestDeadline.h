#pragma once
// Bounds the time of a test that starts processes: if it is still running
// after the given seconds, SIGALRM ends the test process and the test fails.
#include <unistd.h>

class TestDeadline {
public:
    explicit TestDeadline(unsigned seconds) { alarm(seconds); }
    ~TestDeadline() { alarm(0); }
    TestDeadline(const TestDeadline&) = delete;
    TestDeadline& operator=(const TestDeadline&) = delete;
};
