/*
 * Tests the manager of the local policy file: loading it into a LocalPXPolicyInfo, generating it
 * from abbreviated arguments, and refusing a file whose owner, permissions or folder would let
 * others change it. Tests write a policy at one fixed path, load it through the singleton and
 * compare both the resulting values and the log. A load starts again from the defaults, with the
 * FIPS decision as the exception that outlives it. The storage path singleton has to be there
 * while the manager works, since the location of the file comes from it. The last tests change
 * owners, modes and links under /opt, need root, and put the tree back afterwards.
 */
#include "config/XmlLocalPXPolMgr.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "config/CStoragePath.h"
#include "foundation/CAppLog.h"

namespace {

// The manager finds this location by itself, so the path here has to agree with the one it
// derives.
const std::string kPolicyPath = "/opt/veltrane/halvex/PellionLocalPolicy.xml";

// Ends before the closing '>' so that a pxversion attribute can still be added. The generator's
// expected output is built from the same start.
const char* const kRootStart =
    "<PellionLocalPolicy xmlns=\"http://schemas.xmlsoap.org/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://schemas.xmlsoap.org/encoding/ PellionLocalPolicy.xsd\"";

// An empty version leaves the attribute out altogether: Policy("", "4.0") closes the root tag with
// pxversion="4.0", Policy("") with none.
std::string Policy(const std::string& body, const std::string& version = "")
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + kRootStart +
           (version.empty() ? "" : " pxversion=\"" + version + "\"") + ">\n" + body + "\n</PellionLocalPolicy>\n";
}

// An administrator's file, unsorted, with two misplaced elements.
const char* const kSampleBody = "<BypassDownloader>true</BypassDownloader>\n"
                                "<ExcludeMacNativeCertStore>true</ExcludeMacNativeCertStore>\n"
                                "<FipsMode>true</FipsMode>\n"
                                "<RestrictPreferenceCaching>Credentials,Thumbprints</RestrictPreferenceCaching>\n"
                                "<RestrictTunnelProtocols>false</RestrictTunnelProtocols>\n"
                                "<RestrictServerCertStore>true</RestrictServerCertStore>\n"
                                "<AllowHelpUpdatesFromAnyServer>false</AllowHelpUpdatesFromAnyServer>\n"
                                "<UpdatePolicy>\n"
                                "<AllowScriptUpdatesFromAnyServer>false</AllowScriptUpdatesFromAnyServer>\n"
                                "<AuthorizedServerList>\n"
                                "<ServerName>vpn1.example.com</ServerName>\n"
                                "<ServerName>vpn2.example.com</ServerName>\n"
                                "</AuthorizedServerList>\n"
                                "</UpdatePolicy>\n"
                                "<ServerName>ignored.example.com</ServerName>";

// Holds both singletons for the length of one test, so no policy state, the FIPS decision
// included, passes from one test to the next.
class XmlLocalPXPolMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0);
        ASSERT_EQ(XmlLocalPXPolMgr::createSingletonInstance(manager), 0);
    }
    // Released in the reverse of the order of creation, so the paths outlive the manager that asks
    // them for its location. Either pointer may be null after a failed SetUp.
    void TearDown() override
    {
        if (manager != nullptr)
            manager->releaseInstance();
        if (paths != nullptr)
            paths->releaseInstance();
    }

    // Loads a file holding text, expecting rc.
    LocalPXPolicyInfo Load(const std::string& text, long rc = 0)
    {
        WriteFile(kPolicyPath, text);
        // Cleared after writing and before loading, so log checks after this call see the messages
        // of this load alone.
        capture->Clear();
        // An EXPECT, because GoogleTest's fatal assertions cannot be used in a function that
        // returns a value.
        EXPECT_EQ(manager->LoadLocalPellionPolicy(), rc);
        // Returned by value, so a test can keep one result and compare it with a later load.
        return manager->GetLocalPolicyInfo();
    }

    // Loads the policy in place (it lets untrusted applications attach): read
    // when refusal is empty, else refused, its defaults standing, and the log
    // saying why.
    void ExpectLoad(const std::string& refusal)
    {
        capture->Clear();
        EXPECT_EQ(manager->LoadLocalPellionPolicy(), refusal.empty() ? 0 : XMLLOCALPXPOLMGR_ERROR_UNEXPECTED);
        // The policy in place sets the restriction to false and the default is true, so this one
        // value tells whether the file was used.
        EXPECT_EQ(manager->GetLocalPolicyInfo().RestrictIpcToTrustedApps(), !refusal.empty());
        if (!refusal.empty()) {
            EXPECT_TRUE(capture->Contains("Refused the local policy " + kPolicyPath + ": " + refusal)) << capture->All();
        }
    }

    // Takes the arguments by value because the generator wants char pointers to writable text.
    // They point into these strings, which live until the call returns.
    bool Generate(std::vector<std::string> arguments, bool overwrite = true)
    {
        std::vector<char*> pointers;
        // Has to be a reference: with a copy, the pointer would refer to a string destroyed at the
        // end of the round.
        for (auto& argument : arguments)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr); // null entries are skipped
        capture->Clear();
        // The size counts the closing null entry, so the generator does meet it.
        return manager->GenerateLocalPolicy(pointers.data(), static_cast<int>(pointers.size()), overwrite);
    }

    ScopedLogCapture capture;
    TestLogFront front;
    CStoragePath* paths = nullptr;
    XmlLocalPXPolMgr* manager = nullptr;
};

