// A connect request of the public client, carried by the connect thread to
// the agent (connect-host notification, failure and cancel notices) and to the
// gateway (the init document), against hvx-agent-sim and gateway-sim in the
// sandbox.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "TrustedMachineCa.h"
#include "api/AgentIfc.h"
#include "apitypes/ApiUtil.h"
#include "apitypes/PromptEntry.h"
#include "connect/ConnectMgr.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace connect_request_sim_test {

namespace {
using Clock = std::chrono::steady_clock;
const std::string kRoot = "/opt/veltrane/halvex";

// A loopback port that refuses connections: bound once, then closed.
int RefusingPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

std::string Hex(const std::string& text)
{
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex + "00";
}

// Milliseconds since the simulator started, of one frame-log line.
long FrameMs(const std::string& line)
{
    const size_t at = line.find("\"ms\":");
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + 5);
}

class ConnectRequestSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(kRoot);
        WriteTextFile(kRoot + "/PellionLocalPolicy.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                      "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n"
                      "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n</PellionLocalPolicy>\n");
        AgentIfc::SetRequestWaitDivisorForTesting(1);
    }
    void TearDown() override
    {
        DropClient();
        AgentIfc::SetRequestWaitDivisorForTesting(1);
    }

    // As an application must: detached first, so that no callback of the
    // connect thread meets the object half-destroyed.
    void DropClient()
    {
        if (m_client)
            m_client->detach();
        m_client.reset();
    }

    // A profile whose host entry "Gateway" has address and the backups.
    static void WriteProfile(const std::string& address, const std::vector<std::string>& backups = {})
    {
        std::string backupList;
        for (const std::string& backup : backups)
            backupList += "<HostAddress>" + backup + "</HostAddress>";
        if (!backupList.empty())
            backupList = "<BackupServerList>" + backupList + "</BackupServerList>";
        const std::string folder = kRoot + "/vpn/profile";
        std::filesystem::create_directories(folder);
        WriteTextFile(folder + "/gateways.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                      "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName><HostAddress>" +
                          address + "</HostAddress>" + backupList + "</HostEntry></Hosts>\n</Profile>\n");
    }

    void StartGateway(GatewaySimProcess& gateway, const std::vector<std::string>& args = {"--login"},
                      const std::string& scenario = "")
    {
        ASSERT_TRUE(scenario.empty() ? gateway.Start(args) : gateway.StartWithScenario(scenario, args))
            << gateway.Errors();
        if (!m_trust)
            m_trust = std::make_unique<TrustedMachineCa>(gateway.CaPath());
        ASSERT_TRUE(m_trust->Ready());
    }

    void Attach(const std::vector<std::string>& simArgs)
    {
        std::vector<std::string> args = {"--state", "4"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        // A fresh simulator for each attach: a stopped one is not started again.
        DropClient();
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start(args)) << m_sim->Errors();
        m_client = std::make_unique<apitest::RecordingClient>();
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    }

    // Pumps the client's events until an item holding text was delivered.
    bool Heard(const std::string& text, int timeoutMs = 30000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            m_client->ProcessEvents();
            for (const std::string& item : m_client->delivered.What())
                if (item.find(text) != std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string AllDelivered()
    {
        std::string all;
        for (const std::string& item : m_client->delivered.What())
            all += item + "\n";
        return all;
    }

    // The connect-host requests (23) the agent got, by their host attribute.
    std::vector<std::string> AnnouncedHostLines() const { return m_sim->LogLines({"\"dir\":\"in\"", "\"id\":23,"}); }
    bool AgentHeardEnd(unsigned id, int timeoutMs = 30000) const
    {
        return m_sim->WaitForLogLine({"\"dir\":\"in\"", "\"id\":" + std::to_string(id) + ","}, timeoutMs);
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<apitest::RecordingClient> m_client;
};
} // namespace

// The host goes to the agent first (message 23 with host, profile, protocol,
// process id, the proxy question and the scope), then the init document to
// the address the agent gave, under the gateway's own name.
TEST_F(ConnectRequestSim, TheAgentHearsTheHostAndTheGatewayGetsTheInit)
{
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway);
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteProfile(host);
    Attach({});
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();

    ASSERT_TRUE(m_sim->WaitForLogLine({"\"dir\":\"in\"", "\"id\":23,"}, 30000)) << m_capture->All();
    const std::string announce = AnnouncedHostLines().front();
    for (const std::string& attribute :
         {"\"t\":1,\"basic\":false,\"len\":" + std::to_string(host.size() + 1) + ",\"hex\":\"" + Hex(host) + "\"",
          "\"t\":2,\"basic\":false,\"len\":4,\"hex\":\"" + Hex("SSL") + "\"", std::string("\"t\":3,"),
          std::string("\"t\":5,"), std::string("\"t\":9,"), std::string("\"t\":22,")})
        EXPECT_NE(announce.find(attribute), std::string::npos) << attribute << "\n" << announce;

    ASSERT_TRUE(gateway.WaitForLogLine({GatewaySimProcess::Event("request"), "\"type\":\"init\""}, 30000))
        << m_capture->All();
    const std::vector<std::string> connections = gateway.LogLines({GatewaySimProcess::Event("connection")});
    ASSERT_FALSE(connections.empty());
    EXPECT_NE(connections.front().find("\"sni\":\"gw.test\""), std::string::npos) << connections.front();
    EXPECT_NE(connections.front().find("\"peer\":\"127.0.0.1"), std::string::npos) << connections.front();
    const std::string request = gateway.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"init\""}).front();
    EXPECT_NE(request.find("[\"Host\",\"" + host + "\"]"), std::string::npos) << request;
}

