#pragma once
#include <map>
#include <string>

#include "config/PreferenceBase.h"

// The values the management tunnel forces whatever the profile and the
// preference files say. Class-level only.
class CMgmtTunnelUtil {
public:
    CMgmtTunnelUtil() = delete;

    static bool IsPreferenceOverridable(PreferenceId id);
    // changed is true when value differed from the forced value and was replaced.
    static void OverridePreferenceValue(PreferenceId id, std::string& value, bool& changed);

private:
    static const std::map<PreferenceId, std::string>& initMandatoryValueMap();
};