// Spells out the policy in force when no file says otherwise. Nearly everything is permissive; the
// restriction of local communication to trusted applications is the one that starts switched on.
void ExpectDefaults(const LocalPXPolicyInfo& policy)
{
    EXPECT_EQ(policy.GetPXVersion(), "");
    EXPECT_FALSE(policy.UseFIPSMode());
    EXPECT_FALSE(policy.BypassDownloader());
    EXPECT_FALSE(policy.StrictCertTrustMode());
    EXPECT_TRUE(policy.RestrictIpcToTrustedApps());
    // The text form begins with "false", meaning no restriction, and options read from a file are
    // appended after it.
    EXPECT_EQ(policy.RestrictPrefCachingStr(), "false");
    EXPECT_EQ(policy.RestrictTunnelProtocols(), RESTRICT_TUNNEL_PROTOCOL_NONE);
    EXPECT_EQ(policy.ExcludeCertStores(), 0u);
    EXPECT_TRUE(policy.IsSoftwareUpdateAllowed() && policy.IsComplianceModuleSoftwareUpdateAllowed() &&
                policy.IsVPNProfileUpdateAllowed() && policy.IsMgmtVPNProfileUpdateAllowed() &&
                policy.IsTrellisProfileUpdateAllowed() && policy.IsServiceProfileUpdateAllowed() &&
                policy.IsScriptUpdateAllowed() && policy.IsHelpUpdateAllowed() && policy.IsResourceUpdateAllowed() &&
                policy.IsLocalizationUpdateAllowed());
    EXPECT_TRUE(policy.GetAuthorizedServerList().empty());
}

TEST_F(XmlLocalPXPolMgrTest, MissingFileGivesTheDefaults)
{
    EXPECT_FALSE(manager->LocalPolicyFileExists());
    // A missing file is not an error: the load succeeds and the defaults apply.
    EXPECT_EQ(manager->LoadLocalPellionPolicy(), 0);
    ExpectDefaults(manager->GetLocalPolicyInfo());
}

TEST_F(XmlLocalPXPolMgrTest, LoadsTheAdministratorsFile)
{
    const LocalPXPolicyInfo policy = Load(Policy(kSampleBody, "0.9"));
    EXPECT_TRUE(manager->LocalPolicyFileExists());
    EXPECT_EQ(policy.GetPXVersion(), "0.9");
    EXPECT_TRUE(policy.UseFIPSMode());
    EXPECT_TRUE(policy.BypassDownloader());
    // The sample excludes one kind of store, the Mac native one, and that single element sets all
    // these bits.
    EXPECT_EQ(policy.ExcludeCertStores(), 0x2104u);
    EXPECT_TRUE(policy.ExcludeMacNativeCertStores());
    EXPECT_FALSE(policy.ExcludeWinNativeCertStores());
    // The listed options follow the initial "false", separated by commas and in the order of the
    // file.
    EXPECT_EQ(policy.RestrictPrefCachingStr(), "false,Credentials,Thumbprints");
    EXPECT_EQ(policy.RestrictTunnelProtocols(), RESTRICT_TUNNEL_PROTOCOL_NONE);
    // A restricted server store means strict trust, though the file does not say so.
    EXPECT_TRUE(policy.StrictCertTrustMode());
    EXPECT_TRUE(policy.IsRestrictServerCertStore());
    // This element stands inside UpdatePolicy, where it belongs, so its "false" takes effect.
    EXPECT_FALSE(policy.IsScriptUpdateAllowed());
    EXPECT_TRUE(policy.IsHelpUpdateAllowed()); // misplaced, so ignored
    EXPECT_TRUE(capture->Contains("Local Policy XML structure is incorrect."));
    // The third name in the sample stands outside UpdatePolicy and is left out.
    EXPECT_EQ(policy.GetAuthorizedServerList(), (std::list<std::string>{"vpn1.example.com", "vpn2.example.com"}));
    EXPECT_TRUE(capture->Contains("FIPS mode is enabled."));
    EXPECT_FALSE(capture->Contains("is newer than the current"));

    // Every load starts from the defaults; only the FIPS decision stays.
    const LocalPXPolicyInfo reloaded = Load(Policy(""));
    // Nothing from the first file may linger: the second one is empty, so these values have to be
    // back at their defaults.
    EXPECT_FALSE(reloaded.BypassDownloader());
    EXPECT_EQ(reloaded.ExcludeCertStores(), 0u);
    EXPECT_EQ(reloaded.RestrictPrefCachingStr(), "false");
    EXPECT_TRUE(reloaded.IsScriptUpdateAllowed());
    EXPECT_TRUE(reloaded.GetAuthorizedServerList().empty());
    // Still on although the second file does not mention it.
    EXPECT_TRUE(reloaded.UseFIPSMode());
}

