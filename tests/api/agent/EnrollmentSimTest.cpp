// Certificate enrollment against hvx-agent-sim: the simulator's enrollment
// messages reach the client's enrollment interface over the real IPC, and
// the library's answers and its enrollment start reach the simulator.
#include <gtest/gtest.h>

#ifdef HVX_AGENT_SIM_PATH
#include <openssl/x509.h>

#include <filesystem>

#include "AgentTestSupport.h"
#include "TestCertificates.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "crypto/CCollectiveCertStore.h"
#include "crypto/CFileCertStore.h"
#include "crypto/CMacCertStore.h"
#include "crypto/CertResultCodes.h"
#include "gateway/CertObj.h"
#include "api/SCEPIfc.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

using namespace agenttest;

namespace {

std::string Hex(const unsigned char* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t index = 0; index < count; ++index) {
        hex += digits[bytes[index] >> 4];
        hex += digits[bytes[index] & 15];
    }
    return hex;
}

// The DER of a name of these entries in order, made by OpenSSL alone.
std::string ExpectedNameHex(std::initializer_list<std::pair<const char*, std::string>> entries)
{
    X509_NAME* name = X509_NAME_new();
    for (const auto& [field, value] : entries)
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0);
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    std::string hex = length > 0 ? Hex(der, static_cast<size_t>(length)) : std::string();
    OPENSSL_free(der);
    X509_NAME_free(name);
    return hex;
}

// The user's keychain as a store that wants its own password for imports
// (the keychain stand-in never asks for one).
const char* const kStorePassword = "St0re!pass";
class PasswordKeychain : public CMacCertStore {
public:
    PasswordKeychain(long& result, const std::string& user, unsigned int type) : CMacCertStore(result, user, type) {}
    long ImportPKCS12(unsigned int length, const unsigned char* data, const std::string& password,
                      const std::string& storePassword, CCertificate*& certificate) override
    {
        if (storePassword != kStorePassword)
            return CERTSTORE_ERROR_BAD_PASSWORD;
        return CMacCertStore::ImportPKCS12(length, data, password, storePassword, certificate);
    }
};
struct PasswordKeychainScope {
    PasswordKeychainScope()
    {
        CCollectiveCertStore::SetMemberStoreFactoryForTesting(
            [](long& result, const std::string& user, unsigned int type) -> CCertStore* {
                if (type == CERT_STORE_MAC)
                    return new PasswordKeychain(result, user, type);
                if (type == CERT_STORE_MAC_SCARD || type == CERT_STORE_MAC_SYSTEM)
                    return new CMacCertStore(result, user, type);
                return new CFileCertStore(result, user, type);
            });
    }
    ~PasswordKeychainScope() { CCollectiveCertStore::SetMemberStoreFactoryForTesting(nullptr); }
};

// Internals that show the enrollment prompt and the enrolled certificate,
// and take the application's answer to the prompt the way the client hands
// it on while it enrolls.
class EnrollingInternals : public RecordingInternals {
public:
    EnrollingInternals(ClientIfcBase* owner, Heard& heard) : RecordingInternals(owner, heard), m_heard(heard) {}
    void setUserPrompt(ConnectPromptInfo& prompt) override
    {
        std::string text = "prompt";
        for (const PromptEntry* entry : prompt.getListPromptEntry())
            text += " " + entry->getPromptName() + " " + entry->getPromptLabel();
        m_heard.Add(text);
    }
    void setEnrollClientCert(CertObj* certificate) override
    {
        m_heard.Add("enrolled " + certificate->getCertThumbprint());
        delete certificate;
    }
    long Answer(const std::string& name, const std::string& value)
    {
        ConnectPromptInfo answers("Enroll");
        answers.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
        answers.addPromptEntry(new PromptEntry(name, name, name == "username" ? PROMPT_INPUT : PROMPT_PASSWORD, value,
                                               PromptEntryBase::EmptyLabelValues));
        return m_pSCEPIfc ? m_pSCEPIfc->ProcessSCEPInfoFromPrompt(answers) : SCEPIFC_ERROR_NULL_POINTER;
    }

private:
    Heard& m_heard;
};

