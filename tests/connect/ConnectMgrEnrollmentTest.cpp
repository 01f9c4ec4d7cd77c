// Certificate enrolment in the connection manager, over client profiles in a
// private install root: the automatic enrolment host rule, the
// get-certificate offer, the import of an enrolled PKCS #12 (made by the
// openssl command, imported into the sandbox's keychain) and its password
// prompts, and the client certificate's expiry warning.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Before the test helpers: <sys/mount.h> defines a BLOCK_SIZE macro.
#include "SessionKey.h"

#include "ApiTestSupport.h"
#include "ConnectMgrTestBed.h"
#include "TestCertificates.h"
#include "api/AgentIfc.h"
#include "api/CUserNoticeData.h"
#include "connect/LocalRequest.h"
#include "apitypes/PromptEntry.h"
#include "config/PreferenceMgr.h"
#include "config/UserPreferences.h"
#include "connect/ConnectMgr.h"
#include "crypto/CertResultCodes.h"
#include "foundation/InstallRoot.h"
#include "gateway/CertObj.h"

namespace {
// Notices and prompts as the application would see them; the default host is the test's.
class NotingInternals : public apitest::FakeInternals {
public:
    using FakeInternals::FakeInternals;
    bool isUsingEventModel() override { return false; }
    std::string getDefaultHostName() override { return defaultHost; }
    void notice(CUserNoticeData& data) override { notices.push_back(std::to_string(data.m_type) + " " + data.m_text); }
    void setUserPrompt(ConnectPromptInfo& prompt) override
    {
        std::string text = "prompt " + std::to_string(prompt.getConnectPromptType()) + " [" +
                           prompt.getSubmitButtonName() + "] " + prompt.getMessage() + ":";
        for (const PromptEntry* entry : prompt.getListPromptEntry())
            text += " " + entry->getPromptName();
        if (prompt.hasEnrollmentCA())
            text += " +get-certificate";
        prompts.push_back(text);
    }
    std::string defaultHost = "Corp";
    std::vector<std::string> notices;
    std::vector<std::string> prompts;
};

// The stores stood in for when the test forces an import's result.
class ImportingConnectMgr : public ConnectMgr {
public:
    using ConnectMgr::ConnectMgr;
    std::unique_ptr<CertObj> importPkcs12(LocalRequest& request) override
    {
        if (forced == 0)
            return ConnectMgr::importPkcs12(request);
        auto certificate = std::make_unique<CertObj>(static_cast<CCertificate*>(nullptr), CERT_OBJ_TYPE_CLIENT, false);
        certificate->m_lastResult = forced;
        return certificate;
    }
    long forced = 0;
};

// The enrolment section of a profile.
std::string Section(bool scep, const std::string& extra = "", bool button = true)
{
    return "<CertificateEnrollment>" + extra +
           (scep ? std::string("<CertificateSCEP><Name_CN>%USER%</Name_CN>") +
                       (button ? "<DisplayGetCertButton>true</DisplayGetCertButton>" : "") + "</CertificateSCEP>"
                 : std::string()) +
           "</CertificateEnrollment>";
}

class EnrollmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_keys.Make());
    }
    void TearDown() override { m_bed.Drop(); }

    // Installs the profile (the enrolment section and host entries), then
    // makes the client, which loads it, and the connection manager.
    void Start(const std::string& section, const std::string& entries)
    {
        m_bed.Drop();
        const std::string folder = HvxInstallRoot() + "/vpn/profile/";
        std::filesystem::create_directories(folder);
        WriteTextFile(folder + "corp.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n"
                                           "<ClientInitialization>" +
                                               section + "</ClientInitialization>\n<ServerList>" + entries +
                                               "</ServerList>\n</Profile>\n");
        m_bed.Build();
        m_internals = m_bed.m_internals;
        m_client = m_bed.m_client.get();
        m_mgr = m_bed.m_mgr.get();
    }
    static std::string Entry(const std::string& name, const std::string& address, const std::string& extra = "")
    {
        return "<HostEntry><HostName>" + name + "</HostName><HostAddress>" + address + "</HostAddress>" + extra +
               "</HostEntry>";
    }
    std::shared_ptr<UserPreferences> User()
    {
        CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
        std::shared_ptr<UserPreferences> file;
        EXPECT_NE(preferences.get(), nullptr);
        if (preferences.get() != nullptr) {
            EXPECT_EQ(0, preferences->getParsedPreferenceFile(PREF_SCOPE_USER, file));
        }
        return file;
    }

    // A client certificate of the test CA valid until days (and an hour)
    // from now, set by `openssl ca -startdate/-enddate`; negative: expired.
    // Its PKCS #12 under password, imported into the sandbox's keychain.
    std::unique_ptr<CertObj> Issued(int days, const std::string& password = "pw")
    {
        const std::string name = "client" + std::to_string(++m_made);
        if (m_made == 1) {
            EXPECT_TRUE(m_pki.Make("ca", TestCertRecipe::Ca("/CN=Enrolment CA")));
        }
        const time_t now = std::time(nullptr);
        const time_t start = now - (days < 0 ? 86400 * 30 : 3600);
        const time_t end = now + static_cast<time_t>(days) * 86400 + (days < 0 ? 0 : 3600);
        EXPECT_TRUE(m_pki.MakeDated(name, "/CN=" + name, "ca", TestCertificates::kClient, start, end) &&
                    m_pki.MakePkcs12(name + ".p12", name, {"ca"}, password));
        std::vector<unsigned char> bytes = m_pki.Bytes(name + ".p12");
        std::string pass = password;
        std::string store;
        auto certificate = std::make_unique<CertObj>(bytes.data(), static_cast<unsigned>(bytes.size()), pass, store,
                                                     0x540Fu);
        EXPECT_EQ(certificate->m_lastResult, 0);
        return certificate;
    }
    // A pending enrolment import of bytes, as the response loop hands it over.
    void Pending(const std::vector<unsigned char>& bytes, const std::string& password = "")
    {
        m_bytes = bytes;
        auto request = std::make_unique<LocalRequest>(LocalRequest::REQUEST_ENROLLMENT_IMPORT);
        request->m_pCertificate = m_bytes.data();
        request->m_certificateLength = static_cast<uint32_t>(m_bytes.size());
        request->m_certPassword = SecureString<std::string>(password);
        m_mgr->LocalRequestForTesting() = std::move(request);
    }

    apitest::LogCapture m_log; // first: it moves the install root to a folder of its own
    SessionKey m_keys;
    ConnectMgrTestBed<NotingInternals, ImportingConnectMgr> m_bed;
    NotingInternals* m_internals = nullptr;
    apitest::RecordingBase* m_client = nullptr;
    ImportingConnectMgr* m_mgr = nullptr;
    TestCertificates m_pki;
    int m_made = 0;
    std::vector<unsigned char> m_bytes;
};
} // namespace

