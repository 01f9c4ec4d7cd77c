// Requests to the agent that wait for its answer, against hvx-agent-sim. The
// agent's answers are handed to the agent interface the way the IPC thread
// does, from frames built as the agent builds them, so each test decides
// which answer arrives when; the simulator is told not to answer itself.
#include <gtest/gtest.h>

#ifdef HVX_AGENT_SIM_PATH
#include <signal.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "AgentTestSupport.h"
#include "foundation/CCEvent.h"
#include "gateway/ConnectIfcData.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace agent_requests_test {

using namespace agenttest;

namespace {

using Ms = std::chrono::milliseconds;

// Answer waits shortened for the scope: 60000 ms become 60000 / divisor.
class ShortWaits {
public:
    explicit ShortWaits(unsigned divisor) { AgentIfc::SetRequestWaitDivisorForTesting(divisor); }
    ~ShortWaits() { AgentIfc::SetRequestWaitDivisorForTesting(1); }
};

// The agent's answer to a connect-host notification, as received.
struct HostAnswer {
    std::string host;
    bool connectContinue = true;
    const char* primary = "192.0.2.1"; // null: left out
    const char* secondary = nullptr;
};

std::unique_ptr<CNotifyAgentPreTunnelTlv> Received(const CNotifyAgentPreTunnelTlv& sent, IPC_MESSAGE_ID id)
{
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(0, sent.getIpcMessage(frame));
    long rc = 0;
    auto received = std::make_unique<CNotifyAgentPreTunnelTlv>(rc, *frame, id);
    EXPECT_EQ(0, rc);
    frame->destroyIpcMessage();
    return received;
}

std::unique_ptr<CNotifyAgentPreTunnelTlv> MakeHostAnswer(const HostAnswer& answer)
{
    long rc = 0;
    CNotifyAgentPreTunnelTlv body(rc, IPC_MSG_NAPT_CONNECT_HOST);
    EXPECT_EQ(0, body.SetHostAddress(answer.host));
    EXPECT_EQ(0, body.SetProxyString(""));
    EXPECT_EQ(0, body.SetHostRequiresProxyWithAlwaysOn(false));
    EXPECT_EQ(0, body.SetHostMightRequireProxyWithAlwaysOn(true));
    EXPECT_EQ(0, body.SetConnectContinue(answer.connectContinue));
    if (answer.connectContinue && answer.primary != nullptr) {
        EXPECT_EQ(0, body.SetPrimaryHostIPAddress(answer.primary));
    }
    if (answer.secondary != nullptr) {
        EXPECT_EQ(0, body.SetSecondaryHostIPAddress(answer.secondary));
    }
    if (!answer.connectContinue) {
        EXPECT_EQ(0, body.SetConnectStopReason(CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_CAPTIVE_PORTAL));
    }
    EXPECT_EQ(0, body.SetDeviceName("laptop"));
    return Received(body, IPC_MSG_NAPT_CONNECT_HOST);
}

class AgentRequests : public ::testing::Test {
protected:
    void StartAttached(std::vector<std::string> simArgs)
    {
        ASSERT_TRUE(m_sim.Start(simArgs)) << m_sim.Errors();
        m_client = std::make_unique<apitest::RecordingBase>();
        ASSERT_TRUE(Agent()->AgentAttach(true, false)) << Record();
    }
    AgentIfc* Agent() { return m_scope.Agent(); }
    std::string Record() const
    {
        std::string text;
        for (const std::string& line : m_sim.LogLines())
            text += line + "\n";
        return text + m_sim.Errors();
    }
    // The lines of frames of id that the simulator read.
    std::vector<std::string> FramesIn(unsigned id) const
    {
        std::vector<std::string> frames;
        const std::string wanted = "\"id\":" + std::to_string(id) + ",";
        for (const std::string& line : m_sim.LogLines())
            if (line.find("\"dir\":\"in\"") != std::string::npos && line.find(wanted) != std::string::npos)
                frames.push_back(line);
        return frames;
    }
    // Starts a connect-host notification for host on its own thread and
    // waits until the simulator read it.
    std::future<long> NotifyConnectHost(const std::string& host)
    {
        const size_t before = FramesIn(IPC_MSG_NAPT_CONNECT_HOST).size();
        auto result = std::async(std::launch::async, [this, host] {
            return Agent()->notifyAgentOfConnectHost(host, "corp.xml", "ssl", true);
        });
        EXPECT_TRUE(WaitUntil([&] { return FramesIn(IPC_MSG_NAPT_CONNECT_HOST).size() > before; })) << Record();
        return result;
    }

