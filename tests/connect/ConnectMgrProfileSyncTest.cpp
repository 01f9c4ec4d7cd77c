// The profile the gateway names, the check of the local copy against its
// hash, and the gateway's client-services port, as tables over the login's
// config part, configuration cookies and profile files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "ConnectMgrTestBed.h"
#include "Sha1sum.h"
#include "api/AgentIfc.h"
#include "config/ProfileMgr.h"
#include "connect/ConnectMgr.h"
#include "gateway/ConnectIfc.h"
#include "gateway/ConnectIfcData.h"
#include "gateway/XmlAggAuthMgr.h"

namespace connect_mgr_profile_sync_test {

namespace {
// The literal is too large for a signed 32-bit int, so it starts as unsigned. The cast gives a
// negative value where long has 32 bits and a positive one where it has 64, and results are
// compared after that same conversion.
constexpr long kUnexpected = static_cast<long>(0xFE3D0009);
constexpr long kMismatch = static_cast<long>(0xFE3D000A);

// A complete reply whose config part holds children.
std::string Complete(const std::string& children)
{
    // The children go in as raw text between the config tags, so callers must pass well-formed
    // XML. An unescaped ampersand or an open element would make the parse in UseConfigPart fail.
    return R"(<config-auth client="vpn" type="complete" aggregate-auth-version="2"><session-id>I</session-id>)"
           R"(<session-token>T</session-token><auth id="success"><message>ok</message></auth>)"
           R"(<config client="vpn" type="private">)" +
           children + "</config></config-auth>";
}

std::string Manifest(const std::string& files)
{
    // All files end up inside a single vpn-profile element. Two File results joined together
    // therefore become sibling entries of one profile, which is how a row offers a user and a
    // vpn-mgmt file side by side.
    return "<vpn-profile-manifest><vpn-profile>" + files + "</vpn-profile></vpn-profile-manifest>";
}

std::string File(const std::string& type, const std::string& uri, const std::string& hash)
{
    return R"(<file service-type=")" + type + R"("><uri>)" + uri + "</uri><hash>" + hash + "</hash></file>";
}

class ConnectMgrProfileSync : public ::testing::Test, protected ConnectMgrTestBed<> {
protected:
    void SetUp() override { Build(); }
    void TearDown() override { Drop(); }
    // Parses a complete reply into the manager's aggregate authentication state, where
    // getProfileConfiguredOnSG can then find the manifest. It returns void because ASSERT_EQ can
    // only be used in functions that do.
    void UseConfigPart(const std::string& children)
    {
        m_mgr->AggAuthForTesting().m_aggAuthMarker = "1";
        XmlAggAuthMgr parser;
        ASSERT_EQ(0, m_mgr->AggAuthForTesting().processXML(Complete(children), parser, false));
    }

