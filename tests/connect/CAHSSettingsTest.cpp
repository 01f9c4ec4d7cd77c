// The selection settings as the profile's preferences make them.
#include "connect/CAHSSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "SelectionTestSupport.h"

namespace {

using namespace selectiontest;

// Loads one profile after another, has the settings read, and compares the whole record as one
// line of ten numbers. Selection builds the preference fragment, LoadedPreferences makes it
// current, GetSettings fills a record and Fields flattens it, so a single comparison covers the
// three values a profile can change and the seven it cannot. The check without preferences has to
// come first, because the later ones load a profile.
std::string Fields(const HS_SETTINGS& s)
{
    return std::to_string(s.enabled) + " " + std::to_string(s.suspendTime) + " " +
           std::to_string(s.improvementPercent) + " " + std::to_string(s.cacheDays) + " " +
           std::to_string(s.selectionTimeoutMs) + " " + std::to_string(s.reconnectSelectionTimeoutMs) + " " +
           std::to_string(s.probeConnectTimeoutMs) + " " + std::to_string(s.probeCount) + " " +
           std::to_string(s.testProbeTimeoutMs) + " " + std::to_string(s.extraCount);
}

// The seven fixed values that follow enabled, suspend time and improvement.
const std::string kFixed = " 14 7000 2000 1000 3 4000 3";

// The suspend time and the improvement are nested inside the enabling element, after its own text.
std::string Selection(const std::string& enabled, const std::string& suspend, const std::string& improvement)
{
    return "<EnableAutomaticServerSelection>" + enabled + "<AutoServerSelectionSuspendTime>" + suspend +
           "</AutoServerSelectionSuspendTime><AutoServerSelectionImprovement>" + improvement +
           "</AutoServerSelectionImprovement></EnableAutomaticServerSelection>";
}

TEST(CAHSSettingsTest, SettingsAreReadOverTheirDefaults)
{
    HVX_REQUIRE_SANDBOX();
    ScopedLogCapture log;
    TestLogFront front;

    // Stale values in the record never survive: every field is written.
    HS_SETTINGS settings;
    // 99 must come back as 14, and the true below as 0.
    settings.cacheDays = 99;
    settings.enabled = true;
    CAHSSettings().GetSettings(settings);
    EXPECT_EQ(Fields(settings), "0 4 20" + kFixed) << "no preferences at all";
    EXPECT_TRUE(log->Contains("PreferenceMgr::acquireInstance failed")) << log->All();

    struct Case {
        const char* what;
        std::string settings;
        std::string expected; // enabled, suspend time, improvement
        const char* logged;   // "" for no complaint
    };
    // 9 and 30 differ from the defaults 4 and 20, so "0 4 20" proves that the nested values are
    // dropped unless selection is on. Once it is on, each value falls back alone: "abc" gives 4
    // while the 25 beside it is kept.
    const std::vector<Case> cases = {
        {"not in the profile", "", "0 4 20", ""},
        {"switched on", Selection("true", "9", "30"), "1 9 30", ""},
        {"only exactly true switches it on", Selection("True", "9", "30"), "0 4 20", ""},
        {"a number does not switch it on", Selection("1", "9", "30"), "0 4 20", ""},
        {"an improvement of 10 is taken", Selection("true", "4", "10"), "1 4 10", ""},
        {"an improvement of 9 is refused", Selection("true", "4", "9"), "1 4 20",
         "Invalid value 9 for preference AutoServerSelectionImprovement"},
        {"a suspend time of 0 is refused", Selection("true", "0", "20"), "1 4 20",
         "Invalid value 0 for preference AutoServerSelectionSuspendTime"},
        {"a suspend time that is no number counts as 0", Selection("true", "abc", "25"), "1 4 25",
         "Invalid value 0 for preference AutoServerSelectionSuspendTime"},
    };
    LoadedPreferences preferences;
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(preferences.Start(c.settings)) << c.what;
        // Cleared after the profile is loaded, so the checks below see only what GetSettings logs.
        log->Clear();
        HS_SETTINGS read;
        // Must come back as 3, the last number of kFixed.
        read.extraCount = 0;
        CAHSSettings().GetSettings(read);
        EXPECT_EQ(Fields(read), c.expected + kFixed) << c.what;
        if (*c.logged != '\0')
            EXPECT_TRUE(log->Contains(c.logged)) << c.what << "\n" << log->All();
        else
            EXPECT_FALSE(log->Contains("Invalid value")) << c.what << "\n" << log->All();
    }
}

} // namespace