    apitest::LogCapture m_log{R"({"vpn_api": 3, "vpn_saml": 1})"};
    ScopedTempDir m_folder;
    AgentSimProcess m_sim{m_folder};
    InternalsScope m_scope;
    std::unique_ptr<apitest::RecordingBase> m_client;
};

TEST_F(AgentRequests, ConnectHostNotificationCarriesTheRequestAndTakesTheAnswerForItsHost)
{
    StartAttached({"--no-answer", "23"});
    auto result = NotifyConnectHost("gw.example");
    // host, profile, protocol, process id, determine proxy, scope
    const std::string frame = FramesIn(IPC_MSG_NAPT_CONNECT_HOST).back();
    EXPECT_NE(std::string::npos, frame.find("\"t\":1,\"basic\":false,\"len\":11,\"hex\":\"67772e6578616d706c6500\""))
        << frame;
    for (const char* attr : {"\"t\":5,", "\"t\":2,", "\"t\":3,", "\"t\":9,", "\"t\":22,"})
        EXPECT_NE(std::string::npos, frame.find(attr)) << attr << " in " << frame;
    EXPECT_TRUE(m_log.Contains("CNotifyAgentPreTunnelTlv request message ID 'NAPT_CONNECT_HOST'"));

    Agent()->activateAgentConnectNotifyResponseEvent(*MakeHostAnswer({"gw.example", true, "192.0.2.1", "192.0.2.2"}));
    ASSERT_EQ(std::future_status::ready, result.wait_for(Ms(5000)));
    EXPECT_EQ(0, result.get());
    const AgentIfc::AGENT_NOTIFY_CONNECT_RESPONSE stored = Agent()->getAgentConnectNotifyResponse();
    EXPECT_TRUE(stored.valid);
    EXPECT_EQ("gw.example", stored.hostAddress);
    EXPECT_TRUE(stored.connectContinue);
    EXPECT_EQ("192.0.2.1", stored.primaryHostIpAddress);
    EXPECT_EQ("192.0.2.2", stored.secondaryHostIpAddress);
    EXPECT_TRUE(stored.hostMightRequireProxyWithAlwaysOn);
    EXPECT_EQ("laptop", stored.deviceName);
    // With nobody waiting, a further answer is only logged.
    Agent()->activateAgentConnectNotifyResponseEvent(*MakeHostAnswer({"gw.example"}));
    EXPECT_TRUE(m_log.Contains("Received a connect response from agent when the api is not actively waiting"));
}

// Answers that are not the waiter's own leave it waiting: another host, the
// same host in another case (bytes, not names, are compared), or an answer
// that lacks a required address. The waiter's own answer then ends the wait.
TEST_F(AgentRequests, OnlyTheExactHostsCompleteAnswerEndsTheWait)
{
    StartAttached({"--no-answer", "23"});
    auto result = NotifyConnectHost("gw.example");
    const std::vector<HostAnswer> ignored = {
        {"other.example"},
        {"GW.example"},
        {"gw.example ", true},
        {"gw.example", true, nullptr},
    };
    for (const HostAnswer& answer : ignored) {
        SCOPED_TRACE(answer.host);
        Agent()->activateAgentConnectNotifyResponseEvent(*MakeHostAnswer(answer));
        EXPECT_EQ(std::future_status::timeout, result.wait_for(Ms(50)));
    }
    EXPECT_EQ(3u, m_log.Count("Ignoring connect activation as response from agent do not match the latest request."));
    EXPECT_TRUE(m_log.ContainsRecord({"CNotifyAgentPreTunnelTlv::GetPrimaryHostIPAddress", "primary address not available"}));

    // A refusal is an answer too: no addresses, a stop reason.
    Agent()->activateAgentConnectNotifyResponseEvent(*MakeHostAnswer({"gw.example", false}));
    ASSERT_EQ(std::future_status::ready, result.wait_for(Ms(5000)));
    EXPECT_EQ(0, result.get());
    const AgentIfc::AGENT_NOTIFY_CONNECT_RESPONSE stored = Agent()->getAgentConnectNotifyResponse();
    EXPECT_TRUE(stored.valid);
    EXPECT_FALSE(stored.connectContinue);
    EXPECT_EQ(CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_CAPTIVE_PORTAL, stored.connectStopReason);
}

// A request that timed out leaves no trace for the next one: its late answer
// neither ends the next wait nor shows up as the next request's answer.
TEST_F(AgentRequests, ALateConnectHostAnswerNeverCompletesTheNextRequest)
{
    ShortWaits shortWaits(200); // 300 ms
    StartAttached({"--no-answer", "23"});
    const auto start = Clock::now();
    auto first = NotifyConnectHost("first.example");
    ASSERT_EQ(std::future_status::ready, first.wait_for(Ms(5000)));
    EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT, first.get());
    EXPECT_GE(Clock::now() - start, Ms(AgentIfc::CONNECT_HOST_WAIT_MS / 200));

