#pragma once
#include "api/VPNStatsBase.h"

// The statistics as the application receives them in StatsCB.
class VPNStats : public VPNStatsBase {
public:
    VPNStats() = default;
    VPNStats(const VPNStats& other) = default;
    VPNStats& operator=(const VPNStats& other) = default;
    ~VPNStats() override = default;
};