// Whether the agent is told to enrol by itself: only after failed certificate
// authentication with enrolment data, when the entry's address and group (or
// the connect host) is the automatic enrolment host, in any letter case; the
// entry's own automatic host comes before the section's. A match clears the
// remembered default group when asked to.
TEST_F(EnrollmentTest, AutomaticEnrolmentHostRule)
{
    struct Row {
        const char* name;
        std::string section;
        std::string entries;
        std::string connectHost;
        std::string defaultGroup;
        bool certFailed;
        bool management;
        bool expected;
    };
    const std::string corp = Entry("Corp", "vpn.example.test", "<UserGroup>Staff</UserGroup>");
    const std::string plain = Entry("Corp", "vpn.example.test");
    const Row rows[] = {
        {"entry address and group, other case", Section(true, "<AutomaticSCEPHost>VPN.Example.test/STAFF</AutomaticSCEPHost>"),
         corp, "Corp", "Eng", true, false, true},
        {"remembered default group", Section(true, "<AutomaticSCEPHost>vpn.example.test/Eng</AutomaticSCEPHost>"),
         plain, "Corp", "Eng", true, false, true},
        {"connect host itself (a group URL)",
         Section(true, "<AutomaticSCEPHost>vpn.example.test/enrol</AutomaticSCEPHost>"), plain,
         "vpn.example.test/enrol", "", true, false, true},
        {"entry's own host first", Section(true, "<AutomaticSCEPHost>vpn.example.test/Staff</AutomaticSCEPHost>"),
         Entry("Corp", "vpn.example.test",
               "<UserGroup>Staff</UserGroup><AutomaticSCEPHost>elsewhere.example.test</AutomaticSCEPHost>"),
         "Corp", "", true, false, false},
        {"another host", Section(true, "<AutomaticSCEPHost>vpn.example.test/Other</AutomaticSCEPHost>"), corp, "Corp",
         "", true, false, false},
        {"certificate authentication did not fail",
         Section(true, "<AutomaticSCEPHost>vpn.example.test/Staff</AutomaticSCEPHost>"), corp, "Corp", "", false, false,
         false},
        {"no enrolment data", Section(false, "<AutomaticSCEPHost>vpn.example.test/Staff</AutomaticSCEPHost>"), corp,
         "Corp", "", true, false, false},
        {"management tunnel", Section(true, "<AutomaticSCEPHost>vpn.example.test/Staff</AutomaticSCEPHost>"), corp,
         "Corp", "", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.section, row.entries);
        std::shared_ptr<UserPreferences> user = User();
        ASSERT_TRUE(user);
        user->setDefaultGroup(row.defaultGroup);
        m_mgr->SetConnectHost(row.connectHost);
        m_mgr->ConnectIfcDataForTesting().m_bClientCertAuthFailed = row.certFailed;
        if (row.management)
            m_client->setOperatingMode(OM_MANAGEMENT_TUNNEL);

        EXPECT_EQ(m_mgr->ShouldAutoSCEPEnroll(false), row.expected);
        EXPECT_EQ(user->getDefaultGroup(), row.defaultGroup);
        EXPECT_EQ(m_mgr->ShouldAutoSCEPEnroll(true), row.expected);
        EXPECT_EQ(user->getDefaultGroup(), row.expected ? "" : row.defaultGroup);
    }
}

