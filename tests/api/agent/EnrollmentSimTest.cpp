// Certificate enrollment against hvx-agent-sim: the simulator's enrollment
// messages reach the client's enrollment interface over the real IPC, and
// the library's answers and its enrollment start reach the simulator.
#include <gtest/gtest.h>

#ifdef HVX_AGENT_SIM_PATH
#include <openssl/x509.h>

#include <filesystem>

#include "AgentTestSupport.h"
#include "gateway/SCEPIfc.h"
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

// The DER of CN=<common>, O=<organization>, made by OpenSSL alone.
std::string ExpectedNameHex(const std::string& common, const std::string& organization)
{
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common.c_str()), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(organization.c_str()), -1, -1, 0);
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    std::string hex = length > 0 ? Hex(der, static_cast<size_t>(length)) : std::string();
    OPENSSL_free(der);
    X509_NAME_free(name);
    return hex;
}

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
                                      "\"distName\":\"" + ExpectedNameHex("Sim Device", "Example") + "\"",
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

} // namespace
#endif
