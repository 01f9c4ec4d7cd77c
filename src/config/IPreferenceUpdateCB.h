#pragma once
#include <string>

#include "config/PreferenceBase.h"

// Told by the preference manager after every load; may force preference
// values. Called without the manager lock held, so it may call back into the
// manager; it must not take a lock that a caller of the manager holds.
class IPreferenceUpdateCB {
public:
    virtual void OnLoadPreferencesComplete() = 0;
    // Whether this listener forces a value for id.
    virtual bool IsPreferenceOverridable(PreferenceId id) = 0;
    // May replace value; changed tells whether it did.
    virtual void OverridePreferenceValue(PreferenceId id, std::string& value, bool& changed) = 0;
    virtual ~IPreferenceUpdateCB() = default;
};