// A connect host that is no profile name is a group URL when it has a path
// other than the root; its host (and port) then selects the enrolment data.
TEST_F(EnrollmentTest, GroupUrlAndTheHostItSelects)
{
    Start(Section(true), Entry("Corp", "vpn.example.test:8443"));
    struct Row {
        const char* host;
        bool groupUrl;
        bool needs; // enrolment data found for it after a failure
    } rows[] = {
        {"Corp", false, true},
        {"vpn.example.test:8443/Staff", true, true},
        {"vpn.example.test:8443/", false, true},
        {"vpn.example.test:8443", false, true},
        {"other.example.test/Staff", true, false},
    };
    m_mgr->ConnectIfcDataForTesting().m_bClientCertAuthFailed = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        m_mgr->SetConnectHost(row.host);
        EXPECT_EQ(m_mgr->isConnectHostAGroupURL(), row.groupUrl);
        EXPECT_EQ(m_mgr->needsCertEnrollment(), row.needs);
    }
}

// The get-certificate offer: after failed certificate authentication the
// login form the gateway sends carries it when the profile has enrolment
// data and shows the button; otherwise the form comes as it is.
TEST_F(EnrollmentTest, GetCertificateOfferAfterFailedCertificateAuthentication)
{
    const char* const form = R"(<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">)"
                             R"(<opaque is-for="sg"><x>1</x></opaque><auth id="main"><message>Log in</message>)"
                             R"(<form method="post" action="/"><input type="text" name="username" label="U"/>)"
                             R"(<input type="password" name="password" label="P"/></form></auth></config-auth>)";
    struct Row {
        const char* name;
        std::string section;
        bool failed;
        bool offered;
    } rows[] = {
        {"failed, enrolment data with the button", Section(true), true, true},
        {"not failed", Section(true), false, false},
        {"no button", Section(true, "", false), true, false},
        {"no enrolment data", Section(false), true, false},
        {"no enrolment section", "", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.section, Entry("Corp", "vpn.example.test"));
        User()->setDefaultHostName("Corp");
        m_mgr->AggAuthForTesting().m_aggAuthMarker = "1";
        ConnectIfcData& record = m_mgr->ConnectIfcDataForTesting();
        record.m_contentType = CONTENT_XML;
        record.setResponseType(RESPONSE_CONNECTED);
        record.setResponseString(form);
        record.setEnrollmentCAHref("/left-over");
        m_mgr->SetCertAuthFailedForTesting(row.failed);
        const char* const found = "Found SCEP profile data, enabling get cert button";
        const size_t before = m_log.Count(found);
        EXPECT_TRUE(m_mgr->processIfcData());
        ASSERT_EQ(m_internals->prompts.size(), 1u);
        EXPECT_EQ(m_internals->prompts[0].find("+get-certificate") != std::string::npos, row.offered)
            << m_internals->prompts[0];
        EXPECT_EQ(m_log.Count(found) > before, row.offered);
        // The offer enrols through the profile's data, not a CA of the gateway.
        if (row.offered) {
            EXPECT_FALSE(record.hasEnrollmentCAHref());
        }
    }
}

