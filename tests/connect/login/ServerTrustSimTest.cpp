// Server-certificate trust from the application's side: gateway-sim presents
// certificates made by the openssl command, a test application answers the
// certificate warning and the blocked notice, and the attempt's outcome, the
// questions asked, the user preference file and the agent's notices are read
// back. Runs in the sandbox with hvx-agent-sim.
#include <gtest/gtest.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "api/AgentIfc.h"
#include "apitypes/ApiUtil.h"
#include "apitypes/PromptEntry.h"
#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "LoginSimSupport.h"
#include "TestCertificates.h"
#include "TrustedMachineCa.h"
#include "config/CStoragePath.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace server_trust_sim_test {

namespace {
using Clock = std::chrono::steady_clock;
const std::string kRoot = "/opt/veltrane/halvex";
// Given both to the gateway, as alice's password in Start, and to the client, which fills the
// login form with it. The two uses must stay the same or no row could log in.
const std::string kPassword = "s3cret-Pw9";

// The reply to one certificate warning. The default refuses, so a row has to ask for acceptance or
// import explicitly.
struct Answer {
    bool accept = false;
    bool import = false;
};

// Answers the login form, and the certificate dialogs as told; notes what
// each dialog offered.
class TrustingClient : public apitest::RecordingClient {
public:
    TrustingClient(Answer warning, bool unblock) : m_warning(warning), m_unblock(unblock) {}
    void SetUnblock(bool unblock) { m_unblock = unblock; }
    // Clears the dialog notes but not the deliveries of the base class. After a preliminary
    // attempt the counts start again at zero, so the row's expected numbers cover only the
    // attempts that follow.
    void Forget()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_warnings.clear();
        m_blocked.clear();
    }
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        RecordingClient::UserPromptCB(prompt);
        // A form is answered with whichever of the two entries it has. UserSubmit follows even
        // when it has neither, so the login is not left waiting for an answer.
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"username", "alice"},
                                          {"password", kPassword}})
            if (PromptEntry* entry = prompt.getPromptEntry(name))
                entry->setValue(value);
        UserSubmit();
    }
    void CertWarningCB(const std::string& host, const std::list<std::string>& reasons, bool importAllowed) override
    {
        std::string reasonText;
        for (const std::string& reason : reasons)
            reasonText += reason + ";";
        {
            // The lock covers only the note and is released before the response goes to the
            // library. The mutex is not recursive, so a callback made from within that response
            // call would otherwise block on it.
            std::lock_guard<std::mutex> guard(m_mutex);
            // One text for each dialog: host "gw.test" with import offered and the single reason
            // "X" gives "gw.test import=1 X;". The test looks for the host at the start and for
            // "import=1" or "import=0" further on, so this layout and those checks must change
            // together.
            m_warnings.push_back(host + " import=" + (importAllowed ? "1 " : "0 ") + reasonText);
        }
        setCertWarningResponse(m_warning.accept, m_warning.import);
    }
    void CertBlockedCB(const std::string& host) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_blocked.push_back(host);
        }
        setCertBlockedResponse(m_unblock);
    }
    // Returns a copy made under the lock, so the test can walk the list while a callback adds to
    // it.
    std::vector<std::string> Warnings()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_warnings;
    }
    size_t Blocked()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_blocked.size();
    }

private:
    Answer m_warning;
    // Changed by the test between attempts and read in the blocked callback without the mutex,
    // hence atomic. The warning answer is set once in the constructor and needs no such care.
    std::atomic<bool> m_unblock;
    std::mutex m_mutex;
    std::vector<std::string> m_warnings;
    std::vector<std::string> m_blocked;
};