// Stop reason 13 (the management tunnel is ending): the request starts again
// once, a second later, and then reaches the gateway.
TEST_F(ConnectRequestSim, AManagementTunnelEndingDelaysTheRequestOnce)
{
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway);
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteProfile(host);
    Attach({"--connect-host-stop", "13:1"});
    ASSERT_TRUE(m_client->connect(host));
    ASSERT_TRUE(m_sim->WaitForLogLines({"\"dir\":\"in\"", "\"id\":23,"}, 2, 30000)) << m_capture->All();
    ASSERT_TRUE(gateway.WaitForLogLine({GatewaySimProcess::Event("request"), "\"type\":\"init\""}, 30000));
    const std::vector<std::string> announces = AnnouncedHostLines();
    ASSERT_EQ(announces.size(), 2u);
    const std::vector<std::string> answers = m_sim->LogLines({"\"dir\":\"out\"", "\"id\":23,"});
    ASSERT_FALSE(answers.empty());
    // The agent stamps a frame it sends after writing it, so under load its
    // answer's stamp can fall after the client began its pause; the stamp of
    // the first announcement, read before that answer, cannot.
    EXPECT_GE(FrameMs(announces[1]) - FrameMs(announces[0]), 1000);
    EXPECT_TRUE(m_capture->Contains("Delaying the SSL VPN connection as the management tunnel is terminating"));
}

// A second connect while the first waits for the agent's answer: refused with
// its notice, and the agent hears of the host once.
TEST_F(ConnectRequestSim, ASecondConnectWhileOneIsActiveIsRefused)
{
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway);
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteProfile(host);
    Attach({"--late-answer", "23:3000"});
    ASSERT_TRUE(m_client->connect(host));
    ASSERT_TRUE(m_sim->WaitForLogLine({"\"dir\":\"in\"", "\"id\":23,"}, 30000)) << m_capture->All();
    EXPECT_FALSE(m_client->connect(host));
    EXPECT_TRUE(Heard("notice Connect already in progress. Please wait. 0"));
    EXPECT_TRUE(m_capture->Contains("Another connection request is active."));
    ASSERT_TRUE(gateway.WaitForLogLine({GatewaySimProcess::Event("request"), "\"type\":\"init\""}, 30000));
    EXPECT_EQ(AnnouncedHostLines().size(), 1u);
}

// The agent refuses the host, says nothing within the (shortened) wait, or
// reports a pending connection: the attempt ends with its notice, the state
// Disconnected, and the agent hears a failure (21) when the gateway could not
// be reached, a cancel (32) otherwise. The gateway is never contacted.
TEST_F(ConnectRequestSim, ARefusalOrSilenceOfTheAgentEndsTheAttempt)
{
    struct Case {
        const char* name;
        std::vector<std::string> simArgs;
        const char* notice; // null: none expected
        unsigned endId;
    };
    const Case cases[] = {
        {"refused: name resolution failed", {"--connect-host-stop", "2"}, "Unable to contact gw.test.", 21},
        {"silence", {"--no-answer", "23"}, "Unable to contact gw.test.", 21},
        {"refused: a connection is pending", {"--connect-host-stop", "12"}, nullptr, 32},
    };
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway);
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteProfile(host);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentIfc::SetRequestWaitDivisorForTesting(60);
        Attach(c.simArgs);
        ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
        ASSERT_TRUE(AgentHeardEnd(c.endId)) << m_capture->All();
        if (c.notice != nullptr) {
            EXPECT_TRUE(Heard(c.notice)) << m_capture->All();
        }
        EXPECT_TRUE(Heard("state 4"));
        const std::string end = m_sim->LogLines({"\"dir\":\"in\"", "\"id\":" + std::to_string(c.endId) + ","}).front();
        EXPECT_NE(end.find(Hex(host)), std::string::npos) << end;
        EXPECT_TRUE(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":" + std::to_string(c.endId == 21 ? 32 : 21) + ","})
                        .empty());
        DropClient();
        m_sim->Stop();
    }
    EXPECT_TRUE(gateway.LogLines({GatewaySimProcess::Event("request")}).empty());
}

