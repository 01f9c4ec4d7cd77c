/*
 * Checks the path strings that CStoragePath returns and the life of its shared instance. The
 * fixture takes one counted reference before each test and gives it back afterwards, so the
 * install, per-user, log and bundle paths are all asked of a live object. Expected per-user paths
 * are built from the password entry of the user running the tests, and lookups that fail are
 * recognised by the text in the log capture. The last test stands outside the fixture because it
 * has to start with no instance at all.
 */
#include "config/CStoragePath.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "foundation/CAppLog.h"
#include "platform/CFBundle.h"

namespace {

class CStoragePathTest : public ::testing::Test {
protected:
    // The ASSERT makes gtest skip the test body when creation fails, so no body runs with paths
    // unset. TearDown gives the reference back; a reference left over would break the singleton
    // test when it runs in the same process, since that test expects no instance at its start.
    void SetUp() override { ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0); }
    void TearDown() override { paths->releaseInstance(); }

    static std::string Home()
    {
        // getpwuid returns storage that a later call may overwrite, so the folder is copied into a
        // string at once. The slash is added because the expected paths append names such as
        // ".vpn/" directly.
        const passwd* entry = getpwuid(getuid());
        return std::string(entry->pw_dir) + "/";
    }

    ScopedLogCapture capture;
    TestLogFront front;
    CStoragePath* paths = nullptr;
};

TEST_F(CStoragePathTest, InstallPathsAreTheFixedStrings)
{
    EXPECT_EQ(paths->GetMainPath(), "/opt/veltrane/halvex/");
    EXPECT_EQ(paths->GetBinariesPath(), "/opt/veltrane/halvex/bin/");
    // The comparison is of text, not of resolved folders, so the double slash has to match
    // exactly.
    EXPECT_EQ(paths->GetLibrariesPath(), "/opt/veltrane/halvex//lib");
    EXPECT_EQ(paths->GetVpnGlobalDataPath(), "/opt/veltrane/halvex/vpn/");
    EXPECT_EQ(paths->GetVpnProfilesPath(VPN_TUNNEL_SCOPE_MANAGEMENT), "/opt/veltrane/halvex/vpn/profile/mgmttun");
    EXPECT_EQ(paths->GetVpnProfilesPath(VPN_TUNNEL_SCOPE_USER), "/opt/veltrane/halvex/vpn/profile");
    // A scope outside the named ones gets the same folder as the user scope.
    EXPECT_EQ(paths->GetVpnProfilesPath(static_cast<VPN_TUNNEL_SCOPE>(7)), "/opt/veltrane/halvex/vpn/profile");
    EXPECT_EQ(paths->GetPhoneHomeDataPath(), "/opt/veltrane/halvex/CustomerExperienceFeedback/moduledata");
    EXPECT_EQ(paths->GetPreferencePath(false, PREFERENCE_SUBPATH_VPN, "", false), "/opt/veltrane/halvex/vpn/");

    std::string temp;
    // The limit counts characters without a terminator: "/tmp/" has five, so 5 is just enough and
    // 4 is one too few.
    EXPECT_EQ(paths->GetOSTempPath(temp, 5), 0);
    EXPECT_EQ(temp, "/tmp/");
    // Clearing first proves that the failing call itself still fills in the path; otherwise the
    // text could be left from the call before.
    temp.clear();
    EXPECT_EQ(paths->GetOSTempPath(temp, 4), CSTORAGEPATH_ERROR_TEMPPATH_TOO_BIG);
    EXPECT_EQ(temp, "/tmp/");
}

