#pragma once
// Stand-in for the responsible-process lookup (which app a helper process such
// as a browser's networking service works for). Linux keeps no such record.
#include <sys/types.h>

// The path of the browser engine's networking helper process.
constexpr const char* kBrowserNetworkingHelperPath =
    "/System/Volumes/Preboot/Cryptexes/OS/System/Library/Frameworks/WebKit.framework/Versions/A/XPCServices/"
    "com.apple.WebKit.Networking.xpc/Contents/MacOS/com.apple.WebKit.Networking";

// The pid responsible for pid; always -1 (errno ESRCH) here: none is known.
pid_t responsibility_get_pid_responsible_for_pid(pid_t pid);