// A detach while the connect thread waits for the agent's answer to the
// connect host (full 60 s wait) returns at once instead of running it out.
TEST_F(ConnectRequestSim, DetachEndsTheConnectHostWaitOfTheConnectThread)
{
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway);
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteProfile(host);
    Attach({"--no-answer", "23"});
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    ASSERT_TRUE(AgentHeardEnd(23)) << m_capture->All();
    const auto start = Clock::now();
    m_client->detach();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(gateway.LogLines({GatewaySimProcess::Event("request")}).empty());
}

// The agent dies (SIGKILL) or stops while the connect thread waits for its
// answer to the host, or while the login form is shown: once the agent is
// gone the attempt ends at once (Disconnected), not after the minute of the
// connect-host wait or never at the form; the gateway session of a shown form
// is logged out, and an answer the user gives afterwards never reaches the gateway, not
// even once a new agent is there; the next connect works.
TEST_F(ConnectRequestSim, TheAgentGoingAwayEndsTheAttempt)
{
    // Keeps the form the library showed, for an answer after the agent went away.
    class HeldFormClient : public apitest::RecordingClient {
    public:
        void UserPromptCB(ConnectPromptInfo& prompt) override
        {
            RecordingClient::UserPromptCB(prompt);
            m_form = &prompt;
        }
        void Answer()
        {
            if (m_form == nullptr)
                return;
            if (PromptEntry* user = m_form->getPromptEntry("username"))
                user->setValue("alice");
            if (PromptEntry* password = m_form->getPromptEntry("password"))
                password->setValue("pw-after-agent-died");
            UserSubmit();
        }

    private:
        ConnectPromptInfo* m_form = nullptr;
    };
    struct Case {
        const char* name;
        bool atForm; // else during the connect-host wait
        bool kill;   // else a stop (SIGTERM)
    };
    const Case cases[] = {
        {"killed during the connect-host wait", false, true},
        {"stopped during the connect-host wait", false, false},
        {"killed at the form", true, true},
        {"stopped at the form", true, false},
    };
    // Far below the waits a missed end would run out, so a loaded machine
    // does not fail it.
    const auto quick = std::chrono::seconds(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir gatewayFolder; // a log of its own
        GatewaySimProcess gateway(gatewayFolder);
        m_trust.reset();
        StartGateway(gateway);
        const std::string host = "gw.test:" + std::to_string(gateway.Port());
        WriteProfile(host);
        DropClient();
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start(c.atForm ? std::vector<std::string>{"--state", "4"}
                                          : std::vector<std::string>{"--state", "4", "--no-answer", "23"}))
            << m_sim->Errors();
        auto client = std::make_unique<HeldFormClient>();
        HeldFormClient& held = *client;
        m_client = std::move(client);
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
        ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
        if (c.atForm) {
            ASSERT_TRUE(Heard("prompt", 30000)) << m_capture->All();
        } else {
            ASSERT_TRUE(AgentHeardEnd(23)) << m_capture->All();
        }

        m_client->delivered.Clear();
        // Counted from the agent's end: a stopped simulator's own exit (its
        // leak check) is no time of the client's.
        if (c.kill)
            kill(m_sim->Pid(), SIGKILL);
        else
            m_sim->Stop();
        const auto start = Clock::now();
        EXPECT_TRUE(Heard("state 4", 30000)) << AllDelivered();
        EXPECT_LT(Clock::now() - start, quick) << m_capture->All();
        if (c.atForm) {
            EXPECT_TRUE(gateway.WaitForLogLine({GatewaySimProcess::Event("request"), "\"type\":\"logout\""}, 10000))
                << m_capture->All();
            held.Answer();
        } else {
            EXPECT_TRUE(gateway.LogLines({GatewaySimProcess::Event("request")}).empty());
        }

        // A new agent: the client attaches again; a connect made then is
        // handled after anything still queued of the ended attempt.
        m_sim->Stop();
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start({"--state", "4"})) << m_sim->Errors();
        // The new agent's first state report may still end a request made as
        // it attaches: then the request is made again.
        const size_t inits = c.atForm ? 2 : 1;
        bool reached = false;
        for (int tries = 0; tries < 3 && !reached; ++tries) {
            bool connected = false;
            for (const auto until = Clock::now() + std::chrono::seconds(30); !connected && Clock::now() < until;) {
                m_client->ProcessEvents();
                connected = m_client->connect(host);
                if (!connected)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            ASSERT_TRUE(connected) << m_capture->All();
            reached = gateway.WaitForLogLines({GatewaySimProcess::Event("request"), "\"type\":\"init\""}, inits, 15000);
        }
        EXPECT_TRUE(reached) << m_capture->All();
        EXPECT_TRUE(Heard("prompt", 30000)) << m_capture->All();
        EXPECT_TRUE(gateway.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""}).empty())
            << "an answer of the ended attempt reached the gateway";
        DropClient();
        m_sim->Stop();
    }
}