TEST_F(CStoragePathTest, PerUserPathsFollowThePasswordDatabase)
{
    const std::string home = Home();
    struct Case {
        PreferenceSubpath subpath;
        bool legacy;
        std::string expected;
    };
    // The legacy flag moves the TRELLISPOSTURE data from its own folder to the bare home folder.
    // NONE and an unknown value such as 9 also end in the bare home folder.
    const Case cases[] = {
        {PREFERENCE_SUBPATH_VPN, false, home + ".vpn/"},
        {PREFERENCE_SUBPATH_TRELLISPOSTURE, false, home + ".trellisposture/"},
        {PREFERENCE_SUBPATH_UI, false, home + ".ui/"},
        {PREFERENCE_SUBPATH_TRELLISPOSTURE, true, home},
        {PREFERENCE_SUBPATH_NONE, false, home},
        {static_cast<PreferenceSubpath>(9), false, home},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths->GetUserDataPath(c.subpath, "", c.legacy), c.expected) << c.subpath << c.legacy;
        // With true as first argument the preference path equals the user data path; the install
        // test passes false and gets the global vpn folder.
        EXPECT_EQ(paths->GetPreferencePath(true, c.subpath, "", c.legacy), c.expected);
    }
    EXPECT_EQ(paths->GetUserProgramDataPath(""), home);
    const passwd* self = getpwuid(getuid());
    EXPECT_EQ(paths->GetUserProgramDataPath(self->pw_name), home);
    // This has to come before the lookups of an unknown user below, because the capture keeps what
    // was logged and they log this very message.
    EXPECT_FALSE(capture->Contains("Error retrieving user pswd struct."));

    // An unknown user gives the relative "./" instead of an empty string, and the subfolder is
    // still appended to it, as in "./.vpn/".
    EXPECT_EQ(paths->GetUserProgramDataPath("no-such-user-hvx"), "./");
    EXPECT_EQ(paths->GetUserDataPath(PREFERENCE_SUBPATH_VPN, "no-such-user-hvx", false), "./.vpn/");
    EXPECT_TRUE(capture->Contains("Error retrieving user pswd struct."));
}

TEST_F(CStoragePathTest, UILogPathNeedsHome)
{
    // HOME only has to exist: the expected path starts from the password entry's folder, and
    // "/anything" does not appear in it. Without HOME the result is an empty string and a log
    // line.
    ASSERT_EQ(setenv("HOME", "/anything", 1), 0);
    EXPECT_EQ(paths->GetUILogPath(), Home() + ".veltrane/vpn/log/");
    ASSERT_EQ(unsetenv("HOME"), 0);
    EXPECT_EQ(paths->GetUILogPath(), "");
    EXPECT_TRUE(capture->Contains("Error retrieving user home."));
}

TEST_F(CStoragePathTest, UIResourcesComeFromTheGuiBundle)
{
    ScopedTempDir dir;
    // The only search folder is still empty, so the bundle lookup fails and the fixed path under
    // /Applications is expected.
    HvxCFBundleSetSearchFoldersForTesting({dir.path()});
    EXPECT_EQ(paths->GetUIResourcesPath(), "/Applications/Veltrane/Veltrane Halvex.app/Contents/Resources/");
    EXPECT_TRUE(capture->Contains("CFBundleGetBundleWithIdentifier returned NULL"));

    const std::string bundle = dir.path() + "/Veltrane Halvex.app";
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.veltrane.halvex.gui</string></dict></plist>\n");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    HvxCFBundleSetSearchFoldersForTesting({dir.path()});
    EXPECT_EQ(paths->GetUIResourcesPath(), bundle + "/Contents/Resources/");
    // The empty list replaces the temporary folder before that folder's guard goes out of scope,
    // so later lookups are not pointed at it.
    HvxCFBundleSetSearchFoldersForTesting({});
}

TEST(CStoragePathSingletonTest, SharedCountedAndDeletedByTheLastRelease)
{
    CStoragePath* first = nullptr;
    CStoragePath* second = nullptr;
    // acquireInstance does not create: with no live instance it returns null.
    // CreateSingletonInstance is what makes the object, and a second call shares it and raises the
    // count.
    EXPECT_EQ(CStoragePath::acquireInstance(), nullptr);
    ASSERT_EQ(CStoragePath::CreateSingletonInstance(first), 0);
    ASSERT_EQ(CStoragePath::CreateSingletonInstance(second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(CStoragePath::GetAcquisitionCount(), 2u);
    {
        // The holder takes over the acquired reference and gives it back at the end of the block.
        // The count goes from 2 to 3 and back to 2, which is why exactly two explicit releases
        // follow.
        CInstanceSmartPtr<CStoragePath> holder(CStoragePath::acquireInstance());
        EXPECT_EQ(holder.get(), first);
        EXPECT_EQ(CStoragePath::GetAcquisitionCount(), 3u);
    }
    first->releaseInstance();
    second->releaseInstance();
    EXPECT_EQ(CStoragePath::GetAcquisitionCount(), 0u);
    EXPECT_EQ(CStoragePath::acquireInstance(), nullptr);
}

} // namespace