// One row of the decision table. The rows are written as positional initialisers, so a field added
// or moved here shifts the meaning of each value after it in the rows.
struct Case {
    // Used for the failure trace and, after cleaning, as the test's name. It has to differ from
    // the other rows within its first 60 characters, because gtest refuses duplicate names.
    const char* name;
    const char* certificate; // presented by the gateway
    const char* block;       // BlockUntrustedServers in the profile
    bool strictTrust;        // local policy
    // Pinning: "" off; else the host entry's and the global pin lists
    // ("good" is the served key's pin).
    std::vector<std::string> hostPins;
    std::vector<std::string> globalPins;
    // Decides whether the profile carries CertificatePinning. The pin lists are written
    // regardless, which lets the last row give two wrong pins with pinning off and still expect a
    // connection.
    bool pinning;
    Answer warning;
    bool unblock;
    // Expected.
    bool connects;
    size_t warnings;     // over the first attempt
    const char* offered; // "import=1" or "import=0" in the warning, "" none
    // Blocked notices since the last Forget. The same number is expected after a second attempt,
    // which therefore must not bring another notice.
    size_t blocked;
    const char* userFileBlock; // BlockUntrustedServers in the user file afterwards, "" absent
    // How many warnings the second attempt adds to those of the first, not a total.
    int secondAttemptWarnings; // -1: no second attempt
    bool secondConnects;
};

// Builds the table anew at each call. The test parameter is an index into it, so the rows must
// come out in the same order and number each time.
std::vector<Case> Cases()
{
    const Answer refuse{false, false};
    const Answer accept{true, false};
    const Answer acceptImport{true, true};
    return {
        {"trusted chain: nobody is asked", "server", "false", false, {}, {}, false, refuse, false, true, 0, "", 0, "",
         -1, false},
        {"self-signed, blocking: the blocked notice, yes unblocks and still refuses", "selfsigned", "true", false, {},
         {}, false, acceptImport, true, false, 0, "", 1, "false", 1, true},
        {"self-signed, blocking: the blocked notice, no changes nothing", "selfsigned", "true", false, {}, {}, false,
         acceptImport, false, false, 0, "", 1, "", -1, false},
        {"self-signed, warning refused", "selfsigned", "false", false, {}, {}, false, refuse, false, false, 1,
         "import=1", 0, "", -1, false},
        {"self-signed, accepted: silent for the attempt, asked again next time", "selfsigned", "false", false, {}, {},
         false, accept, false, true, 1, "import=1", 0, "", 1, true},
        {"self-signed, accepted and imported: silent in later attempts", "selfsigned", "false", false, {}, {}, false,
         acceptImport, false, true, 1, "import=1", 0, "", 0, true},
        {"untrusted chain, accepted", "foreign", "false", false, {}, {}, false, accept, false, true, 1, "import=1", 0,
         "", -1, false},
        {"expired: import not offered, and not done when chosen", "expired", "false", false, {}, {}, false,
         acceptImport, false, true, 1, "import=0", 0, "", 1, true},
        {"wrong name: import not offered", "wrongname", "false", false, {}, {}, false, accept, false, true, 1,
         "import=0", 0, "", -1, false},
        {"strict certificate trust: refused unasked", "selfsigned", "false", true, {}, {}, false, accept, true, false,
         0, "", 0, "", -1, false},
        {"pin mismatch: refused unasked", "server", "false", false, {"00"}, {"11"}, true, accept, true,
         false, 0, "", 0, "", -1, false},
        {"host entry pin mismatch alone: refused unasked", "server", "false", false, {"00"}, {}, true, accept, true,
         false, 0, "", 0, "", -1, false},
        {"host entry pin matches", "server", "false", false, {"good"}, {}, true, refuse, false, true, 0, "", 0, "",
         -1, false},
        {"global pin matches", "server", "false", false, {}, {"00", "good"}, true, refuse, false, true, 0, "", 0, "",
         -1, false},
        {"pins ignored with pinning off", "server", "false", false, {"00"}, {"11"}, false, refuse, false, true, 0, "",
         0, "", -1, false},
    };
}

