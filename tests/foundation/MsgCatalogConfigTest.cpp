// The message catalogue with the configuration layer's own install paths,
// bundle lookup and local policy, in the sandbox where /opt/veltrane/halvex/
// is a private folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "CatalogFixtures.h"
#include "ScopedTempDir.h"
#include "config/CStoragePath.h"
#include "config/MsgCatalogConfig.h"
#include "config/XmlLocalPXPolMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/IMsgCatalogConfigCB.h"
#include "foundation/MsgCatalog.h"
#include "platform/CFBundle.h"

namespace {

// Ends in a slash, so names are appended to it directly.
const std::string kInstallRoot = "/opt/veltrane/halvex/";

// Puts a French main catalogue under the install root and a French default catalogue inside an
// application bundle, then creates the storage path and policy singletons through which the
// catalogue code finds them. The tests differ in the policy they load, in the environment, or in
// whether the singletons still exist.
class MsgCatalogConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* inSandbox = std::getenv("HVX_IN_SANDBOX");
        if (inSandbox == nullptr || std::string(inSandbox) != "1")
            GTEST_SKIP() << "needs the test sandbox (run it through ctest)";
        unsetenv("HVX_BYPASS_LOCALIZATION");
        // The locale is read from the environment, so it has to be in place before a test
        // translates its first text.
        setenv("LC_ALL", "fr_FR.UTF-8", 1);
        InstallCatalog(kInstallRoot + "l10n", "fr", "Pellion");
        // The graphical client's bundle, found by its identifier.
        const std::string bundle = applications.path() + "/Veltrane Halvex.app";
        // The identifier in this property list is what the bundle is found by; the folder name
        // does not matter for the lookup.
        WriteBytes(bundle + "/Contents/Info.plist", Bytes(kInfoPlist));
        InstallCatalog(bundle + "/Contents/Resources/l10n", "fr", "HalvexDefault");
        HvxCFBundleSetSearchFoldersForTesting({applications.path()});
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0);
        ASSERT_EQ(XmlLocalPXPolMgr::createSingletonInstance(policy), 0);
    }
    void TearDown() override
    {
        // TearDown also runs after SetUp has skipped or failed, when these pointers may still be
        // null. Release goes in the reverse order of creation.
        if (policy != nullptr)
            policy->releaseInstance();
        if (paths != nullptr)
            paths->releaseInstance();
        HvxCFBundleSetSearchFoldersForTesting({});
        std::filesystem::remove_all(kInstallRoot + "l10n");
        std::filesystem::remove(kInstallRoot + "PellionLocalPolicy.xml");
    }

    static std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
    // Wraps the given settings in the policy's root element, writes the file under the install
    // root and loads it through the singleton. A failed ASSERT in here leaves this helper but not
    // the calling test.
    void LoadPolicy(const std::string& body)
    {
        WriteBytes(kInstallRoot + "PellionLocalPolicy.xml",
                   Bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy>\n" + body +
                         "\n</PellionLocalPolicy>\n"));
        ASSERT_EQ(policy->LoadLocalPellionPolicy(), 0);
    }
    static std::string Get(const char* text)
    {
        std::string out;
        MsgCatalog::getMessage(text, out);
        return out;
    }

    static constexpr const char* kInfoPlist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>CFBundleIdentifier</key><string>com.veltrane.halvex.gui</string>\n"
        "</dict></plist>\n";

    ScopedLogCapture capture;
    TestLogFront front;
    ScopedTempDir applications;
    CStoragePath* paths = nullptr;
    XmlLocalPXPolMgr* policy = nullptr;
};

TEST_F(MsgCatalogConfigTest, InstallRootThenBundleResources)
{
    // "Connect" is found under the install root, while "Only in the default catalogue" and "OK"
    // take their French from the bundle. A text found in neither place comes back as it was given.
    LoadPolicy("<BypassDefaultLocalization>false</BypassDefaultLocalization>");
    EXPECT_EQ(Get("Connect"), "Connexion");
    EXPECT_EQ(Get("Only in the default catalogue"), "Seulement dans le catalogue par défaut");
    EXPECT_EQ(Get("OK"), "D'accord");
    EXPECT_EQ(Get("Not in any catalogue"), "Not in any catalogue");
    EXPECT_TRUE(capture->Contains("Bypass Default Localization is set to false")) << capture->All();
}

TEST_F(MsgCatalogConfigTest, LocalPolicyBypassesTheDefaultCatalog)
{
    // The policy switches off the bundle's catalogue alone: "Connect" is still translated from the
    // install root, and "OK" now stays English.
    LoadPolicy("<BypassDefaultLocalization>true</BypassDefaultLocalization>");
    EXPECT_EQ(Get("Connect"), "Connexion");
    EXPECT_EQ(Get("Only in the default catalogue"), "Only in the default catalogue");
    EXPECT_EQ(Get("OK"), "OK");
}

TEST_F(MsgCatalogConfigTest, EnvironmentBypassesAllTranslation)
{
    // SetUp cleared this variable and still asks for French, so the English results below come
    // from the variable alone. No policy is loaded here.
    setenv("HVX_BYPASS_LOCALIZATION", "true", 1);
    EXPECT_EQ(Get("Connect"), "Connect");
    EXPECT_EQ(Get("Only in the default catalogue"), "Only in the default catalogue");
}

TEST_F(MsgCatalogConfigTest, WithoutTheSingletonsNothingIsBound)
{
    // Set to null after the release so that TearDown does not release them a second time.
    policy->releaseInstance();
    policy = nullptr;
    paths->releaseInstance();
    paths = nullptr;
    EXPECT_EQ(Get("Connect"), "Connect");
    EXPECT_TRUE(capture->Contains("Failed to get a XmlLocalPXPolMgr instance")) << capture->All();
    EXPECT_TRUE(capture->Contains("Invoked Function: CInstanceSmartPtr<StoragePath>")) << capture->All();
}

// Setting up the storage paths is what gives the catalogue its configuration,
// in any program linking the libraries; one the program set itself stays.
TEST(MsgCatalogConfigRegistrationTest, StoragePathsRegisterTheConfigurationUnlessTheProgramHasOne)
{
    // Clears any earlier registration, so that what is found below was registered by the creation
    // of the storage paths.
    MsgCatalog::SetConfigCB(nullptr);
    CStoragePath* paths = nullptr;
    ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0);
    IMsgCatalogConfigCB* const registered = MsgCatalog::GetConfigCB();
    // The cast yields null both for a missing callback and for one of another type, so one check
    // covers both.
    EXPECT_NE(dynamic_cast<MsgCatalogConfig*>(registered), nullptr);
    paths->releaseInstance();

    MsgCatalogConfig own;
    MsgCatalog::SetConfigCB(&own);
    ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0);
    EXPECT_EQ(MsgCatalog::GetConfigCB(), &own);
    paths->releaseInstance();
    // The catalogue holds a plain pointer to the local object, so it must be cleared before that
    // object goes out of scope.
    MsgCatalog::SetConfigCB(nullptr);
}

} // namespace