    auto second = NotifyConnectHost("second.example");
    Agent()->activateAgentConnectNotifyResponseEvent(*MakeHostAnswer({"first.example"}));
    EXPECT_EQ(std::future_status::ready, second.wait_for(Ms(5000)));
    EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT, second.get());
    EXPECT_FALSE(Agent()->getAgentConnectNotifyResponse().valid);
}

TEST_F(AgentRequests, TheWaitsLastAsLongAsTheAgentIsGiven)
{
    EXPECT_EQ(60000u, AgentIfc::CONNECT_HOST_WAIT_MS);
    EXPECT_EQ(60000u, AgentIfc::AGENT_CONNECT_WAIT_MS);
    EXPECT_EQ(3000u, AgentIfc::SSO_TOKEN_DECODE_WAIT_MS);
    StartAttached({"--no-answer", "43", "--no-answer", "19"});
    ConnectIfcData record;
    Agent()->setConnectIfcData(record);
    // The token decoding at its real length; the agent-connect request shortened.
    auto start = Clock::now();
    std::string decoded;
    EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT, Agent()->decodeSSOToken("encoded", decoded));
    auto took = Clock::now() - start;
    EXPECT_GE(took, Ms(3000));
    EXPECT_LT(took, Ms(4500));
    EXPECT_TRUE(decoded.empty());

    ShortWaits shortWaits(100);
    start = Clock::now();
    EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT, Agent()->sendAgentConnectIfcRequest(AgentConnectRequestSend));
    took = Clock::now() - start;
    EXPECT_GE(took, Ms(600));
    EXPECT_LT(took, Ms(2000));
    EXPECT_TRUE(m_log.ContainsRecord({"CCEvent::WaitEvent", "Waiting for Agent timed out!"}));
}

TEST_F(AgentRequests, ADecodedTokenAnswersOnlyTheRequestItWasAskedFor)
{
    ShortWaits shortWaits(10); // 300 ms
    StartAttached({"--no-answer", "43"});
    auto answerSoon = [this](const std::string& token) {
        return std::async(std::launch::async, [this, token] {
            EXPECT_TRUE(WaitUntil([&] { return !FramesIn(IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN).empty(); }));
            std::this_thread::sleep_for(Ms(50));
            Agent()->onSSOTokenDecoded(token);
        });
    };
    std::string decoded;
    auto answer = answerSoon("decoded-1");
    EXPECT_EQ(0, Agent()->decodeSSOToken("encoded-1", decoded));
    EXPECT_EQ("decoded-1", decoded);
    answer.get();

    // The first request gives up; its answer arrives between the requests.
    EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT, Agent()->decodeSSOToken("encoded-2", decoded));
    Agent()->onSSOTokenDecoded("stale");
    const size_t sent = FramesIn(IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN).size();
    answer = std::async(std::launch::async, [&] {
        EXPECT_TRUE(WaitUntil([&] { return FramesIn(IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN).size() > sent; }));
        Agent()->onSSOTokenDecoded("decoded-3");
    });
    EXPECT_EQ(0, Agent()->decodeSSOToken("encoded-3", decoded));
    EXPECT_EQ("decoded-3", decoded);
    answer.get();

    // An empty answer is no token.
    answer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(Ms(50));
        Agent()->onSSOTokenDecoded("");
    });
    EXPECT_EQ(GLOBAL_ERROR_UNEXPECTED, Agent()->decodeSSOToken("encoded-4", decoded));
    answer.get();
    EXPECT_TRUE(m_log.Contains("Unexpected empty token"));
}