// The mode is fixed by the first load and holds for the life of the manager. Later loads just
// record whether the file now disagrees with it.
TEST_F(XmlLocalPXPolMgrTest, FipsModeIsDecidedByTheFirstLoad)
{
    EXPECT_TRUE(Load(Policy("<FipsMode>true</FipsMode>")).UseFIPSMode());
    EXPECT_FALSE(manager->FipsModeModifiedOnDisk());
    EXPECT_TRUE(capture->Contains("FIPS mode is enabled."));
    // The file says false, the mode stays true, and the difference is reported through
    // FipsModeModifiedOnDisk.
    EXPECT_TRUE(Load(Policy("<FipsMode>false</FipsMode>")).UseFIPSMode());
    EXPECT_TRUE(manager->FipsModeModifiedOnDisk());
    // The log gives the mode in force, not the one written in the file.
    EXPECT_TRUE(capture->Contains("FIPS mode is enabled."));
    EXPECT_TRUE(Load(Policy("<FipsMode>true</FipsMode>")).UseFIPSMode());
    // The flag follows the latest load, so it goes down again once file and mode agree.
    EXPECT_FALSE(manager->FipsModeModifiedOnDisk());
}

TEST_F(XmlLocalPXPolMgrTest, VersionNewerThanTheLibraryOnlyWarns)
{
    const std::string library = XmlLocalPXPolMgr::GetLibraryVersion();
    // The library's own version and the 4.0 format every version reads are not newer.
    for (const std::string& quiet : {library, std::string("4.0"), std::string("4,0"), std::string("3.9.1")}) {
        // The version is kept as the text in the file: "4,0" comes back with its comma.
        EXPECT_EQ(Load(Policy("<BypassDownloader>true</BypassDownloader>", quiet)).GetPXVersion(), quiet);
        EXPECT_FALSE(capture->Contains("is newer than the current")) << quiet;
    }
    const LocalPXPolicyInfo newer = Load(Policy("<BypassDownloader>true</BypassDownloader>", "99.0"));
    EXPECT_TRUE(capture->Contains("The parsed Local Security Policy File version is newer than the current Veltrane "
                                  "Halvex. Unexpected behaviors can result."));
    // The warning does not stop the load; the settings of the newer file are applied.
    EXPECT_TRUE(newer.BypassDownloader());
    // Only the root's pxversion counts.
    EXPECT_EQ(Load(Policy("<BypassDownloader pxversion=\"99.0\">true</BypassDownloader>")).GetPXVersion(), "");
    // The 99.0 in that file stood on a child element, so it was not compared with the library's
    // version either.
    EXPECT_FALSE(capture->Contains("is newer than the current"));
}