    ScopedLogCapture m_capture;
};
} // namespace

// Each row: where the gateway names the profile, and the file name, hash and
// location the manager takes from it.
TEST_F(ConnectMgrProfileSync, TheProfileTheGatewayNames)
{
    // The log field is a substring to look for. An empty one is found at position 0 of any text,
    // so such a row makes no demand on the log.
    struct Row {
        const char* name;
        std::string configPart; // empty: no aggregate authentication
        std::string cookie;
        bool managementTunnel;
        long rc;
        std::string file, hash, url, log;
    };
    const Row rows[] = {
        {"user entry of the manifest", Manifest(File("user", "/profiles/Corp.xml", "AB12")), "", false, 0,
         "Corp.xml", "AB12", "/profiles/Corp.xml", "Corp.xml"},
        {"management tunnel takes only the vpn-mgmt entry",
         Manifest(File("user", "/u.xml", "1") + File("vpn-mgmt", "/m/Mgmt.xml", "2")), "", true, 0, "Mgmt.xml", "2",
         "/m/Mgmt.xml", ""},
        {"management tunnel with a user entry alone", Manifest(File("user", "/u.xml", "1")), "", true, kUnexpected,
         "", "", "", "VPN Profile entry not present"},
        {"no manifest", "<vpn-base-config/>", "", false, kUnexpected, "", "", "",
         "VPN Profile Manifest entry not present"},
        {"cookie: base with a slash and location with one", "", "bu:https%3A%2F%2Fgw%2Fbase%2F&fu:%2Fp%2Fa.xml&fh:CD",
         false, 0, "a.xml", "CD", "https://gw/base//p/a.xml", ""},
        {"cookie: base without a slash, location without any", "", "bu:https%3A%2F%2Fgw&fu:plain.xml", false, 0,
         "plain.xml", "", "https://gw/plain.xml", ""},
        {"cookie without a profile", "", "iu:1", false, 0, "", "", "", "does not have a client profile"},
        {"a location naming a parent folder is refused", "", "bu:%2F&fu:%2Fa%2F..", false, kUnexpected, "", "", "",
         "names no file"},
        {"a location ending in a slash is refused", Manifest(File("user", "/profiles/", "AB")), "", false,
         kUnexpected, "", "", "", "names no file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new client and manager. Otherwise the parsed manifest, the cookie or the
        // management tunnel mode of one row would decide the next one.
        TearDown();
        SetUp();
        m_capture->Clear();
        if (!row.configPart.empty())
            UseConfigPart(row.configPart);
        m_mgr->ConnectIfcDataForTesting().setConfigCookie(row.cookie);
        if (row.managementTunnel)
            m_client->setOperatingMode(OM_MANAGEMENT_TUNNEL);
        // The outputs start as "x" so that a row expecting empty strings proves the call cleared
        // them, on failure as well as when no profile is named.
        std::string file = "x", hash = "x", url = "x";
        EXPECT_EQ(row.rc, m_mgr->getProfileConfiguredOnSG(file, hash, url));
        EXPECT_EQ(row.file, file);
        EXPECT_EQ(row.hash, hash);
        EXPECT_EQ(row.url, url);
        EXPECT_NE(m_capture->All().find(row.log), std::string::npos) << m_capture->All();
    }
}

// The local copy against the gateway's hash, made with sha1sum: exact, upper
// case only; a missing file fails even without a hash.
TEST_F(ConnectMgrProfileSync, TheLocalProfileAgainstTheGatewaysHash)
{
    // The folder is taken for the client's own tunnel scope, and the file name is appended to it
    // directly, without adding a separator.
    const std::string folder = ProfileMgr::getProfileDir(m_client->getVpnTunnelScope());
    ASSERT_FALSE(folder.empty());
    std::filesystem::create_directories(folder);
    WriteTextFile(folder + "Corp.xml", "<?xml version=\"1.0\"?>\n<Profile><Hosts/></Profile>\n");
    const std::string lower = Sha1sumOf(folder + "Corp.xml");
    ASSERT_EQ(lower.size(), 40u);
    const std::string upper = Sha1sumOf(folder + "Corp.xml", true);
    ASSERT_NE(upper, lower) << "the hash needs a letter to tell the cases apart";

    struct Row {
        const char* file;
        std::string hash;
        long rc;
    };
    // Cutting the hash to 39 of its 40 digits must fail, so a matching prefix is not enough. An
    // empty file name passes whatever the hash, because there is nothing to check, while .. is a
    // mismatch even without a hash.
    const Row rows[] = {
        {"Corp.xml", upper, 0},
        {"Corp.xml", lower, kMismatch},
        {"Corp.xml", upper.substr(0, 39), kMismatch},
        {"Corp.xml", "", 0},
        {"Absent.xml", "", kMismatch},
        {"Absent.xml", upper, kMismatch},
        {"", "ANY", 0},
        {"..", "", kMismatch},
    };
    // These rows share one manager and one Corp.xml, so no row may change or remove the file the
    // later ones rely on.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + row.hash);
        EXPECT_EQ(row.rc, m_mgr->verifyAndSync("", row.file, row.hash));
    }
}

// The gateway's client-services port of an IKEv2 login.
TEST_F(ConnectMgrProfileSync, TheClientServicesPort)
{
    struct Row {
        const char* port;
        bool httpForbidden;
        const char* recordPort;
        const char* log;
    };
    // Only the exact text "0" forbids HTTP. "00" has the same numeric value but is logged as
    // invalid, as is 65536, one above the highest port. 443 is accepted silently and leaves the
    // record's port empty, while 8443 is stored.
    const Row rows[] = {
        {"0", true, "", "HTTP access is not allowed due to SG policy."},
        {"00", false, "", "Invalid Client Services port (00)"},
        {"65536", false, "", "Invalid Client Services port (65536)"},
        {"443", false, "", ""},
        {"8443", false, "8443", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        TearDown();
        SetUp();
        m_capture->Clear();
        // The type has to be set after the rebuild, since it belongs to the manager that SetUp has
        // just made.
        m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_IKEV2);
        m_mgr->handleClientServicesPort(row.port);
        ASSERT_NE(m_mgr->getConnectIfc(), nullptr);
        EXPECT_EQ(row.httpForbidden, m_mgr->getConnectIfc()->isHttpNotAllowed());
        EXPECT_EQ(row.recordPort, m_mgr->ConnectIfcDataForTesting().getPort());
        EXPECT_NE(m_capture->All().find(row.log), std::string::npos) << m_capture->All();
    }
    // Any other kind of connection keeps HTTP and the port.
    TearDown();
    // The rebuild drops the IKEv2 type set in the loop. The same "0" that forbade HTTP there must
    // then have no such effect.
    SetUp();
    m_mgr->handleClientServicesPort("0");
    ASSERT_NE(m_mgr->getConnectIfc(), nullptr);
    EXPECT_FALSE(m_mgr->getConnectIfc()->isHttpNotAllowed());
}

}  // namespace connect_mgr_profile_sync_test