// A detach (as the client's detach does before it stops the connect thread),
// or an agent that dies or stops, ends a request waiting (up to a minute) for
// the agent's answer, as a failure; a request made after that fails at once
// instead of waiting for an answer that cannot come.
TEST_F(AgentRequests, DetachEndsEveryRequestWaitingForTheAgent)
{
    struct Case {
        const char* name;
        unsigned id;
        std::function<long(AgentIfc*)> request;
    };
    const Case cases[] = {
        {"connect host", IPC_MSG_NAPT_CONNECT_HOST,
         [](AgentIfc* agent) { return agent->notifyAgentOfConnectHost("gw.test", "corp.xml", "ssl", true); }},
        {"agent-made exchange", IPC_MSG_CONNECTIFCDATA,
         [](AgentIfc* agent) { return agent->sendAgentConnectIfcRequest(AgentConnectRequestSend); }},
        {"single sign-on token decode", IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN,
         [](AgentIfc* agent) {
             std::string decoded;
             return agent->decodeSSOToken("encoded", decoded);
         }},
    };
    enum class End { Detach, AgentKilled, AgentStopped };
    const std::pair<End, const char*> ends[] = {
        {End::Detach, "detach"}, {End::AgentKilled, "agent killed"}, {End::AgentStopped, "agent stopped"}};
    for (const Case& c : cases) {
        for (const auto& [end, endName] : ends) {
            SCOPED_TRACE(std::string(c.name) + ", " + endName);
            AgentSimProcess sim(m_folder);
            ASSERT_TRUE(sim.Start({"--no-answer", std::to_string(c.id)})) << sim.Errors();
            InternalsScope scope;
            apitest::RecordingBase client;
            ASSERT_TRUE(scope.Agent()->AgentAttach(true, false));
            ConnectIfcData record;
            scope.Agent()->setConnectIfcData(record);
            auto waiting = std::async(std::launch::async, [&] { return c.request(scope.Agent()); });
            const std::string wanted = "\"id\":" + std::to_string(c.id) + ",";
            ASSERT_TRUE(sim.WaitForLogLine({"\"dir\":\"in\"", wanted}, 10000));
            // A stopped simulator's own exit (its leak check) is no time of the
            // client's: the time counts from the end it made.
            auto start = std::chrono::steady_clock::now();
            if (end == End::Detach)
                scope.Agent()->AgentDetach();
            else if (end == End::AgentKilled)
                kill(sim.Pid(), SIGKILL);
            else
                sim.Stop();
            if (end == End::AgentStopped)
                start = std::chrono::steady_clock::now();
            ASSERT_EQ(std::future_status::ready, waiting.wait_for(Ms(30000)));
            EXPECT_NE(0, waiting.get());
            // Far below the minute the request would wait for an answer.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

            auto late = std::async(std::launch::async, [&] { return c.request(scope.Agent()); });
            ASSERT_EQ(std::future_status::ready, late.wait_for(Ms(10000))) << "a request after the end waits";
            EXPECT_EQ(GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE, late.get());
            scope.Agent()->AgentDetach();
            sim.Stop();
        }
    }
}