TEST_F(XmlLocalPXPolMgrTest, UnusualValuesAreHandledEntryByEntry)
{
    // One policy body with the results expected from it. A null warning means that the log is not
    // checked for that row.
    struct Case {
        const char* body;
        std::string caching;
        RestrictTunnelProtocolOption tunnel;
        unsigned int excluded;
        const char* warning; // or null
    };
    // Protocol names are accepted in any of the spellings used here, and a later element overrides
    // an earlier one if it is understood: "IPSec" then "bogus" stays IPSec, "tls" then "false"
    // ends at none. Caching options are stricter: " Thumbprints" with its blank and "credentials"
    // in lower case are unknown, while empty entries are passed over without a warning being
    // expected. In the last row "yes" is not "true", so the Windows store adds nothing to 0xC08.
    const std::vector<Case> cases = {
        {"<RestrictTunnelProtocols>TLS</RestrictTunnelProtocols>", "false", RESTRICT_TUNNEL_PROTOCOL_TLS, 0, nullptr},
        {"<RestrictTunnelProtocols>ipsec</RestrictTunnelProtocols>", "false", RESTRICT_TUNNEL_PROTOCOL_IPSEC, 0,
         nullptr},
        {"<RestrictTunnelProtocols>IPSec</RestrictTunnelProtocols>"
         "<RestrictTunnelProtocols>bogus</RestrictTunnelProtocols>",
         "false", RESTRICT_TUNNEL_PROTOCOL_IPSEC, 0, nullptr},
        {"<RestrictTunnelProtocols>tls</RestrictTunnelProtocols><RestrictTunnelProtocols>false</RestrictTunnelProtocols>",
         "false", RESTRICT_TUNNEL_PROTOCOL_NONE, 0, nullptr},
        // An entry that is not understood keeps the others in force.
        {"<RestrictPreferenceCaching>Credentials, Thumbprints</RestrictPreferenceCaching>", "false,Credentials",
         RESTRICT_TUNNEL_PROTOCOL_NONE, 0, "Ignoring unknown RestrictPreferenceCaching entry \" Thumbprints\""},
        {"<RestrictPreferenceCaching>Bogus,All,,credentials</RestrictPreferenceCaching>", "false,All",
         RESTRICT_TUNNEL_PROTOCOL_NONE, 0, "Ignoring unknown RestrictPreferenceCaching entry \"credentials\""},
        {"<RestrictPreferenceCaching>AutomaticServerSelection,</RestrictPreferenceCaching>",
         "false,AutomaticServerSelection", RESTRICT_TUNNEL_PROTOCOL_NONE, 0, nullptr},
        // Only the option "false" itself lifts them, and ends the list.
        {"<RestrictPreferenceCaching>All,false,Credentials</RestrictPreferenceCaching>", "false",
         RESTRICT_TUNNEL_PROTOCOL_NONE, 0, nullptr},
        {"<ExcludeWinNativeCertStore>yes</ExcludeWinNativeCertStore>"
         "<ExcludePemFileCertStore>true</ExcludePemFileCertStore>"
         "<ExcludeFirefoxNSSCertStore>true</ExcludeFirefoxNSSCertStore>",
         "false", RESTRICT_TUNNEL_PROTOCOL_NONE, 0xC08, nullptr},
    };
    for (const auto& c : cases) {
        // The rows share one manager and rely on every load starting from the defaults; otherwise
        // the exclusions and options would pile up from row to row.
        const LocalPXPolicyInfo policy = Load(Policy(c.body));
        EXPECT_EQ(policy.RestrictPrefCachingStr(), c.caching) << c.body;
        EXPECT_EQ(policy.RestrictTunnelProtocols(), c.tunnel) << c.body;
        EXPECT_EQ(policy.ExcludeCertStores(), c.excluded) << c.body;
        if (c.warning != nullptr) {
            EXPECT_TRUE(capture->Contains(c.warning)) << c.body << "\n" << capture->All();
        }
    }

    // Values are exact: "TRUE" is not true.
    const LocalPXPolicyInfo exact = Load(Policy("<FipsMode>TRUE</FipsMode><BypassDownloader>True</BypassDownloader>"
                                                "<UpdatePolicy><AllowHelpUpdatesFromAnyServer>no"
                                                "</AllowHelpUpdatesFromAnyServer></UpdatePolicy>"));
    EXPECT_FALSE(exact.BypassDownloader());
    // Here the inexact value works the other way: "no" is not "true", so the permission, which is
    // on by default, is withdrawn.
    EXPECT_FALSE(exact.IsHelpUpdateAllowed());
    // Server names count only inside the list inside UpdatePolicy.
    EXPECT_TRUE(Load(Policy("<AuthorizedServerList><ServerName>a</ServerName></AuthorizedServerList>"))
                    .GetAuthorizedServerList()
                    .empty());
}

