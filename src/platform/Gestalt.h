#pragma once
// Stand-in for the system-version selectors of Gestalt. The system presents
// itself as macOS; the version it reports is the platform layer's, so code that
// branches on the macOS version behaves the same on every machine it runs on.
#include <cstdint>

typedef uint32_t OSType;
typedef int16_t OSErr;

constexpr OSErr noErr = 0;
constexpr OSErr gestaltUndefSelectorErr = -5551;
constexpr OSErr paramErr = -50;

constexpr OSType gestaltSystemVersionMajor = 0x73797331;  // 'sys1'
constexpr OSType gestaltSystemVersionMinor = 0x73797332;  // 'sys2'
constexpr OSType gestaltSystemVersionBugFix = 0x73797333; // 'sys3'

// The reported version unless a test replaced it.
constexpr int32_t kHvxSystemVersionMajor = 15;
constexpr int32_t kHvxSystemVersionMinor = 0;
constexpr int32_t kHvxSystemVersionBugFix = 0;

OSErr Gestalt(OSType selector, int32_t* response);

#ifdef HVX_TEST_HOOKS
// Test build only: the version the selectors report from now on.
void HvxSetSystemVersionForTesting(int32_t major, int32_t minor, int32_t bugFix);
#endif