TEST_F(AgentRequests, AnAgentConnectAnswerEndsOnlyTheRequestThatIsWaiting)
{
    ShortWaits shortWaits(200); // 300 ms
    StartAttached({"--no-answer", "19"});
    ConnectIfcData record;
    Agent()->setConnectIfcData(record);
    // Nobody waits: logged, and the signal must not end the next wait.
    EXPECT_EQ(0, Agent()->activateAgentConnectResponseEvent());
    EXPECT_TRUE(m_log.ContainsRecord({"Unexpected IPC from Agent"}));
    EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT, Agent()->sendAgentConnectIfcRequest(AgentConnectRequestConnect));

    auto waiting = std::async(std::launch::async,
                              [this] { return Agent()->sendAgentConnectIfcRequest(AgentConnectRequestSend); });
    ASSERT_TRUE(WaitUntil([this] { return Agent()->AgentConnectRequestActiveForTesting(); }));
    // The start parameters wait for the request to end.
    auto startParams = std::async(std::launch::async, [this] {
        AgentIfc::START_PARAMS params;
        params.vpnType = PROTOCOL_TYPE_SSL;
        return Agent()->SendStartParams(params);
    });
    EXPECT_EQ(std::future_status::timeout, startParams.wait_for(Ms(50)));
    EXPECT_EQ(0, Agent()->activateAgentConnectResponseEvent());
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(Ms(5000)));
    EXPECT_EQ(0, waiting.get());
    ASSERT_EQ(std::future_status::ready, startParams.wait_for(Ms(5000)));
    EXPECT_EQ(0, startParams.get());
}

// The connection record's round trip: the agent interface sends its copy of
// the record, hvx-agent-sim sends it back changed, and the answer lands in the
// copy before the request returns.
TEST_F(AgentRequests, TheAgentsConnectAnswerIsMergedIntoTheCopyOfTheRecord)
{
    const char* const authCookie = "auth-cookie-for-the-agent";
    const char* const password = "password-for-the-agent";
    StartAttached({});
    ConnectIfcData record;
    record.setURL("https://vpn.example.test/group");
    record.setConfigCookie("config-cookie");
    record.setAuthCookie(authCookie);
    record.addCredential("username", "alice");
    record.addCredential("password", password);
    record.m_pid = 4242;
    record.m_sgFriendlyHostName = "asked";
    Agent()->setConnectIfcData(record);
    // Only the copy takes part in the exchange.
    record.setConfigCookie("changed later");

    const auto start = Clock::now();
    ASSERT_EQ(0, Agent()->sendAgentConnectIfcRequest(AgentConnectRequestCleanup)) << Record();
    EXPECT_LT(Clock::now() - start, Ms(10000));
    CManualLockGuard guard(Agent()->getConnectIfcDataLock());
    ConnectIfcData* answer = Agent()->getConnectIfcData();
    ASSERT_NE(nullptr, answer);
    EXPECT_TRUE(answer->m_bAgentResponseReceived);
    EXPECT_EQ("agent.gateway.test", answer->m_sgFriendlyHostName);
    EXPECT_EQ(RESPONSE_CONNECTED, answer->getResponseType());
    EXPECT_EQ("https://vpn.example.test/group", answer->getURL());
    EXPECT_EQ("config-cookie", answer->getConfigCookie());
    EXPECT_EQ(authCookie, answer->getAuthCookie());
    EXPECT_EQ(password, answer->getCredentialValue("password"));
    EXPECT_EQ(4242, answer->m_pid);
    EXPECT_EQ("asked", record.m_sgFriendlyHostName);
    EXPECT_FALSE(record.m_bAgentResponseReceived);

    std::vector<std::string> events;
    for (const std::string& line : m_sim.LogLines())
        if (line.find("\"event\":\"connect-ifc\"") != std::string::npos)
            events.push_back(line);
    ASSERT_EQ(1u, events.size()) << Record();
    EXPECT_NE(std::string::npos, events.front().find("\"type\":2")) << Record();
    for (const char* secret : {authCookie, password})
        EXPECT_FALSE(m_log.Contains(secret)) << secret;
}

