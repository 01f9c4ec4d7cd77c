#pragma once
#include <string>

#include "api/VPNStatsBase.h"

// The statistics as the application receives them in StatsCB. Values are
// looked up by the label texts below, exactly as written.
class VPNStats : public VPNStatsBase {
public:
    VPNStats() = default;
    VPNStats(const VPNStats& other) = default;
    VPNStats& operator=(const VPNStats& other) = default;
    ~VPNStats() override = default;

    // The label as the message catalogue translates it.
    static std::string getTranslatedLabel(const std::string& label);

    static const std::string State;
    static const std::string TunnelingMode;
    static const std::string TimeConnected;
    static const std::string BytesSent;
    static const std::string BytesReceived;
    static const std::string ServerHostName;
};