// The enrolled certificate's import by its result: a wrong PKCS #12 password
// asks for the import password, a store that needs its password asks for that
// one (the request waits for the answer in both), anything else ends the
// request with the failure notices.
TEST_F(EnrollmentTest, ImportResultsAndTheirPrompts)
{
    Start(Section(false), Entry("Corp", "vpn.example.test"));
    ASSERT_TRUE(m_pki.Ready());
    ASSERT_TRUE(m_pki.Make("ca", TestCertRecipe::Ca("/CN=Enrolment CA")));
    ASSERT_TRUE(m_pki.Make("leaf", TestCertRecipe::Leaf("/CN=leaf", "ca", TestCertificates::kClient)));
    ASSERT_TRUE(m_pki.MakePkcs12("leaf.p12", "leaf", {"ca"}, "imp0rt-Pw"));
    const std::vector<unsigned char> pkcs12 = m_pki.Bytes("leaf.p12");

    struct Row {
        const char* name;
        std::vector<unsigned char> bytes;
        long forced; // 0: the real stores
        bool goesOn;
        const char* prompt; // "" none
        std::vector<std::string> notices;
    };
    const Row rows[] = {
        {"wrong PKCS #12 password", pkcs12, 0, true,
         "prompt 3 [Import] Please enter the password for certificate import.: password", {}},
        {"store password needed", pkcs12, CERTSTORE_ERROR_BAD_PASSWORD, true,
         "prompt 1 [Connect] Please enter your Certificate store password.: certstorepswd", {}},
        {"not a PKCS #12", {'n', 'o', 't'}, 0, false, "",
         {"3 Certificate Enrollment - Certificate import has failed.",
          "0 Certificate Enrollment - Certificate import has failed."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_internals->prompts.clear();
        m_internals->notices.clear();
        m_mgr->forced = row.forced;
        Pending(row.bytes, "not-the-password");
        EXPECT_EQ(m_mgr->processCertImport(false), row.goesOn);
        EXPECT_EQ(m_internals->prompts.size(), *row.prompt != '\0' ? 1u : 0u);
        if (!m_internals->prompts.empty()) {
            EXPECT_EQ(m_internals->prompts[0], row.prompt);
        }
        EXPECT_EQ(m_internals->notices, row.notices);
        std::unique_ptr<LocalRequest>& request = m_mgr->LocalRequestForTesting();
        EXPECT_EQ(request != nullptr, row.goesOn);
        if (request) {
            EXPECT_FALSE(request->m_bNoPasswordPrompt) << "waits for the user";
        }
        EXPECT_FALSE(m_log.Contains("not-the-password"));
    }

    m_mgr->LocalRequestForTesting().reset();
    EXPECT_FALSE(m_mgr->processCertImport(false));
    EXPECT_TRUE(m_log.Contains("No Certificate request to process."));
}

// The expiry warning of the client certificate, against the default host's
// threshold: days left at most the threshold warn, with the day count; an
// expired certificate, more days left, enrolment data or no enrolment section
// do not.
TEST_F(EnrollmentTest, ExpiryWarningThresholds)
{
    ASSERT_TRUE(m_pki.Ready());
    struct Row {
        const char* name;
        std::string section;
        int daysLeft;
        bool expiring;
        const char* notice; // "" none
    } rows[] = {
        {"7 days, threshold 14", Section(false, "<CertificateExpirationThreshold>14</CertificateExpirationThreshold>"),
         7, true, "0 Your VPN client certificate will expire in 7 days."},
        {"0 days, threshold 14", Section(false, "<CertificateExpirationThreshold>14</CertificateExpirationThreshold>"),
         0, true, "0 Your VPN client certificate will expire in 0 days."},
        {"7 days, threshold 7", Section(false, "<CertificateExpirationThreshold>7</CertificateExpirationThreshold>"), 7,
         true, "0 Your VPN client certificate will expire in 7 days."},
        {"8 days, threshold 7", Section(false, "<CertificateExpirationThreshold>7</CertificateExpirationThreshold>"), 8,
         false, ""},
        {"enrolment data: the offer serves instead",
         Section(true, "<CertificateExpirationThreshold>14</CertificateExpirationThreshold>"), 7, true, ""},
        {"no enrolment section", "", 7, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.section, Entry("Corp", "vpn.example.test"));
        std::unique_ptr<CertObj> certificate = Issued(row.daysLeft);
        long days = -2;
        EXPECT_EQ(m_mgr->isCertExpiringWithinThreshold(certificate.get(), days), row.expiring);
        EXPECT_EQ(days, row.daysLeft);
        m_mgr->warnClientCertExpiry(certificate.get());
        EXPECT_EQ(m_internals->notices,
                  *row.notice != '\0' ? std::vector<std::string>{row.notice} : std::vector<std::string>{});
    }

    // Expired: only the log line.
    Start(Section(false, "<CertificateExpirationThreshold>14</CertificateExpirationThreshold>"),
          Entry("Corp", "vpn.example.test"));
    std::unique_ptr<CertObj> expired = Issued(-1);
    long days = 0;
    EXPECT_FALSE(m_mgr->isCertExpiringWithinThreshold(expired.get(), days));
    EXPECT_TRUE(m_log.Contains("Certificate is expired"));
    m_mgr->warnClientCertExpiry(expired.get());
    EXPECT_TRUE(m_internals->notices.empty());
    EXPECT_FALSE(m_mgr->isCertExpiringWithinThreshold(nullptr, days));
}
