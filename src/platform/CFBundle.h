#pragma once
// CoreFoundation stand-in: application bundles as folders. A bundle is a
// folder holding Contents/Info.plist whose CFBundleIdentifier names it; bundles
// are looked for in the folders named by HvxCFBundleSearchFolders, one level
// deep ("/Applications/Veltrane/Veltrane Halvex.app"). A bundle once found
// lives for the whole process (the lookup follows the Get rule).
#include <string>
#include <vector>

#include "platform/CFDictionary.h"
#include "platform/CFString.h"
#include "platform/CFURL.h"

struct HvxCFBundle;
typedef HvxCFBundle* CFBundleRef;

CFTypeID CFBundleGetTypeID();
// Null when no bundle with that identifier is installed.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier);
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
// The bundle's Contents/Resources folder.
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);

// Folders searched for bundles: "/Applications" and "/Applications/Veltrane".
std::vector<std::string> HvxCFBundleSearchFolders();
#ifdef HVX_TEST_HOOKS
// Test build only: replaces the folders searched (empty restores them) and
// forgets the bundles found so far.
void HvxCFBundleSetSearchFoldersForTesting(const std::vector<std::string>& folders);
#endif