class ServerTrustSim : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(kRoot);
        // The two authorities come first because the leaves are signed with them. Every
        // certificate is made for each row, though a row serves just one.
        ASSERT_TRUE(m_pki.Ready());
        ASSERT_TRUE(m_pki.Make("ca", TestCertRecipe::Ca("/CN=Trust Test CA")));
        ASSERT_TRUE(m_pki.Make("otherca", TestCertRecipe::Ca("/CN=Unknown CA")));
        const std::string server = TestCertificates::Server("gw.test");
        ASSERT_TRUE(m_pki.Make("server", TestCertRecipe::Leaf("/CN=gw.test", "ca", server)));
        ASSERT_TRUE(m_pki.Make("selfsigned", TestCertRecipe::Leaf("/CN=gw.test", "", server)));
        ASSERT_TRUE(m_pki.Make("foreign", TestCertRecipe::Leaf("/CN=gw.test", "otherca", server)));
        ASSERT_TRUE(MakeExpired(server));
        ASSERT_TRUE(m_pki.Make("wrongname", TestCertRecipe::Leaf("/CN=other.test", "ca",
                                                                 TestCertificates::Server("other.test"))));
        // Only "ca" becomes trusted on the machine. "otherca" is left out, which is what makes the
        // "foreign" chain untrusted although its name and dates are good.
        m_trust = std::make_unique<TrustedMachineCa>(m_pki.Path("ca.pem"));
        ASSERT_TRUE(m_trust->Ready());
    }
    void TearDown() override
    {
        // The client is null when set-up failed early, since gtest runs TearDown even then. It is
        // detached and destroyed here, while the agent and gateway simulators, which are fixture
        // members, still exist.
        if (m_client)
            m_client->detach();
        m_client.reset();
    }

    // "expired": issued by the trusted CA, valid only in January 2020.
    bool MakeExpired(const std::string& extensions)
    {
        // The section name must be the one passed to -extensions below. The file names are
        // relative, so the commands depend on running in the folder these texts are written to.
        m_pki.WriteText("expired.ext", "[ext]\n" + extensions);
        m_pki.WriteText("own-ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndatabase = index.txt\nnew_certs_dir = .\n"
                                      "serial = serial.txt\ndefault_md = sha256\npolicy = any\n"
                                      "unique_subject = no\n[any]\ncommonName = supplied\n");
        // The ca command keeps a record of what it issued: it needs an existing database, here
        // empty, and a first serial number. It is used because it takes explicit start and end
        // dates.
        m_pki.WriteText("index.txt", "");
        m_pki.WriteText("serial.txt", "1000\n");
        return m_pki.Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out expired.key") &&
               m_pki.Run("req -new -key expired.key -subj /CN=gw.test -out expired.csr") &&
               m_pki.Run("ca -batch -notext -config own-ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr "
                         "-startdate 20200101000000Z -enddate 20200201000000Z -extfile expired.ext -extensions ext "
                         "-out expired.pem");
    }

    // The pin of certificate name's public key, by the openssl command.
    std::string Pin(const std::string& name)
    {
        // Hashes the DER form of the public key with SHA-512. With -r the digest comes first,
        // followed by a space and the input's name, so the text is cut at the first space and put
        // in upper case.
        std::string output;
        RunBounded("openssl x509 -noout -pubkey -in '" + m_pki.Path(name + ".pem") +
                       "' | openssl pkey -pubin -outform DER | openssl dgst -sha512 -r",
                   output);
        std::string hex;
        for (const char c : output.substr(0, output.find(' ')))
            hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
    }

    std::string PinList(const std::vector<std::string>& pins)
    {
        // An empty list leaves the element out entirely rather than writing an empty one. "good"
        // is replaced by the pin of the served certificate, so m_served must be set before this is
        // called.
        if (pins.empty())
            return "";
        std::string text = "<CertificatePinList>";
        for (const std::string& pin : pins)
            text += "<Pin>" + (pin == "good" ? Pin(m_served) : pin) + "</Pin>";
        return text + "</CertificatePinList>";
    }

    // Starts the gateway with the row's certificate and writes the policy and profile, then
    // returns the host and port to connect to. The gateway must be up first because the profile
    // contains its port.
    std::string Start(const Case& c)
    {
        m_served = c.certificate;
        const std::string scenario = R"({"server_certificate": {"cert": ")" + m_pki.Path(m_served + ".pem") +
                                     R"(", "key": ")" + m_pki.Path(m_served + ".key") + R"("}})";
        // EXPECT and not ASSERT, because gtest's fatal checks can only be used in functions
        // returning void.
        EXPECT_TRUE(m_gateway.StartWithScenario(scenario, {"--user", "alice:" + kPassword}))
            << m_gateway.Errors();
        // Written for every row, strict or not, because the path is the same for all of them.
        WriteTextFile(kRoot + "/PellionLocalPolicy.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                      "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n"
                      "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n" +
                          std::string(c.strictTrust ? "<StrictCertificateTrust>true</StrictCertificateTrust>\n"
                                                    : "") +
                          "</PellionLocalPolicy>\n");
        const std::string host = "gw.test:" + std::to_string(m_gateway.Port());
        const std::string folder = kRoot + "/vpn/profile";
        std::filesystem::create_directories(folder);
        // Blocking is on in the profile of every row, whatever the row's block field says, and the
        // user may change it. Rows with "false" reach that state through a preliminary attempt in
        // the test. The host entry holds the same address that is later given to connect, so its
        // pins belong to the server being tried.
        WriteTextFile(folder + "/gateways.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                      "<BlockUntrustedServers UserControllable=\"true\">true</BlockUntrustedServers>" +
                          std::string(c.pinning ? "<CertificatePinning>true</CertificatePinning>" : "") +
                          PinList(c.globalPins) +
                          "</ClientInitialization>\n<Hosts><HostEntry><HostName>gw.test</HostName><HostAddress>" +
                          host + "</HostAddress>" + PinList(c.hostPins) +
                          "</HostEntry></Hosts>\n</Profile>\n");
        return host;
    }

    // The agent simulator has to be running before the client attaches to it. The row's answers
    // are handed over here and can be given from the first callback on.
    void Attach(const Case& c)
    {
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start({"--state", "4"})) << m_sim->Errors();
        m_client = std::make_unique<TrustingClient>(c.warning, c.unblock);
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    }

    // Connects and pumps events until that request has ended: Disconnected
    // told after the request went out.
    bool Attempt(const std::string& host, size_t& from)
    {
        // Events left from an earlier attempt are delivered before the position is taken.
        // Otherwise an old "state 4" could arrive after it and end this attempt's wait at once.
        m_client->ProcessEvents();
        from = m_client->delivered.What().size();
        if (!m_client->connect(host))
            return false;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            m_client->ProcessEvents();
            const std::vector<std::string> items = m_client->delivered.What();
            // Only items from this attempt are looked at. The text is compared at its start, so
            // whatever follows "state 4" in an item does not matter.
            for (size_t i = from; i < items.size(); ++i)
                if (items[i].rfind("state 4", 0) == 0)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The time ran out without the end being told. The caller's position is set even so, and
        // also when connect refused.
        return false;
    }
    // The login completed: the client was told Connecting after item from.
    bool Connected(size_t from)
    {
        // Takes the position that Attempt stored, so a "state 0" from an earlier attempt does not
        // count as success for this one.
        m_client->ProcessEvents();
        const std::vector<std::string> items = m_client->delivered.What();
        for (size_t i = from; i < items.size(); ++i)
            if (items[i].rfind("state 0", 0) == 0)
                return true;
        return false;
    }

    std::string Delivered()
    {
        std::string all;
        for (const std::string& item : m_client->delivered.What())
            all += item + "\n";
        return all;
    }

    // Members are built in this order and destroyed in reverse. The folder must stay ahead of the
    // gateway, whose initialiser uses it.
    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    TestCertificates m_pki;
    GatewaySimProcess m_gateway{m_folder};
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<TrustingClient> m_client;
    std::string m_served;
};
} // namespace

