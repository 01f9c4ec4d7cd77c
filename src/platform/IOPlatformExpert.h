#pragma once
// Stand-in for the platform expert device's serial number: the machine id of
// /etc/machine-id, or of /var/lib/dbus/machine-id when the first is missing.
#include <string>
#include <vector>

#include "platform/CFString.h"

// A new string (ASCII), or null when no machine id file holds a usable id.
CFStringRef HvxIOPlatformCopySerialNumber();

#ifdef HVX_TEST_HOOKS
// Test build only: the files read, in order (empty restores the real ones).
void HvxSetMachineIdFilesForTesting(const std::vector<std::string>& files);
#endif
