#pragma once
// Fixture for tests of file work: records flow to a capturing sink, and each
// test has its own temporary folder.
#include <gtest/gtest.h>

#include "CapturingLogSink.h"
#include "ScopedTempDir.h"
#include "foundation/CAppLog.h"

class LoggedFolderTest : public ::testing::Test {
protected:
    ScopedLogCapture capture;
    long frontResult = -1;
    CAppLog front{frontResult, "hvx_tunapi"};
    ScopedTempDir folder;
};