class EnrollmentSim : public ::testing::Test {
protected:
    void TearDown() override
    {
        m_client.reset();
        m_sim.Stop();
    }
    std::string Record() const
    {
        std::string text;
        for (const std::string& line : m_sim.LogLines())
            text += line + "\n";
        return text + m_sim.Errors();
    }

    // The client profile of gateway.test whose enrollment names the subject
    // by its common name alone.
    static void WriteEnrollmentProfile(const std::string& commonName)
    {
        const std::string profile = HvxInstallRoot() + "/vpn/profile/enroll.xml";
        std::filesystem::create_directories(std::filesystem::path(profile).parent_path());
        WriteTextFile(profile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n"
                               "<CertificateEnrollment><CertificateSCEP><Name_CN>" + commonName +
                                   "</Name_CN></CertificateSCEP></CertificateEnrollment>\n</ClientInitialization>\n"
                                   "<ServerList><HostEntry><HostName>Gateway</HostName><HostAddress>gateway.test"
                                   "</HostAddress></HostEntry></ServerList>\n</Profile>\n");
    }
    // The next client's internals record prompts and the enrolled certificate.
    void UseEnrollingInternals(std::atomic<EnrollingInternals*>& internals)
    {
        SetClientIfcInternalFactoryForTesting([&](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            auto made = std::make_unique<EnrollingInternals>(owner, m_scope.heard);
            internals = made.get();
            m_scope.latest = made.get();
            return made;
        });
    }

    apitest::LogCapture m_log; // first: it moves the install root to a folder of its own
    ScopedTempDir m_folder;
    AgentSimProcess m_sim{m_folder};
    InternalsScope m_scope;
    std::unique_ptr<apitest::RecordingBase> m_client;
};

TEST_F(EnrollmentSim, AgentsRequestsAreAnsweredAndTheEnrollmentStartReachesIt)
{
    const std::string profile = HvxInstallRoot() + "/vpn/profile/enroll.xml";
    std::filesystem::create_directories(std::filesystem::path(profile).parent_path());
    WriteTextFile(profile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n"
                           "<CertificateEnrollment><CertificateSCEP><Name_CN>Sim Device</Name_CN>"
                           "<Company_O>Example</Company_O></CertificateSCEP></CertificateEnrollment>\n"
                           "</ClientInitialization>\n<ServerList><HostEntry><HostName>Gateway</HostName>"
                           "<HostAddress>gateway.test</HostAddress></HostEntry></ServerList>\n</Profile>\n");
    ASSERT_TRUE(m_sim.Start({"--send", "scep-status 1", "--send", "scep-info-request gateway.test", "--send",
                             "scep-info-request unknown.test"}))
        << m_sim.Errors();
    m_client = std::make_unique<apitest::RecordingBase>();
    ASSERT_TRUE(m_scope.Agent()->AgentAttach(true, false)) << Record();

    EXPECT_TRUE(m_scope.heard.WaitFor("notice 3 Certificate Enrollment - Initiating, Please Wait.")) << Record();
    EXPECT_TRUE(m_sim.WaitForLogLine({"\"event\":\"answer\"", "\"id\":27", "\"status\":\"0x00000000\"",
                                      "\"distName\":\"" + ExpectedNameHex({{"CN", "Sim Device"}, {"O", "Example"}}) + "\"",
                                      "\"caPassword\":false"}))
        << Record();
    // A host whose profile has no enrollment section gets a failure, not silence.
    EXPECT_TRUE(m_sim.WaitForLogLine({"\"event\":\"answer\"", "\"id\":27", "\"status\":\"0xfe6e000a\""}))
        << Record();

    // The library's enrollment start carries the SCEP host URL (attribute 2).
    SCEPIfc enrollment(*m_client, *m_scope.Agent());
    std::string host = "https://gateway.test/scep";
    ASSERT_EQ(0, enrollment.InformAgentLegacyRequest(host));
    const std::string hostHex = Hex(reinterpret_cast<const unsigned char*>(host.c_str()), host.size());
    EXPECT_TRUE(m_sim.WaitForLogLine({"\"dir\":\"in\"", "\"id\":31,", "\"t\":2,", hostHex})) << Record();
}