// A record holding a response blob travels to hvx-agent-sim and back with the
// blob and every attribute written after it: posture data, proxy, protocol,
// aggregate-auth request, STRAP keys.
TEST_F(AgentRequests, ARecordWithAResponseBlobComesBackWithEveryLaterAttribute)
{
    StartAttached({});
    ConnectIfcData record;
    record.setURL("https://vpn.example.test/group");
    record.m_contentType = CONTENT_PKCS12;
    std::string blob(3000, '\0');
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<char>(i * 7);
    record.m_pResponseBlob = std::make_unique<unsigned char[]>(blob.size());
    std::memcpy(record.m_pResponseBlob.get(), blob.data(), blob.size());
    record.m_responseBlobLength = static_cast<unsigned>(blob.size());
    record.setDestFilePath("/tmp/enrolled.p12");
    record.m_qdkToken = "posture-token";
    record.m_qdkTicket = "posture-ticket";
    record.m_qdkStubURL = "https://vpn.example.test/stub";
    record.m_qdkStartURL = "https://vpn.example.test/start";
    record.setQDKTokenVerified();
    record.setProcessedQDKData();
    record.setVerifyQDKTokenOnly();
    auto* proxy = new ProxyIfc(PROXY_TYPE_NTLM, false);
    proxy->m_host = "proxy.example.test";
    proxy->m_port = "3128";
    proxy->m_realm = "corp";
    proxy->setProxyMessage("Proxy says hello");
    record.setProxy(proxy);
    record.m_aggAuthRequest = "<config-auth type=\"auth-reply\"/>";
    record.m_aggAuthFlag = "1";
    record.m_bIsSBL = true;
    record.m_strapPubKey = "strap-public";
    record.m_strapDHPubKey = "strap-dh-public";
    Agent()->setConnectIfcData(record);
    {
        // Fields a copy does not carry are set on the copy that travels.
        CManualLockGuard guard(Agent()->getConnectIfcDataLock());
        ConnectIfcData* copy = Agent()->getConnectIfcData();
        ASSERT_NE(nullptr, copy);
        copy->setQDKEventFired();
        copy->m_protocolType = PROTOCOL_TYPE_IPSEC;
        copy->m_protocolVersion = PROTOCOL_VERSION_TLS_1_3;
        copy->m_ikeAuthMethod = USER_AUTH_METHOD_EAP_MD5;
        copy->m_ikeIdentity = "ike-identity";
    }

    ASSERT_EQ(0, Agent()->sendAgentConnectIfcRequest(AgentConnectRequestSend)) << Record();
    CManualLockGuard guard(Agent()->getConnectIfcDataLock());
    ConnectIfcData* answer = Agent()->getConnectIfcData();
    ASSERT_NE(nullptr, answer);
    EXPECT_TRUE(answer->m_bAgentResponseReceived);
    EXPECT_EQ(CONTENT_PKCS12, answer->m_contentType);
    ASSERT_EQ(blob.size(), answer->m_responseBlobLength);
    ASSERT_NE(nullptr, answer->m_pResponseBlob);
    EXPECT_EQ(blob, std::string(reinterpret_cast<const char*>(answer->m_pResponseBlob.get()), blob.size()));
    EXPECT_EQ("/tmp/enrolled.p12", answer->getDestFilePath());
    EXPECT_EQ("posture-token", answer->m_qdkToken);
    EXPECT_EQ("posture-ticket", answer->m_qdkTicket);
    EXPECT_EQ("https://vpn.example.test/stub", answer->m_qdkStubURL);
    EXPECT_EQ("https://vpn.example.test/start", answer->m_qdkStartURL);
    EXPECT_TRUE(answer->isQDKTokenVerified());
    EXPECT_EQ(1, answer->getProcessedQDKData());
    EXPECT_EQ(1, answer->getVerifyQDKTokenOnly());
    EXPECT_TRUE(answer->hasQDKEventFired());
    const ProxyIfc* back = answer->getProxy();
    ASSERT_NE(nullptr, back);
    EXPECT_EQ("proxy.example.test", back->m_host);
    EXPECT_EQ("3128", back->m_port);
    EXPECT_EQ("corp", back->m_realm);
    EXPECT_EQ("Proxy says hello", back->getProxyMessage());
    EXPECT_EQ(PROXY_TYPE_NTLM, back->getProxyType());
    EXPECT_EQ(PROTOCOL_TYPE_IPSEC, answer->m_protocolType);
    EXPECT_EQ(PROTOCOL_VERSION_TLS_1_3, answer->m_protocolVersion);
    EXPECT_EQ(USER_AUTH_METHOD_EAP_MD5, answer->m_ikeAuthMethod);
    EXPECT_EQ("ike-identity", answer->m_ikeIdentity);
    EXPECT_EQ("<config-auth type=\"auth-reply\"/>", answer->m_aggAuthRequest);
    EXPECT_EQ("1", answer->m_aggAuthFlag);
    EXPECT_TRUE(answer->m_bIsSBL);
    EXPECT_EQ("strap-public", answer->m_strapPubKey);
    EXPECT_EQ("strap-dh-public", answer->m_strapDHPubKey);
    EXPECT_EQ("agent.gateway.test", answer->m_sgFriendlyHostName); // the agent's own, last of all
    EXPECT_FALSE(m_log.Contains("GetDataBlobBuffer")) << Record();
}

