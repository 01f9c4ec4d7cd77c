#pragma once
#include <string>

// The install root without its trailing separator: "/opt/veltrane/halvex".
// Only the test build can move it (for in-process tests); shipped code has no
// way to, so no environment or user input can redirect policy or config files.
const std::string& HvxInstallRoot();

#ifdef HVX_TEST_HOOKS
// Test build only: an empty path restores the real root.
void HvxSetInstallRootForTesting(const std::string& root);
#endif