// An enrollment from the agent's request to the delete: the subject name
// after the user gave the missing name, progress notices, the issued
// certificate imported after the store asked for its password, its validity
// in days, and its removal.
TEST_F(EnrollmentSim, EnrollmentRunsFromRequestThroughImportValidityAndDelete)
{
    TestCertificates pki;
    ASSERT_TRUE(pki.Ready());
    ASSERT_TRUE(pki.Make("ca", TestCertRecipe::Ca("/CN=Sim Enroll CA")));
    ASSERT_TRUE(pki.Make("issued", TestCertRecipe::Leaf("/CN=carol", "ca", TestCertificates::kClient)));
    const std::string thumbprint = pki.Thumbprint("issued");
    ASSERT_EQ(40u, thumbprint.size());

    WriteEnrollmentProfile("%USER%");
    PasswordKeychainScope keychain;
    std::atomic<EnrollingInternals*> internals{nullptr};
    UseEnrollingInternals(internals);
    ASSERT_TRUE(m_sim.Start({"--send", "scep-status 1", "--send", "scep-info-request gateway.test", "--send",
                             "scep-await", "--send", "scep-status 2", "--send",
                             "scep-import " + pki.Path("issued.pem") + " " + pki.Path("issued.key"), "--send",
                             "scep-await", "--send", "scep-status 4", "--send", "scep-expiry " + thumbprint, "--send",
                             "scep-await", "--send", "scep-delete " + thumbprint, "--send",
                             "scep-expiry " + thumbprint}))
        << m_sim.Errors();
    m_client = std::make_unique<apitest::RecordingBase>();
    ASSERT_NE(internals.load(), nullptr);
    ASSERT_TRUE(m_scope.Agent()->AgentAttach(true, false)) << Record();
    Heard& heard = m_scope.heard;

    // The profile's name needs the user: the library asks before it answers.
    ASSERT_TRUE(heard.WaitFor("notice 3 Certificate Enrollment - Initiating, Please Wait.")) << Record();
    ASSERT_TRUE(heard.WaitFor("prompt username Username:")) << Record();
    EXPECT_TRUE(internals.load()->isOperatingMode(OM_ENROLLMENT_REDIRECT));
    EXPECT_TRUE(m_sim.LogLines({"\"event\":\"answer\"", "\"id\":27"}).empty()) << Record();
    ASSERT_EQ(0, internals.load()->Answer("username", "carol"));
    EXPECT_TRUE(m_sim.WaitForLogLine({"\"event\":\"answer\"", "\"status\":\"0x00000000\"", "\"type\":2",
                                      "\"distName\":\"" + ExpectedNameHex({{"CN", "carol"}}) + "\"", "\"caPassword\":false",
                                      "\"importPassword\":true"}))
        << Record();

    // The issued certificate: the store wants its password first.
    ASSERT_TRUE(heard.WaitFor("notice 3 Certificate Enrollment - Request forwarded.")) << Record();
    ASSERT_TRUE(heard.WaitFor("prompt certstorepw Store Password:")) << Record();
    EXPECT_EQ(1u, m_sim.LogLines({"\"event\":\"answer\"", "\"id\":27"}).size()) << Record();
    ASSERT_EQ(0, internals.load()->Answer("certstorepw", kStorePassword));
    EXPECT_TRUE(m_sim.WaitForLogLine({"\"event\":\"answer\"", "\"status\":\"0x00000000\"", "\"type\":3"}))
        << Record();
    EXPECT_TRUE(heard.WaitFor("enrolled " + thumbprint)) << Record();
    EXPECT_EQ(2u, heard.Count("notice 3 Certificate Enrollment - Storing Certificate.")) << Record();
    EXPECT_EQ(1u, heard.Count("notice 3 Certificate Enrollment - Certificate successfully imported.")) << Record();

    // Its validity in days (made moments ago for 30 days), then its removal:
    // asked again, the agent hears that no such certificate exists.
    EXPECT_TRUE(m_sim.WaitForLogLine({"\"event\":\"answer\"", "\"status\":\"0xfe6e000a\"", "\"type\":2"}))
        << Record();
    const std::vector<std::string> validity =
        m_sim.LogLines({"\"event\":\"answer\"", "\"status\":\"0x00000000\"", "\"type\":2,\"days\":"});
    ASSERT_EQ(1u, validity.size()) << Record();
    EXPECT_TRUE(validity[0].find("\"days\":29,") != std::string::npos ||
                validity[0].find("\"days\":30,") != std::string::npos)
        << validity[0];
    EXPECT_FALSE(internals.load()->isOperatingMode(OM_ENROLLMENT_REDIRECT));
    EXPECT_NE(0, CertObj(thumbprint, CERT_OBJ_TYPE_CLIENT, false).m_lastResult);
    EXPECT_TRUE(m_log.ContainsRecord({"deleted at the agent's request", thumbprint})) << m_log.All();

    // Secrets stay out of both logs and off the wire in the clear.
    for (const std::string& text : {m_log.All(), Record()})
        EXPECT_EQ(text.find(kStorePassword), std::string::npos);
    m_client.reset();
    SetClientIfcInternalFactoryForTesting(nullptr);
}

