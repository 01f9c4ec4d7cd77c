#pragma once
// A preference-manager listener that counts the loads and forces nothing.
#include <atomic>
#include <string>

#include "config/IPreferenceUpdateCB.h"

class CountingPreferenceListener : public IPreferenceUpdateCB {
public:
    void OnLoadPreferencesComplete() override { ++loads; }
    bool IsPreferenceOverridable(PreferenceId) override { return false; }
    void OverridePreferenceValue(PreferenceId, std::string&, bool& changed) override { changed = false; }
    std::atomic<int> loads{0};
};
