/*
 * Fills a settings record for automatic headend selection from the merged preferences. GetSettings
 * puts the defaults in first and getAHSPreferences then overwrites only what it can read and
 * accepts, so a failed read or a refused value leaves the earlier one standing. The numeric
 * preferences are looked at only when selection is enabled.
 */
#include "connect/CAHSSettings.h"

#include <charconv>
#include <string>

#include "config/PreferenceMgr.h"
#include "foundation/CAppLog.h"

namespace {

// A whole unsigned decimal text; anything else counts as 0.
uint32_t ParseUnsigned(const std::string& text)
{
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Both tests count: "30x" reads as 30 but stops early, and 4294967296 overflows with an error;
    // each gives 0.
    return error == std::errc() && stop == end ? value : 0;
}

// The merged value of id; false (logged) when it cannot be read.
bool ReadValue(PreferenceMgr& preferences, PreferenceId id, const char* name, std::string& value)
{
    const long rc = preferences.getPreferenceValue(id, value);
    if (rc != 0) {
        HVX_LOG_RC('E', "PreferenceMgr::getPreferenceValue", rc, "%s", name);
        return false;
    }
    return true;
}

} // namespace

CAHSSettings::CAHSSettings() = default;

CAHSSettings::~CAHSSettings() = default;

void CAHSSettings::GetSettings(HS_SETTINGS& settings)
{
    // A reused record would otherwise keep values from an earlier call.
    settings = HS_SETTINGS();
    getAHSPreferences(settings);
}

void CAHSSettings::getAHSPreferences(HS_SETTINGS& settings)
{
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_DEBUG('E', "PreferenceMgr::acquireInstance failed");
        return;
    }
    std::string value;
    // Only the exact text "true" enables; "True" does not.
    if (ReadValue(*preferences, PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, "EnableAutomaticServerSelection", value))
        settings.enabled = value == "true";
    if (!settings.enabled)
        return;

    if (ReadValue(*preferences, PREF_AUTO_SERVER_SELECTION_SUSPEND_TIME, "AutoServerSelectionSuspendTime", value) &&
        !value.empty()) {
        const uint32_t suspendTime = ParseUnsigned(value);
        if (suspendTime != 0)
            settings.suspendTime = suspendTime;
        else
            HVX_LOG_DEBUG('E', "Invalid value %d for preference AutoServerSelectionSuspendTime", 0);
    }
    if (ReadValue(*preferences, PREF_AUTO_SERVER_SELECTION_IMPROVEMENT, "AutoServerSelectionImprovement", value) &&
        !value.empty()) {
        const uint32_t improvement = ParseUnsigned(value);
        // Unreadable text arrives as 0 and fails this test too; 9 is refused, 10 accepted, and
        // there is no upper bound.
        if (improvement >= 10)
            settings.improvementPercent = improvement;
        else
            HVX_LOG_DEBUG('E', "Invalid value %d for preference AutoServerSelectionImprovement",
                          static_cast<int>(improvement));
    }
}