// The issued certificate comes protected by the password of this enrollment
// when the agent sends that password along with it, and by the configured
// import password from an agent that sends none; the log says which was
// used, never the password.
class EnrollmentImportPassword : public EnrollmentSim, public ::testing::WithParamInterface<bool> {};

TEST_P(EnrollmentImportPassword, TheIssuedCertificateOpensWithThePasswordTheAgentUsed)
{
    const bool configured = GetParam();
    TestCertificates pki;
    ASSERT_TRUE(pki.Ready());
    ASSERT_TRUE(pki.Make("ca", TestCertRecipe::Ca("/CN=Sim Enroll CA")));
    ASSERT_TRUE(pki.Make("issued", TestCertRecipe::Leaf("/CN=dave", "ca", TestCertificates::kClient)));
    const std::string thumbprint = pki.Thumbprint("issued");

    WriteEnrollmentProfile("dave");
    std::atomic<EnrollingInternals*> internals{nullptr};
    UseEnrollingInternals(internals);
    ASSERT_TRUE(m_sim.Start({"--send", "scep-info-request gateway.test", "--send", "scep-await", "--send",
                             "scep-import " + pki.Path("issued.pem") + " " + pki.Path("issued.key") +
                                 (configured ? " configured" : ""),
                             "--send", "scep-await"}))
        << m_sim.Errors();
    m_client = std::make_unique<apitest::RecordingBase>();
    ASSERT_NE(internals.load(), nullptr);
    ASSERT_TRUE(m_scope.Agent()->AgentAttach(true, false)) << Record();
    Heard& heard = m_scope.heard;

    EXPECT_TRUE(m_sim.WaitForLogLine({"\"event\":\"answer\"", "\"status\":\"0x00000000\"", "\"type\":3"}))
        << Record();
    EXPECT_TRUE(heard.WaitFor("enrolled " + thumbprint)) << Record();
    EXPECT_EQ(1u, heard.Count("notice 3 Certificate Enrollment - Certificate successfully imported.")) << Record();
    const char* const sent = "was opened with the password the agent sent for this enrollment";
    const char* const installed = "was opened with the configured import password";
    EXPECT_EQ(m_log.Contains(sent), !configured) << m_log.All();
    EXPECT_EQ(m_log.Contains(installed), configured) << m_log.All();
    for (const std::string& text : {m_log.All(), Record()})
        EXPECT_EQ(text.find(HVX_ENROLL_IMPORT_PASSWORD), std::string::npos);
    m_client.reset();
    SetClientIfcInternalFactoryForTesting(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Agents, EnrollmentImportPassword, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ConfiguredPassword" : "PasswordSentAlong"; });

} // namespace
#endif