TEST_F(AgentRequests, WithoutAConnectionRecordNothingIsSentAndTheRequestFailsAtOnce)
{
    StartAttached({});
    const auto start = Clock::now();
    EXPECT_EQ(GLOBAL_ERROR_NOT_INITIALIZED, Agent()->sendAgentConnectIfcRequest(AgentConnectRequestSend));
    EXPECT_LT(Clock::now() - start, Ms(10000)); // not the minute of a wait for an answer
    EXPECT_TRUE(m_log.Contains("No connection data to send to the Agent"));
    EXPECT_EQ(nullptr, Agent()->getConnectIfcData());
    // A later request is answered, so everything queued before it reached the agent: no record did.
    std::string decoded;
    ASSERT_EQ(0, Agent()->decodeSSOToken("token", decoded)) << Record();
    EXPECT_TRUE(FramesIn(IPC_MSG_CONNECTIFCDATA).empty()) << Record();
}

// The agent's answers arrive on the IPC thread, also while the first request
// of the client is still being set up (the thread sanitizer watches).
TEST_F(AgentRequests, StrayAgentConnectAnswersDuringTheFirstRequest)
{
    ShortWaits shortWaits(200); // 300 ms
    StartAttached({"--no-answer", "19"});
    ConnectIfcData record;
    Agent()->setConnectIfcData(record);
    std::atomic<bool> stop{false};
    std::thread stray([&] {
        while (!stop)
            Agent()->activateAgentConnectResponseEvent();
    });
    const long rc = Agent()->sendAgentConnectIfcRequest(AgentConnectRequestConnect);
    stop = true;
    stray.join();
    EXPECT_TRUE(rc == 0 || rc == EVENT_ERROR_WAIT_TIMEOUT) << rc;
}