// A parse that fails returns an error but keeps the settings completed before the break, so a
// caller has to look at the return code to know that the policy is partial.
TEST_F(XmlLocalPXPolMgrTest, BrokenFileKeepsWhatWasReadAndFails)
{
    // The text stops inside the end tag of FipsMode, so that element is not complete and its value
    // is not applied, unlike the one before it.
    const LocalPXPolicyInfo policy =
        Load("<PellionLocalPolicy><BypassDownloader>true</BypassDownloader><FipsMode>true</Fips", GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(policy.BypassDownloader());
    EXPECT_FALSE(policy.UseFIPSMode());
    EXPECT_TRUE(capture->Contains("Invoked Function: XmlParser::parseFile"));
    // The FIPS mode is not announced after a failed load.
    EXPECT_FALSE(capture->Contains("FIPS mode is"));
}

TEST_F(XmlLocalPXPolMgrTest, GeneratesTheFileFromArguments)
{
    // Covers the ways an argument can fail beside some that work. "ecc=TRUE" and "upscr=FALSE" are
    // written in lower case and "rtp=tls" as TLS. "bd=" has no value and does not count as the
    // first one, so "bd=true" is used and "bd=false" is reported as the duplicate.
    ASSERT_TRUE(Generate({"ecc=TRUE", "rtp=tls", "fm=yes", "zz=1", "noequals", "bd=", "bd=true", "bd=false",
                          "upscr=FALSE"}));
    EXPECT_TRUE(capture->Contains("yes is not an allowed value for policy FipsMode"));
    EXPECT_TRUE(capture->Contains("ignoring undefined abbreviation zz"));
    EXPECT_TRUE(capture->Contains(
        "ignoring invalid argument noequals. Arguments in the form policy_abbreviation=value expected"));
    EXPECT_TRUE(capture->Contains("ignoring duplicate policy arg BypassDownloader. The first value will be used"));
    // The elements do not follow the order of the arguments: bd came after ecc and rtp but is
    // written first. As an update policy setting was given without any servers, the file gets a
    // sample server list inside an XML comment, which a reader skips.
    const std::string expected = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + kRootStart +
                                 " pxversion=\"" + XmlLocalPXPolMgr::GetLibraryVersion() + "\">\n"
                                 "<BypassDownloader>true</BypassDownloader>\n"
                                 "<EnableCRLCheck>true</EnableCRLCheck>\n"
                                 "<RestrictTunnelProtocols>TLS</RestrictTunnelProtocols>\n"
                                 "<UpdatePolicy>\n"
                                 "<AllowScriptUpdatesFromAnyServer>false</AllowScriptUpdatesFromAnyServer>\n"
                                 "<!--\n"
                                 "<AuthorizedServerList>\n"
                                 "\t<ServerName>vpn.example.com</ServerName>\n"
                                 "</AuthorizedServerList>\n"
                                 "-->\n"
                                 "</UpdatePolicy>\n"
                                 "</PellionLocalPolicy>\n";
    EXPECT_EQ(ReadTextFileOrEmpty(kPolicyPath), expected);
    EXPECT_EQ(RunXmllint(kPolicyPath), 0);

    // An existing file stays unless overwriting is asked for.
    ASSERT_TRUE(Generate({"bd=false"}, false));
    // Keeping the existing file counts as success, so the log is what tells the caller that
    // nothing was generated.
    EXPECT_TRUE(capture->Contains("Local Security Policy file already exists and therefore will not be generated"));
    EXPECT_EQ(ReadTextFileOrEmpty(kPolicyPath), expected);

    // Without update-policy settings there is no UpdatePolicy at all.
    ASSERT_TRUE(Generate({"bd=false"}));
    // The commented sample list goes with it, since that is written inside the UpdatePolicy
    // element.
    EXPECT_EQ(ReadTextFileOrEmpty(kPolicyPath).find("UpdatePolicy"), std::string::npos);

    // No argument array at all is an error, unlike an array with unusable entries, which are
    // skipped one by one.
    EXPECT_FALSE(manager->GenerateLocalPolicy(nullptr, 0, true));
    EXPECT_TRUE(capture->Contains("Invalid Arguments"));
}

// What the generator writes, the reader reads back to the same values.
TEST_F(XmlLocalPXPolMgrTest, GeneratedFileReadsBackToTheSameValues)
{
    // Uses 30 abbreviations, as many as the translation table holds. The values mostly differ from
    // the defaults, so a setting lost on the way shows up. The server list mixes ';' and ',' and
    // has an empty entry, which must not become a server.
    ASSERT_TRUE(Generate({"fm=true", "bd=true", "bdl=true", "rswd=true", "rhwd=true", "rrwd=true", "rlwd=true",
                          "rwl=true", "sct=true", "ecc=true", "orc=true", "rita=false",
                          "rpc=Thumbprints,AutomaticServerSelection", "rtp=ipsec", "efn=true", "epf=true", "emn=true",
                          "ewn=true", "rsc=true", "upsu=false", "upcu=false", "upvp=false", "upmv=false", "upip=false",
                          "upsp=false", "upscr=false", "uphlp=false", "upres=false", "uploc=false",
                          "upal=a.example.com;b.example.com,,c.example.com"}));
    EXPECT_EQ(RunXmllint(kPolicyPath), 0);
    capture->Clear();
    // Loads directly instead of through Load, which would overwrite the generated file.
    ASSERT_EQ(manager->LoadLocalPellionPolicy(), 0);
    EXPECT_FALSE(capture->Contains("Local Policy XML structure is incorrect."));
    EXPECT_FALSE(capture->Contains("Ignoring unknown"));

    // The expected policy is filled by hand through the setters, without the parser, and then
    // compared getter by getter so that a failure names the setting concerned.
    LocalPXPolicyInfo expected;
    expected.PXVersion(XmlLocalPXPolMgr::GetLibraryVersion());
    expected.UseFIPSMode(true);
    expected.BypassDownloader(true);
    expected.BypassDefaultLocalization(true);
    expected.RestrictScriptWebDeploy(true);
    expected.RestrictHelpWebDeploy(true);
    expected.RestrictResourceWebDeploy(true);
    expected.RestrictLocalizationWebDeploy(true);
    expected.RestrictWebLaunchMode(true);
    expected.StrictCertTrustMode(true);
    expected.EnableCRLCheck(true);
    expected.EnableOCSPRevocation(true);
    // Set to false because true is the default; with true the test could not tell whether the
    // value had been read.
    expected.RestrictIpcToTrustedApps(false);
    // Options add up over calls, so after the next line both are in force.
    expected.RestrictPrefCaching(RESTRICT_PREF_CACHING_THUMBPRINTS);
    expected.RestrictPrefCaching(RESTRICT_PREF_CACHING_AUTOMATIC_SERVER_SELECTION);
    expected.RestrictTunnelProtocols(RESTRICT_TUNNEL_PROTOCOL_IPSEC);
    // The exclusions of the four store settings combined: 0x2104 | 0xC3 | 0xC00 | 0x8 is 0x2DCF.
    expected.ExcludeCertStores(0x2104 | 0xC3 | 0xC00 | 0x8);
    expected.SetRestrictServerCertStore(true);
    // The argument of these Lock setters has the sense of the Allow elements in the file: false
    // means that the update is not allowed, so the matching Is...Allowed getter returns false.
    expected.SetSoftwareUpdateLock(false);
    expected.SetComplianceModuleSoftwareUpdateLock(false);
    expected.SetVPNProfileUpdateLock(false);
    expected.SetMgmtVPNProfileUpdateLock(false);
    expected.SetTrellisProfileUpdateLock(false);
    expected.SetServiceProfileUpdateLock(false);
    expected.SetScriptUpdateLock(false);
    expected.SetHelpUpdateLock(false);
    expected.SetResourceUpdateLock(false);
    expected.SetLocalizationUpdateLock(false);
    for (const char* server : {"a.example.com", "b.example.com", "c.example.com"})
        expected.AddToAuthorizedServerList(server);

    const LocalPXPolicyInfo read = manager->GetLocalPolicyInfo();
    EXPECT_EQ(read.GetPXVersion(), expected.GetPXVersion());
    EXPECT_EQ(read.UseFIPSMode(), expected.UseFIPSMode());
    EXPECT_EQ(read.BypassDownloader(), expected.BypassDownloader());
    EXPECT_EQ(read.BypassDefaultLocalization(), expected.BypassDefaultLocalization());
    EXPECT_EQ(read.RestrictScriptWebDeploy(), expected.RestrictScriptWebDeploy());
    EXPECT_EQ(read.RestrictHelpWebDeploy(), expected.RestrictHelpWebDeploy());
    EXPECT_EQ(read.RestrictResourceWebDeploy(), expected.RestrictResourceWebDeploy());
    EXPECT_EQ(read.RestrictLocalizationWebDeploy(), expected.RestrictLocalizationWebDeploy());
    EXPECT_EQ(read.RestrictWebLaunchMode(), expected.RestrictWebLaunchMode());
    EXPECT_EQ(read.StrictCertTrustMode(), expected.StrictCertTrustMode());
    EXPECT_EQ(read.IsCRLCheckEnabled(), expected.IsCRLCheckEnabled());
    EXPECT_EQ(read.IsOCSPRevocationEnabled(), expected.IsOCSPRevocationEnabled());
    EXPECT_EQ(read.RestrictIpcToTrustedApps(), expected.RestrictIpcToTrustedApps());
    // Compares the combined options themselves, where the other tests look at their text form.
    EXPECT_EQ(read.RestrictPrefCaching(), expected.RestrictPrefCaching());
    EXPECT_EQ(read.RestrictTunnelProtocols(), expected.RestrictTunnelProtocols());
    EXPECT_EQ(read.ExcludeCertStores(), expected.ExcludeCertStores());
    EXPECT_EQ(read.IsRestrictServerCertStore(), expected.IsRestrictServerCertStore());
    EXPECT_EQ(read.IsSoftwareUpdateAllowed(), expected.IsSoftwareUpdateAllowed());
    EXPECT_EQ(read.IsComplianceModuleSoftwareUpdateAllowed(), expected.IsComplianceModuleSoftwareUpdateAllowed());
    EXPECT_EQ(read.IsVPNProfileUpdateAllowed(), expected.IsVPNProfileUpdateAllowed());
    EXPECT_EQ(read.IsMgmtVPNProfileUpdateAllowed(), expected.IsMgmtVPNProfileUpdateAllowed());
    EXPECT_EQ(read.IsTrellisProfileUpdateAllowed(), expected.IsTrellisProfileUpdateAllowed());
    EXPECT_EQ(read.IsServiceProfileUpdateAllowed(), expected.IsServiceProfileUpdateAllowed());
    EXPECT_EQ(read.IsScriptUpdateAllowed(), expected.IsScriptUpdateAllowed());
    EXPECT_EQ(read.IsHelpUpdateAllowed(), expected.IsHelpUpdateAllowed());
    EXPECT_EQ(read.IsResourceUpdateAllowed(), expected.IsResourceUpdateAllowed());
    EXPECT_EQ(read.IsLocalizationUpdateAllowed(), expected.IsLocalizationUpdateAllowed());
    EXPECT_EQ(read.GetAuthorizedServerList(), expected.GetAuthorizedServerList());
}

TEST_F(XmlLocalPXPolMgrTest, PolicyMapTranslatesAbbreviations)
{
    const auto map = manager->GetPolicyTransTable();
    // A new policy setting needs a new abbreviation, and this count has to grow with it. The round
    // trip test above should then use it too.
    EXPECT_EQ(map.size(), 30u);
    EXPECT_EQ(map.at("upal").elementName, "AuthorizedServerList");
    // Tells the generator whether the element goes inside UpdatePolicy or directly under the root.
    EXPECT_TRUE(map.at("upal").inUpdatePolicy);
    EXPECT_FALSE(map.at("rsc").inUpdatePolicy);
    std::string value = "ipsec";
    // Besides judging the value, the call rewrites it to the spelling used in the file, which is
    // why it is passed as a variable.
    EXPECT_TRUE(manager->valueIsAllowed(map.at("rtp"), value));
    EXPECT_EQ(value, "IPSec");
    value = "anything";
    // For the caching options any text passes at this point; unknown entries are sorted out when
    // the file is loaded.
    EXPECT_TRUE(manager->valueIsAllowed(map.at("rpc"), value));
    value = "maybe";
    EXPECT_FALSE(manager->valueIsAllowed(map.at("ecc"), value));
}

TEST_F(XmlLocalPXPolMgrTest, SingletonRefusesASecondCreation)
{
    // Starts out non-null, so the null expected below shows that the failed creation resets the
    // pointer and a caller cannot go on using an old one.
    XmlLocalPXPolMgr* second = manager;
    EXPECT_EQ(XmlLocalPXPolMgr::createSingletonInstance(second), XMLLOCALPXPOLMGR_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(second, nullptr);
    CInstanceSmartPtr<XmlLocalPXPolMgr> holder(XmlLocalPXPolMgr::acquireInstance());
    EXPECT_EQ(holder.get(), manager);
    // One acquisition comes from the creation in SetUp and one from acquireInstance.
    EXPECT_EQ(XmlLocalPXPolMgr::GetAcquisitionCount(), 2u);
}

TEST_F(XmlLocalPXPolMgrTest, NoStoragePathMeansNoLocation)
{
    // The pointer is cleared right after the release so that TearDown does not release the
    // singleton a second time.
    paths->releaseInstance();
    paths = nullptr;
    capture->Clear();
    // The error of the missing path singleton is passed on unchanged; it is not treated like a
    // missing file, which would give 0 and the defaults.
    EXPECT_EQ(manager->LoadLocalPellionPolicy(), CSTORAGEPATH_ERROR_NO_INSTANCE);
    EXPECT_TRUE(capture->Contains("Invoked Function: CInstanceSmartPtr<StoragePath>"));
    EXPECT_TRUE(capture->Contains("Invoked Function: XmlLocalPXPolMgr::getLocalSecurityPolicyDir"));
    EXPECT_EQ(manager->getLocalSecurityPolicyDir(), "");
    EXPECT_FALSE(manager->LocalPolicyFileExists());
}

// A policy another user could have written, or one in a folder others may
// write, is refused and logged, and the defaults stand: the
// trusted-application check stays on.
TEST_F(XmlLocalPXPolMgrTest, APolicyOthersCouldChangeIsRefused)
{
    // Only root may give a file to another user, so without it the rows could not be set up.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root (the sandbox)";
    const std::string root = "/opt/veltrane/halvex";
    // Each row spoils one thing about a policy that is otherwise in order. The plant function
    // returns 0 on success, as chown and chmod do, and the first row plants nothing, to show that
    // the starting point is accepted.
    const struct {
        const char* what;
        std::function<int()> plant;
        std::string refusal; // the log's reason; empty: read
    } rows[] = {
        {"as placed", [] { return 0; }, ""},
        {"owned by another user", [] { return chown(kPolicyPath.c_str(), 4321, 4321); },
         "it belongs to another user"},
        {"writable by all", [] { return chmod(kPolicyPath.c_str(), 0666); }, "it is writable by group or others"},
        {"the install root writable by its group", [&] { return chmod(root.c_str(), 0775); },
         "the install root " + root + " is refused: it is writable by group or others"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Every round first restores root folder, content, owner and mode, since the previous row
        // may have changed them and rewriting a file does not reset its owner.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        WriteFile(kPolicyPath, Policy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>"));
        ASSERT_EQ(chown(kPolicyPath.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(kPolicyPath.c_str(), 0644), 0);
        // Comes last, so none of the restoring steps can undo it.
        ASSERT_EQ(row.plant(), 0);
        ExpectLoad(row.refusal);
    }
    // The last row left the folder writable by its group, which would make later tests have their
    // policy refused.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
}

// An install root reached through links (a versioned folder, its vendor
// folder moved elsewhere) is resolved once and every folder it resolves to
// is held to the rule: its policy is read. A refusal on the resolved way
// names the install root and what it resolved to; below the root, a link is
// still refused.
TEST_F(XmlLocalPXPolMgrTest, AnInstallRootBehindLinksIsResolved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "moving the install root needs root (the sandbox)";
    namespace fs = std::filesystem;
    const std::string root = "/opt/veltrane/halvex";
    const std::string body = Policy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>");
    // Written once for all rows: the folder tree is moved and moved back with the policy inside
    // it.
    WriteFile(kPolicyPath, body);
    ASSERT_EQ(chmod(kPolicyPath.c_str(), 0644), 0);
    // Each row moves the folder named in linked to the path in moved and puts a link in its place.
    // In the second row /opt/veltrane goes to /opt/vendor/veltrane, so the link is a parent of the
    // install root and not the root itself.
    const struct {
        const char* what;
        std::string moved;  // where the named folder's content goes
        std::string linked; // the folder replaced by a link to it
        std::function<int()> plant;
        std::string refusal; // empty: read
    } rows[] = {
        {"a versioned folder", "/opt/veltrane/halvex-2.1", root, [] { return 0; }, ""},
        {"the vendor folder elsewhere", "/opt/vendor/veltrane", "/opt/veltrane", [] { return 0; }, ""},
        {"resolved into a folder all may write", "/opt/shared/halvex-2.1", root,
         [] { return chmod("/opt/shared", 0777); },
         "the install root " + root + " (/opt/shared/halvex-2.1) is refused: the folder /opt/shared above it is "
         "writable by group or others"},
        {"a link below the root", "/opt/veltrane/halvex-2.1", root,
         [&] {
             // The real policy is put beside its old name and a relative link takes that name, so
             // the content is still reachable and the link alone is the reason for the refusal.
             fs::rename(kPolicyPath, root + "/policy.xml");
             return symlink("policy.xml", kPolicyPath.c_str());
         },
         "it is not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A rename does not create missing parents, and /opt/vendor and /opt/shared do not belong
        // to the normal layout.
        fs::create_directories(fs::path(row.moved).parent_path());
        fs::rename(row.linked, row.moved);
        ASSERT_EQ(symlink(row.moved.c_str(), row.linked.c_str()), 0);
        // Runs after the move, because it changes the new parent folder or works on the policy
        // through the link.
        ASSERT_EQ(row.plant(), 0);
        ExpectLoad(row.refusal);
        // Back as it was.
        if (fs::is_symlink(kPolicyPath)) {
            // The policy is put back while the folder link still stands, since both paths lead
            // through it. Removing the policy link leaves the file it points to alone.
            fs::remove(kPolicyPath);
            fs::rename(root + "/policy.xml", kPolicyPath);
        }
        // Removes the link and not the folder behind it. The name has to be free before the real
        // folder can take it back.
        fs::remove(row.linked);
        fs::rename(row.moved, row.linked);
        // Must wait until the folder has been moved back out, as the policy tree would be deleted
        // with it otherwise. Rows that did not create these folders lose nothing, because
        // remove_all accepts a missing path.
        fs::remove_all("/opt/shared");
        fs::remove_all("/opt/vendor");
    }
}

} // namespace