// The connect thread is about to wait for the agent's answer to the host (a
// second try of a host that just failed pauses 2 s first) when the client
// detaches or the agent dies: the wait does not begin, so detach returns and
// the attempt ends soon after the pause, instead of waiting a minute.
TEST_F(ConnectRequestSim, AnEndOfTheAgentJustBeforeTheConnectHostWaitIsNotMissed)
{
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway);
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteProfile(host);
    // The pause follows a failure of the same host less than 3 s ago: the
    // clock stands still, so a loaded machine still sees it.
    struct StillClock {
        StillClock() { ConnectMgr::SetClockForTesting([]() -> time_t { return 1700000000; }); }
        ~StillClock() { ConnectMgr::SetClockForTesting(nullptr); }
    } stillClock;
    for (const bool detach : {true, false}) {
        SCOPED_TRACE(detach ? "detach" : "agent killed");
        m_capture->Clear();
        Attach({"--connect-host-stop", "2:1"});
        ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
        ASSERT_TRUE(AgentHeardEnd(21)) << m_capture->All();
        // The agent's report of that end (after the one of the attach) ends a
        // request made before it: the second try comes after it.
        const auto reportedEnds = [&] {
            const std::string all = m_capture->All();
            size_t count = 0;
            for (size_t at = all.find("Connect request complete."); at != std::string::npos;
                 at = all.find("Connect request complete.", at + 1))
                ++count;
            return count;
        };
        for (const auto until = Clock::now() + std::chrono::seconds(10); reportedEnds() < 2 && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bool again = false;
        for (const auto until = Clock::now() + std::chrono::seconds(10); !again && Clock::now() < until;) {
            again = m_client->connect(host);
            if (!again)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(again) << m_capture->All();
        bool pausing = false;
        for (const auto until = Clock::now() + std::chrono::seconds(10); !pausing && Clock::now() < until;) {
            pausing = m_capture->Contains("Delaying the connection initiation due to a recent connect failure");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(pausing) << m_capture->All();
        m_client->delivered.Clear();
        const auto start = Clock::now();
        if (detach) {
            m_client->detach();
        } else {
            kill(m_sim->Pid(), SIGKILL);
            EXPECT_TRUE(Heard("state 4", 30000)) << AllDelivered();
        }
        // The 2 s pause, and room for a loaded machine: far below the minute.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << m_capture->All();
        EXPECT_EQ(AnnouncedHostLines().size(), 1u) << "the second try's host never reached the agent";
        DropClient();
        m_sim->Stop();
    }
    EXPECT_TRUE(gateway.LogLines({GatewaySimProcess::Event("request")}).empty());
}

// The application disconnects over and over from a thread of its own while
// attempts run on the connect thread: the connection kind an attempt sets and
// a disconnect resets is shared state (the ThreadSanitizer lane stops on a
// race there). Attempts still take their first step, and once the
// disconnects stop the next attempt reaches the form.
TEST_F(ConnectRequestSim, DisconnectsRacingAttemptsLeaveTheNextAttemptWorking)
{
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway);
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteProfile(host);
    Attach({});
    std::atomic<bool> stop{false};
    std::thread disconnecting([&] {
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            m_client->disconnect();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const auto acceptedConnect = [&] {
        for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
            m_client->ProcessEvents();
            if (m_client->connect(host))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    const auto announced = [&] { return AnnouncedHostLines().size(); };
    // A disconnect during an attempt ends it as a cancel, often before its
    // first step: more attempts when too few took it.
    for (int attempt = 0; attempt < 40 && (attempt < 12 || announced() < 2); ++attempt) {
        const size_t before = announced();
        if (!acceptedConnect()) {
            ADD_FAILURE() << "no connect was accepted in attempt " << attempt << "\n" << m_capture->All();
            break;
        }
        // A disconnect may end the attempt before its first step; one that
        // took it (the host went to the agent) is ended here.
        for (const auto until = Clock::now() + std::chrono::seconds(3); announced() == before && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_client->cancel();
    }
    stop = true;
    disconnecting.join();
    EXPECT_GE(announced(), 2u) << "too few attempts raced the disconnects";

    // Quiet again: the next attempt reaches the form (a disconnect the agent
    // still answers may end one more attempt first).
    bool form = false;
    for (int attempt = 0; attempt < 3 && !form; ++attempt) {
        m_client->delivered.Clear();
        ASSERT_TRUE(acceptedConnect()) << m_capture->All();
        form = Heard("prompt", 10000);
        if (!form)
            m_client->cancel();
    }
    EXPECT_TRUE(form) << AllDelivered();
}

// A primary address that refuses: one try on the secondary address the agent
// gave, then the profile's backup hosts in order, each announced to the agent;
// the gateway on the last one gets the init document.
TEST_F(ConnectRequestSim, ARefusingHostFallsBackToSecondaryThenBackupsInOrder)
{
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway);
    const std::string first = "gw.test:" + std::to_string(RefusingPort());
    const std::string backup = "gw3.test:" + std::to_string(RefusingPort());
    const std::string last = "gw2.test:" + std::to_string(gateway.Port());
    WriteProfile(first, {backup, last});
    Attach({"--secondary-address", "127.0.0.2"});
    ASSERT_TRUE(m_client->connect("Gateway"));
    ASSERT_TRUE(gateway.WaitForLogLine({GatewaySimProcess::Event("request"), "\"type\":\"init\""}, 60000))
        << m_capture->All();
    const std::vector<std::string> announces = AnnouncedHostLines();
    ASSERT_EQ(announces.size(), 3u) << m_capture->All();
    EXPECT_NE(announces[0].find(Hex(first)), std::string::npos);
    EXPECT_NE(announces[1].find(Hex(backup)), std::string::npos);
    EXPECT_NE(announces[2].find(Hex(last)), std::string::npos);
    EXPECT_TRUE(Heard("Failed contacting gw.test.  Trying backup " + backup));
    EXPECT_TRUE(Heard("Failed contacting gw3.test.  Trying backup " + last));
    const std::string all = m_capture->All();
    EXPECT_NE(all.find("Connection to primary address 127.0.0.1 has failed, will try the secondary address 127.0.0.2"),
              std::string::npos);
    EXPECT_NE(gateway.LogLines({GatewaySimProcess::Event("request")}).front().find("[\"Host\",\"" + last + "\"]"),
              std::string::npos);
}

// No network (the agent's stop reason 9): no backup host is tried.
TEST_F(ConnectRequestSim, NoNetworkTriesNoBackup)
{
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway);
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteProfile(host, {"gw2.test:" + std::to_string(gateway.Port())});
    Attach({"--connect-host-stop", "9"});
    ASSERT_TRUE(m_client->connect("Gateway"));
    ASSERT_TRUE(AgentHeardEnd(21)) << m_capture->All();
    EXPECT_EQ(AnnouncedHostLines().size(), 1u);
    EXPECT_TRUE(gateway.LogLines({GatewaySimProcess::Event("request")}).empty());
}

// An empty reply is sent again over a new connection (the exchange turns the
// resend into a GET, which the login does not serve: the attempt then ends).
TEST_F(ConnectRequestSim, AnEmptyReplyIsSentAgainOverANewConnection)
{
    GatewaySimProcess gateway(m_folder);
    StartGateway(gateway, {"--login"}, R"({"routes": [{"name": "empty", "times": 1, "reply": {"action": "close"}}]})");
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteProfile(host);
    Attach({});
    ASSERT_TRUE(m_client->connect(host));
    ASSERT_TRUE(AgentHeardEnd(21)) << m_capture->All();
    const std::vector<std::string> requests = gateway.LogLines({GatewaySimProcess::Event("request")});
    ASSERT_EQ(requests.size(), 2u) << testing::PrintToString(gateway.LogLines());
    EXPECT_NE(requests[0].find("\"conn\":1,"), std::string::npos);
    EXPECT_NE(requests[1].find("\"conn\":2,"), std::string::npos);
    EXPECT_EQ(AnnouncedHostLines().size(), 1u) << "the same host is not announced again";
}

// A gateway that accepts the request and never answers: a cancel ends the
// attempt at once as a cancel (32, never a failure) and the next connect
// reaches the login form; a detach returns at once, and so does deleting the
// client. The same holds for the logout a cancel at the form sends.
TEST_F(ConnectRequestSim, AStalledGatewayRequestEndsAtOnceOnCancelOrDetach)
{
    const char* const hangInit =
        R"({"routes": [{"name": "stall", "when": {"doc_type": "init"}, "times": 1, "reply": {"action": "hang"}}]})";
    const char* const hangLogout =
        R"({"routes": [{"name": "stall", "when": {"doc_type": "logout"}, "reply": {"action": "hang"}}]})";
    const auto stalled = [](GatewaySimProcess& gateway) {
        return gateway.WaitForLogLine({GatewaySimProcess::Event("drop"), "\"how\":\"hang\""}, 30000);
    };
    // Far below the request's own time-out, which a stalled request that no
    // cancel or detach ends would run out; a loaded machine stays within it.
    const auto quick = std::chrono::seconds(5);

    {
        SCOPED_TRACE("cancel of a stalled init");
        ScopedTempDir gatewayFolder; // a log of its own: the last case's stall is not this one's
        GatewaySimProcess gateway(gatewayFolder);
        m_trust.reset(); // its own certificate authority too
        StartGateway(gateway, {"--login"}, hangInit);
        const std::string host = "gw.test:" + std::to_string(gateway.Port());
        WriteProfile(host);
        Attach({});
        ASSERT_TRUE(m_client->connect(host));
        ASSERT_TRUE(stalled(gateway)) << m_capture->All();
        const auto start = Clock::now();
        m_client->cancel();
        ASSERT_TRUE(AgentHeardEnd(32, 10000)) << m_capture->All();
        EXPECT_LT(Clock::now() - start, quick);
        EXPECT_TRUE(Heard("state 4", 10000));
        EXPECT_TRUE(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":21,"}).empty()) << "a cancel is not a failure";
        EXPECT_TRUE(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":1,"}).empty()) << "no start parameters";

        ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
        EXPECT_TRUE(gateway.WaitForLogLine({GatewaySimProcess::Event("reply"), "\"rule\":\"login\""}, 30000))
            << m_capture->All();
        DropClient();
        m_sim->Stop();
    }
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "deleting the client during a stalled init" : "detach during a stalled init");
        ScopedTempDir gatewayFolder; // a log of its own: the last case's stall is not this one's
        GatewaySimProcess gateway(gatewayFolder);
        m_trust.reset(); // its own certificate authority too
        StartGateway(gateway, {"--login"}, hangInit);
        const std::string host = "gw.test:" + std::to_string(gateway.Port());
        WriteProfile(host);
        Attach({});
        ASSERT_TRUE(m_client->connect(host));
        ASSERT_TRUE(stalled(gateway)) << m_capture->All();
        const auto start = Clock::now();
        if (destroy)
            m_client.reset();
        else
            m_client->detach();
        EXPECT_LT(Clock::now() - start, quick) << m_capture->All();
        DropClient();
        m_sim->Stop();
    }
    {
        SCOPED_TRACE("detach during the stalled logout of a cancel at the form");
        ScopedTempDir gatewayFolder; // a log of its own: the last case's stall is not this one's
        GatewaySimProcess gateway(gatewayFolder);
        m_trust.reset(); // its own certificate authority too
        StartGateway(gateway, {"--login"}, hangLogout);
        const std::string host = "gw.test:" + std::to_string(gateway.Port());
        WriteProfile(host);
        Attach({});
        ASSERT_TRUE(m_client->connect(host));
        ASSERT_TRUE(Heard("prompt", 30000)) << m_capture->All();
        m_client->cancel();
        ASSERT_TRUE(stalled(gateway)) << m_capture->All();
        const auto start = Clock::now();
        m_client->detach();
        EXPECT_LT(Clock::now() - start, quick);
    }
}

}  // namespace connect_request_sim_test
