#pragma once
// The settings of automatic headend selection. Applications read them as well
// as the library, so this header needs only the standard library and the
// export mark, and is one of the public headers.
#include <cstdint>

#include <hvx/foundation/LibraryExport.h>

// One set of selection settings; a new record holds the defaults. Only
// enabled, suspendTime and improvementPercent come from the preferences; the
// library itself reads neither suspendTime nor extraCount.
struct HS_SETTINGS {
    bool enabled = false;
    uint32_t suspendTime = 4;
    uint32_t improvementPercent = 20;          // the last headend stays first below (100 + this) % of the best
    uint32_t cacheDays = 14;                   // age limit of a cached measurement
    uint32_t selectionTimeoutMs = 7000;        // time budget of a selection
    uint32_t reconnectSelectionTimeoutMs = 2000;
    uint32_t probeConnectTimeoutMs = 1000;     // per headend probe
    uint32_t probeCount = 3;                   // probes per headend
    uint32_t testProbeTimeoutMs = 4000;
    uint32_t extraCount = 3;
};

// Reads the selection settings. Never fails: whatever cannot be read keeps
// its default.
class HVX_EXPORT CAHSSettings {
public:
    CAHSSettings();
    ~CAHSSettings();

    // Every field to its default, then the preferences over them.
    void GetSettings(HS_SETTINGS& settings);
    void getAHSPreferences(HS_SETTINGS& settings);
};