// Which attributes of the start parameters reach the agent: the protected
// form of a credential wins over its clear text, which is never sent as is;
// the IKE settings only for IPsec; an empty certificate does not stop them.
TEST_F(AgentRequests, StartParametersCarryOnlyProtectedCredentials)
{
    StartAttached({});
    const unsigned char protectedUser[5] = {1, 2, 3, 4, 5};
    struct Row {
        ConnectProtocolType vpnType;
        bool encryptedUser;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    } rows[] = {
        {PROTOCOL_TYPE_SSL, true, {"\"t\":30,\"basic\":false,\"len\":5", "\"t\":31,"},
         {"\"t\":27,", "\"t\":28,", "\"t\":18,", "\"t\":19,"}},
        {PROTOCOL_TYPE_IPSEC, false, {"\"t\":30,", "\"t\":31,", "\"t\":18,", "\"t\":19,"}, {"\"t\":27,", "\"t\":28,"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.vpnType);
        AgentIfc::START_PARAMS params;
        params.vpnType = row.vpnType;
        params.profileName = "corp.xml";
        params.sgUrl = "https://gw.example/";
        params.sgCookie = SecureString<std::string>("session-cookie");
        params.ikeIdentity = "ike-id";
        params.authMethod = static_cast<USER_AUTH_METHOD>(2);
        params.proxyHost = "proxy.example";
        params.sgFriendlyHostName = "Corporate";
        params.proxyUser = SecureString<std::string>("alice");
        params.proxyPassword = SecureString<std::string>("proxy-secret");
        if (row.encryptedUser)
            params.encryptedProxyUser = {protectedUser, sizeof(protectedUser)};
        const size_t before = FramesIn(IPC_MSG_STARTPARMS).size();
        ASSERT_EQ(0, Agent()->SendStartParams(params));
        ASSERT_TRUE(WaitUntil([&] { return FramesIn(IPC_MSG_STARTPARMS).size() > before; })) << Record();
        const std::string frame = FramesIn(IPC_MSG_STARTPARMS).back();
        for (const char* attr : row.present)
            EXPECT_NE(std::string::npos, frame.find(attr)) << attr << " in " << frame;
        for (const char* attr : row.absent)
            EXPECT_EQ(std::string::npos, frame.find(attr)) << attr << " in " << frame;

        AgentIfc::ClearStartParams(params);
        EXPECT_EQ("Corporate", params.sgFriendlyHostName);
        EXPECT_EQ(0u, params.proxyPassword.length());
        EXPECT_EQ(0u, params.sgCookie.length());
        EXPECT_EQ(nullptr, params.encryptedProxyUser.data);
        EXPECT_TRUE(params.profileName.empty());
    }
    EXPECT_FALSE(m_log.Contains("proxy-secret"));
    EXPECT_FALSE(m_log.Contains("session-cookie"));
}

// The simulator's own answers, through the IPC thread: the connect-host answer
// for the very host asked and the decoded token end their waits at once.
TEST_F(AgentRequests, TheAgentsOwnAnswersEndTheWaits)
{
    StartAttached({});
    const auto start = Clock::now();
    EXPECT_EQ(0, Agent()->notifyAgentOfConnectHost("gw.example", "corp.xml", "ssl", true)) << Record();
    const AgentIfc::AGENT_NOTIFY_CONNECT_RESPONSE stored = Agent()->getAgentConnectNotifyResponse();
    EXPECT_TRUE(stored.valid);
    EXPECT_EQ("gw.example", stored.hostAddress);
    EXPECT_TRUE(stored.connectContinue);
    EXPECT_EQ("127.0.0.1", stored.primaryHostIpAddress);

    std::string decoded;
    EXPECT_EQ(0, Agent()->decodeSSOToken("encoded-token", decoded)) << Record();
    EXPECT_EQ("encoded-token", decoded);
    EXPECT_LT(Clock::now() - start, Ms(10000)); // not the minute of either wait
}

// An agent that answers for another host (here the same name in another case:
// bytes are compared) leaves the request waiting until its time is up.
TEST_F(AgentRequests, TheAgentsAnswerForAnotherHostIsIgnored)
{
    ShortWaits shortWaits(30); // 2000 ms
    StartAttached({"--connect-host-answer", "GW.example"});
    const auto start = Clock::now();
    EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT, Agent()->notifyAgentOfConnectHost("gw.example", "corp.xml", "ssl", true));
    EXPECT_GE(Clock::now() - start, Ms(AgentIfc::CONNECT_HOST_WAIT_MS / 30));
    EXPECT_TRUE(m_log.Contains("Ignoring connect activation as response from agent do not match the latest request."))
        << Record();
    EXPECT_FALSE(Agent()->getAgentConnectNotifyResponse().valid);
}

// Answers the agent sends after their request gave up arrive between two
// requests: each is dropped, and the next request gets its own answer.
TEST_F(AgentRequests, TheAgentsLateAnswersAreDropped)
{
    StartAttached({"--late-answer", "23:1000", "--late-answer", "43:1000"});
    {
        ShortWaits shortWaits(200); // 300 ms
        EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT,
                  Agent()->notifyAgentOfConnectHost("first.example", "corp.xml", "ssl", true));
    }
    ASSERT_TRUE(m_log.WaitForRecord(
        {"Received a connect response from agent when the api is not actively waiting for a response."}))
        << Record();
    EXPECT_FALSE(Agent()->getAgentConnectNotifyResponse().valid);
    EXPECT_EQ(0, Agent()->notifyAgentOfConnectHost("second.example", "corp.xml", "ssl", true)) << Record();
    EXPECT_EQ("second.example", Agent()->getAgentConnectNotifyResponse().hostAddress);

    std::string decoded;
    {
        ShortWaits shortWaits(10); // 300 ms
        EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT, Agent()->decodeSSOToken("encoded-1", decoded));
    }
    ASSERT_TRUE(m_log.WaitForRecord({"onSSOTokenDecoded entry"})) << Record();
    EXPECT_EQ(0, Agent()->decodeSSOToken("encoded-2", decoded)) << Record();
    EXPECT_EQ("encoded-2", decoded);
}

} // namespace

}  // namespace agent_requests_test
#endif
