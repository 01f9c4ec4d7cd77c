#pragma once
// Stand-in for SystemConfiguration's list of network interfaces: the
// hardware interfaces of the machine, those with a device behind them in
// sysfs (/sys/class/net/<name>/device). Virtual interfaces (loopback, veth,
// bridges, tunnels) are not listed.
#include "platform/CFArray.h"
#include "platform/CFString.h"

struct HvxSCNetworkInterface;
typedef const HvxSCNetworkInterface* SCNetworkInterfaceRef;

CFTypeID SCNetworkInterfaceGetTypeID();
// An array of SCNetworkInterfaceRef, in name order; null when the list cannot be read.
CFArrayRef SCNetworkInterfaceCopyAll();
// Get rule: the name is not retained for the caller.
CFStringRef SCNetworkInterfaceGetBSDName(SCNetworkInterfaceRef interface);

#ifdef HVX_TEST_HOOKS
// Test build only: the folder read in place of /sys/class/net (null restores it).
void HvxSCNetworkInterfaceSetClassFolderForTesting(const char* folder);
#endif
