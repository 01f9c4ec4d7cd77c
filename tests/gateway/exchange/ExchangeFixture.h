#pragma once
// What the gateway exchange's tests share: the sandbox with its private
// install root (a client profile, verbose logging for the exchange's
// components), the preference manager every transport asks, gateway-sim with
// its CA among the machine's trusted ones, an owner that records what the
// exchange asks of it, and a check after every test that no secret the test
// named reached the captured log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Before the test helpers: <sys/mount.h> defines a BLOCK_SIZE macro.
#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "foundation/InstallRoot.h"
#include "gateway/AggAuth.h"
#include "gateway/ConnectIfc.h"
#include "gateway/ConnectIfcData.h"
#include "net/CIPAddrList.h"
#include "proxy/CPublicProxies.h"
#include "net/PXUserAgent.h"

#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "LoopbackProxyPolicy.h"
#include "LoopbackServer.h"
#include "SandboxGuard.h"
#include "ScopedTempDir.h"
#include "TrustedMachineCa.h"

// The connection manager's side as far as the exchange calls it.
class RecordingOwner : public IConnectIfcCB {
public:
    long OnPeerCertVerificationError(const std::string& host, unsigned int, const std::vector<unsigned char>&) override
    {
        certificateHosts.push_back(host);
        return certificateAnswer;
    }
    // The agent's answer puts the new host's address into the record.
    long NotifyAgentOfConnectHostCB(const std::string& host, bool determineProxy) override
    {
        connectHosts.push_back(host);
        determineProxyFlags.push_back(determineProxy);
        if (denyHosts)
            return CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT;
        if (record != nullptr)
            return record->updateHostAddresses(newHostAddress, "");
        return 0;
    }
    long NotifyAgentOfAcceptableServerCert(const CIPAddr& address) override
    {
        acceptedServers.push_back(address.getIPAddrStr());
        return 0;
    }
    std::string GetCaptivePortalDetectedMsg() override { return "captive portal"; }

    long certificateAnswer = CTRANSPORT_ERROR_PEER_CERT_REJECTED;
    bool denyHosts = false;
    ConnectIfcData* record = nullptr;
    std::string newHostAddress = "127.0.0.1";
    std::vector<std::string> certificateHosts;
    std::vector<std::string> connectHosts;
    std::vector<bool> determineProxyFlags;
    std::vector<std::string> acceptedServers;
};

// The text of a JSON string member of one compact log line, unescaped
// (enough of JSON for what gateway-sim writes); empty when absent.
inline std::string JsonText(const std::string& line, const std::string& key)
{
    const std::string start = "\"" + key + "\":\"";
    size_t at = line.find(start);
    if (at == std::string::npos)
        return "";
    std::string text;
    for (at += start.size(); at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\' || at + 1 >= line.size()) {
            text += line[at];
            continue;
        }
        const char escaped = line[++at];
        switch (escaped) {
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u':
            text += static_cast<char>(std::stoi(line.substr(at + 1, 4), nullptr, 16));
            at += 4;
            break;
        default: text += escaped; break;
        }
    }
    return text;
}

inline size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A header pair as gateway-sim logs it: ["Name","value"].
inline std::string HeaderPair(const std::string& name, const std::string& value)
{
    return "[\"" + name + "\",\"" + value + "\"]";
}

class ExchangeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        // Verbose records of the exchange and the transport too: they are
        // searched for secrets like every other record.
        WriteTextFile(HvxInstallRoot() + "/debuglogconfig.json",
                      "{\"vpn_api\": \"3\", \"vpn_strap\": \"3\", \"vpn_curl\": \"3\"}");
        m_front = std::make_unique<TestLogFront>();
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(m_paths), 0);
        LoadPreferences("");
        // The client internals make the proxy list; without servers in it
        // the first request goes directly.
        ASSERT_EQ(CPublicProxies::CreateSingletonInstance(m_proxies, &m_proxyPolicy), 0);
    }
    void TearDown() override
    {
        m_sim.Stop();
        m_secondSim.Stop();
        if (m_proxies != nullptr)
            m_proxies->releaseInstance();
        if (m_prefs != nullptr)
            m_prefs->releaseInstance();
        if (m_paths != nullptr)
            m_paths->releaseInstance();
        const std::string log = m_log->All();
        for (const std::string& secret : m_secrets)
            EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
    }

    // A client profile whose ClientInitialization holds settings, then the
    // preference manager loaded from it.
    void LoadPreferences(const std::string& settings)
    {
        if (m_prefs != nullptr) {
            m_prefs->releaseInstance();
            m_prefs = nullptr;
        }
        const std::string folder = HvxInstallRoot() + "/vpn/profile/";
        std::filesystem::create_directories(folder);
        WriteTextFile(folder + "gateway.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n"
                                              "<ClientInitialization>" + settings + "</ClientInitialization>\n"
                                              "<ServerList><HostEntry><HostName>gw</HostName><HostAddress>gw.test"
                                              "</HostAddress></HostEntry></ServerList>\n</Profile>\n");
        ASSERT_EQ(PreferenceMgr::createSingletonInstance(m_prefs, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}), 0);
        ASSERT_EQ(m_prefs->loadPreferences("", "gateway.xml", true, VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE), 0);
    }

    // Starts gateway-sim with a scenario and trusts its CA.
    bool StartSim(const std::string& scenario, const std::vector<std::string>& args = {})
    {
        if (!m_sim.StartWithScenario(scenario, args)) {
            ADD_FAILURE() << m_sim.Errors();
            return false;
        }
        return Trust();
    }
    bool Trust()
    {
        if (m_trust == nullptr)
            m_trust = std::make_unique<TrustedMachineCa>(m_sim.CaPath(), "gateway-sim-ca.pem");
        return m_trust->Ready();
    }

    std::unique_ptr<ConnectIfc> NewExchange(IConnectIfcCB* owner = nullptr)
    {
        long rc = -1;
        auto exchange = std::make_unique<ConnectIfc>(rc, PROTOCOL_TYPE_SSL, owner);
        EXPECT_EQ(rc, 0);
        return exchange;
    }

    std::string Url(const std::string& path, const std::string& host = "gw.test", int port = 0) const
    {
        return "https://" + host + ":" + std::to_string(port != 0 ? port : m_sim.Port()) + path;
    }

    // A record for the first request to path: gw.test at 127.0.0.1 and, with
    // aggAuth, the init document to post.
    void Prepare(ConnectIfcData& data, const std::string& path, bool aggAuth = true, const std::string& host = "gw.test",
                 int port = 0)
    {
        data.setURL(Url(path, host, port));
        ASSERT_EQ(data.updateHostAddresses("127.0.0.1", ""), 0);
        data.m_protocolType = PROTOCOL_TYPE_SSL;
        if (aggAuth) {
            AggAuth documents;
            data.m_aggAuthRequest = static_cast<const std::string&>(documents.CreateInitXML(AGGAUTH_VERSION_2));
            data.m_aggAuthFlag = "1";
            data.setOpcode(OPERATION_POST);
        }
    }

    // The simulator's request lines that hold every fragment.
    std::vector<std::string> Requests(std::vector<std::string> fragments) const
    {
        fragments.push_back(GatewaySimProcess::Event("request"));
        return m_sim.LogLines(fragments);
    }
    static std::string Path(const std::string& path) { return "\"path\":\"" + path + "\""; }

    // Texts that must never reach the captured log.
    void Secret(const std::string& text) { m_secrets.push_back(text); }

    ScopedLogCapture m_log;
    std::unique_ptr<TestLogFront> m_front;
    ScopedTempDir m_folder;
    GatewaySimProcess m_sim{m_folder};
    GatewaySimProcess m_secondSim{m_folder, "second-sim"};
    std::unique_ptr<TrustedMachineCa> m_trust;
    CStoragePath* m_paths = nullptr;
    PreferenceMgr* m_prefs = nullptr;
    LoopbackProxyPolicy m_proxyPolicy;
    CPublicProxies* m_proxies = nullptr;
    std::vector<std::string> m_secrets;
};