// Each row: the certificate served, the settings that decide, the user's
// answers; what was asked, whether the login went on, what was remembered.
TEST_P(ServerTrustSim, TheDecisionLadder)
{
    // A copy, because the table is a temporary that is gone after this statement.
    const Case c = Cases()[GetParam()];
    SCOPED_TRACE(c.name);
    // The gateway is listening and both settings files are on disk before the client attaches, so
    // they are there whenever the library reads them.
    const std::string host = Start(c);
    Attach(c);

    size_t from = 0;
    // The trusted "server" certificate and the strict policy are left out because neither brings a
    // blocked notice, and the check for exactly one notice below would fail.
    if (std::string(c.block) == "false" && std::string(c.certificate) != "server" && !c.strictTrust) {
        // Unblocked the way a user does it: yes to the blocked notice of an earlier attempt.
        m_client->SetUnblock(true);
        ASSERT_TRUE(Attempt(host, from)) << Delivered();
        ASSERT_EQ(m_client->Blocked(), 1u);
        // Puts back the row's own answer and drops the notes, so the attempt under test starts
        // with only the user's changed setting carried over.
        m_client->SetUnblock(c.unblock);
        m_client->Forget();
    }
    // Overwrites the position from any preliminary attempt, so the checks that follow see only
    // this one.
    ASSERT_TRUE(Attempt(host, from)) << Delivered() << m_capture->All();
    EXPECT_EQ(Connected(from), c.connects) << Delivered();
    const std::vector<std::string> warnings = m_client->Warnings();
    EXPECT_EQ(warnings.size(), c.warnings) << testing::PrintToString(warnings);
    for (const std::string& warning : warnings) {
        EXPECT_EQ(warning.rfind("gw.test", 0), 0u) << warning;
        EXPECT_NE(warning.find(c.offered), std::string::npos) << warning;
    }
    EXPECT_EQ(m_client->Blocked(), c.blocked);

    const std::string userFile = ReadTextFileOrEmpty(installroot::UserPreferenceFile());
    // Limited to these rows because a preliminary attempt has already answered yes in others.
    // Saying yes must leave "false" in the file; saying no must not, and an empty text passes as
    // well.
    if (std::string(c.block) == "true") {
        EXPECT_EQ(userFile.find("<BlockUntrustedServers>false") != std::string::npos, *c.userFileBlock != '\0')
            << userFile;
    }

    if (c.connects) {
        // The agent hears of the accepted gateway address once for each
        // connection the login opened (each sent an init document), never
        // for the answers sent on it.
        const size_t connects =
            m_gateway.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"init\""}).size();
        // Without this, no init documents and no agent notices would compare as equal. Both logs
        // run from the start of the test, so a preliminary attempt is counted on both sides.
        ASSERT_GT(connects, 0u);
        // The host address attribute: "127.0.0.1" and its NUL, in hex.
        EXPECT_TRUE(
            m_sim->WaitForLogLines({"\"dir\":\"in\"", "\"id\":44,", "3132372e302e302e3100"}, connects, 10000))
            << testing::PrintToString(m_sim->LogLines({"\"id\":44"}));
        // Counts notices with this id for any address, unlike the wait above. A surplus notice or
        // one naming another address therefore fails here.
        EXPECT_EQ(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":44,"}).size(), connects);
    } else {
        // The log also covers a preliminary attempt, so this shows that no refused attempt of the
        // row told the agent of an address.
        EXPECT_TRUE(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":44,"}).empty());
    }

    if (c.secondAttemptWarnings < 0)
        return;
    // Same client, gateway and profile, with nothing forgotten in between: whatever differs now
    // comes from what the first attempt left behind.
    ASSERT_TRUE(Attempt(host, from)) << Delivered() << m_capture->All();
    EXPECT_EQ(Connected(from), c.secondConnects) << Delivered();
    // The count is cumulative. Accepting without import expects 1 + 1 = 2 warnings; accepting with
    // import expects 1 + 0 = 1, as the second attempt must be silent.
    EXPECT_EQ(m_client->Warnings().size(), c.warnings + static_cast<size_t>(c.secondAttemptWarnings))
        << testing::PrintToString(m_client->Warnings());
    EXPECT_EQ(m_client->Blocked(), c.blocked);
}

// The range excludes its end, so 15 rows give the indexes 0 to 14, and a new row is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, ServerTrustSim, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // gtest allows only letters, digits and underscores in these names:
                             // "self-signed, warning refused" becomes
                             // "self_signed__warning_refused".
                             std::string name;
                             for (char ch : std::string(Cases()[info.param].name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name.substr(0, 60);
                         });

}  // namespace server_trust_sim_test
