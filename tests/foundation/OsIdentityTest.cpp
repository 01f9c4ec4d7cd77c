/*
 * Checks how the foundation layer identifies the system, how it reads a machine id from a list of
 * files, and how a library handle passes between owners. The version and machine-id tests steer
 * the code through setters whose values outlast a single call, so a test that changes them has to
 * consider what later tests will see. The library tests run against the real math library and also
 * compare the captured log with the error codes.
 */
#include <gtest/gtest.h>

#include <string>

#include "CapturingLogSink.h"
#include "ScopedTempDir.h"
#include "foundation/CAppLog.h"
#include "foundation/CHModuleMgr.h"
#include "foundation/MachineIDInfo.h"
#include "foundation/OsVersion.h"
#include "platform/Gestalt.h"
#include "platform/IOPlatformExpert.h"

namespace {

TEST(OsVersion, ReportsMacOsWithThePlatformsVersion)
{
    HvxSetSystemVersionForTesting(14, 6, 1);
    const OsVersion version = GetOsVersion();
    EXPECT_EQ(version.platformType, OS_PLATFORM_MAC);
    EXPECT_STREQ(version.platformName, "Mac OS X");
    EXPECT_STREQ(version.versionText, "14.6.1");
    EXPECT_EQ(GetOsVersionID().compare(Version("14.6.1", ".")), 0);

    char buffer[64];
    // A size of 5 leaves room for four characters and the terminator, so "14.6.1" is cut to "14.6"
    // and the call still succeeds.
    ASSERT_TRUE(GetOs_PlatformVersionString(buffer, 5));
    EXPECT_STREQ(buffer, "14.6");
    ASSERT_TRUE(GetOs_PlatformTypeString(buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "Mac OS X");
    EXPECT_FALSE(GetOs_PlatformTypeString(nullptr, 4));

    // An explicit version is shown whatever the flag says. With an empty one, the flag decides
    // whether the system's own 14.6.1 is added.
    EXPECT_EQ(GetFriendlyOSInfo(false, Version()), "macOS");
    EXPECT_EQ(GetFriendlyOSInfo(true, Version()), "macOS 14.6.1");
    EXPECT_EQ(GetFriendlyOSInfo(true, Version("15.1", ".")), "macOS 15.1");
    EXPECT_EQ(GetFriendlyOSInfo(false, Version("15.1", ".")), "macOS 15.1");
}

TEST(OsVersion, PredicatesFollowTheReportedMajorVersion)
{
    // The boundary for the second predicate lies between 15 and 16: major 16 already counts as 26
    // or greater.
    struct Case {
        int major;
        bool fifteen;
        bool twentySix;
    } cases[] = {{14, false, false}, {15, true, false}, {16, true, true}, {26, true, true}};
    for (const auto& c : cases) {
        HvxSetSystemVersionForTesting(c.major, 0, 0);
        EXPECT_TRUE(IsOs_MAC());
        EXPECT_EQ(IsOS_MacOS_15_OrGreater(), c.fifteen) << c.major;
        EXPECT_EQ(IsOS_MacOS_26_OrGreater(), c.twentySix) << c.major;
    }
    // Puts the default version back, since the loop ends with 26.0.0 in force.
    HvxSetSystemVersionForTesting(kHvxSystemVersionMajor, kHvxSystemVersionMinor, kHvxSystemVersionBugFix);
    for (bool value : {IsOs_UNKNOWN(), IsOs_WIN32(), IsOs_WINNT_2000(), IsOs_WINNT_2000_Only(), IsOs_LINUX(),
                       IsOs_SOLARIS(), IsOs_WIN_10(), IsOs_LINUX_Ubuntu(), IsOs_AppleIOS(), IsOsType_Mobile()})
        EXPECT_FALSE(value);
    EXPECT_EQ(CheckOsVersion(10, 15), 0);
}

TEST(MachineIDInfo, ReadsTheMachineIdFiles)
{
    ScopedTempDir folder;
    WriteTextFile(folder / "machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    WriteTextFile(folder / "garbage", "not an id with blanks\n");
    std::string id = "stale";

    // The missing first file is passed over and the second supplies the id, without its line end.
    HvxSetMachineIdFilesForTesting({folder / "missing", folder / "machine-id"});
    ASSERT_TRUE(MachineIDInfo::GetMachineID(id));
    EXPECT_EQ(id, "3d1219c7c4c5404aaa1f6d2a48adfda4");

    // Text that is no id is refused, and the output is emptied so the id from the previous call
    // cannot be mistaken for a result.
    HvxSetMachineIdFilesForTesting({folder / "garbage", folder / "missing"});
    EXPECT_FALSE(MachineIDInfo::GetMachineID(id));
    EXPECT_EQ(id, "");
    // Drops the override, whose paths point into a folder that lasts only as long as this test.
    HvxSetMachineIdFilesForTesting({});
}

class CHModuleMgrTest : public ::testing::Test {
protected:
    // Declared before the front, so it is constructed first and destroyed last.
    ScopedLogCapture capture;
    TestLogFront front;
};

TEST_F(CHModuleMgrTest, LoadsAndResolves)
{
    CHModuleMgr module;
    void* symbol = nullptr;
    // Without a loaded library, the lookup fails before any symbol is searched for.
    EXPECT_EQ(module.STGetProcAddress(symbol, "cos", false), GLOBAL_ERROR_UNEXPECTED);
    ASSERT_EQ(module.STLoadLibrary("libm.so.6", false), GLOBAL_SUCCESS);
    ASSERT_EQ(module.STGetProcAddress(symbol, "cos", false), GLOBAL_SUCCESS);
    EXPECT_EQ(reinterpret_cast<double (*)(double)>(symbol)(0.0), 1.0);
    EXPECT_EQ(module.STGetProcAddress(symbol, nullptr, false), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_EQ(module.STGetProcAddress(symbol, "hvx_no_such_symbol", false), GLOBAL_ERROR_NULL_POINTER);
    EXPECT_TRUE(capture->Contains("dlsym unable to retrieve 'hvx_no_such_symbol'"));
    // The last argument silences the log. The name differs from the one above so that the earlier
    // message cannot match.
    EXPECT_EQ(module.STGetProcAddress(symbol, "hvx_no_such_symbol_quiet", true), GLOBAL_ERROR_NULL_POINTER);
    EXPECT_FALSE(capture->Contains("hvx_no_such_symbol_quiet"));

    EXPECT_EQ(module.STLoadLibrary("/nonexistent/libnothing.so", false), GLOBAL_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(capture->Contains("dlopen unable to load '/nonexistent/libnothing.so'"));
    // The failed load does not leave the earlier library's handle in place.
    EXPECT_EQ(module.GetHandle(), nullptr);
    EXPECT_EQ(module.STLoadLibrary(nullptr, false), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_EQ(module.STFreeLibrary(), GLOBAL_SUCCESS);
}

TEST_F(CHModuleMgrTest, AssignmentAndDetachHandOverTheLibrary)
{
    CHModuleMgr first;
    ASSERT_EQ(first.STLoadLibrary("libm.so.6", true), GLOBAL_SUCCESS);
    void* handle = first.GetHandle();
    CHModuleMgr second;
    // Assignment takes the handle away from its source, so two objects do not both close it.
    second = first;
    EXPECT_EQ(first.GetHandle(), nullptr);
    EXPECT_EQ(second.GetHandle(), handle);
    // From here until Attach, only the local pointer holds the handle.
    void* detached = second.Detach();
    EXPECT_EQ(detached, handle);
    EXPECT_EQ(second.GetHandle(), nullptr);
    first.Attach(detached);
    EXPECT_EQ(first.GetHandle(), handle);
    EXPECT_EQ(first.STFreeLibrary(), GLOBAL_SUCCESS);
    EXPECT_EQ(first.GetHandle(), nullptr);
}

} // namespace
