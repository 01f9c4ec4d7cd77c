#pragma once
// The peers of the login benchmarks, inside hvx-sandbox (tests/sandbox):
// gateway-sim with the login dialogue and two groups, its CA among the
// machine's CA certificates (the machine's own set kept, unless
// HVX_BENCH_CA=test), a profile naming it, the agent simulator with no
// tunnel up; and, after a first login, gateway_replay.py's copy of the
// requests that login sent.
//
// Asked for, a second gateway-sim (same certificate, its own port) whose
// complete reply names the laid profile with its hash, as a gateway that
// deploys profiles does; the profile lists both gateways.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "SandboxBench.h"
#include "ScopedTempDir.h"
#include "Sha1sum.h"
#include "TrustedMachineCa.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

class LoginPeers {
public:
    static constexpr const char* PASSWORD = "bench-Pw4";
    // The profile the second gateway names, as the profile folder holds it.
    static constexpr const char* PROFILE = "gateways.xml";

    LoginPeers() : m_gateway(m_folder), m_profiledGateway(m_folder, "gateway-profiled"), m_sim(m_folder) {}

    // Starts everything, the agent simulator with simArgs, and the gateway
    // that names the profile when profiled; false (with the gateways' errors
    // printed) on failure.
    bool Start(const std::vector<std::string>& simArgs = {"--state", "4"}, bool profiled = false)
    {
        // No signed program here; the start parameters go out from the library itself.
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n"
                                      "<BypassDownloader>true</BypassDownloader>\n");
        if (!m_gateway.Start(LoginOptions())) {
            std::fprintf(stderr, "%s", m_gateway.Errors().c_str());
            return false;
        }
        m_trust = std::make_unique<TrustedMachineCa>(
            m_gateway.CaPath(), "gateway-sim-ca.pem",
            MachineCaSetKept() ? TrustedMachineCa::MachineSetKept : TrustedMachineCa::TestCaAlone);
        m_host = "gw.test:" + std::to_string(m_gateway.Port());
        if (!profiled) {
            installroot::WriteGatewayProfile(m_host);
            return m_trust->Ready() && m_sim.Start(simArgs);
        }
        // The port is chosen before the start (the sandbox has a network of
        // its own), so the profile, and its hash in the reply, can name it.
        m_profiledHost = "gw.test:" + std::to_string(kProfiledPort);
        installroot::WriteProfile("", installroot::HostEntry("Gateway", m_host) +
                                          installroot::HostEntry("Profiled", m_profiledHost));
        const std::string hash = Sha1sumOf(installroot::kRoot + "/vpn/profile/" + PROFILE, true);
        const std::string scenario =
            R"({"login": {"config_children": [{"name": "vpn-profile-manifest", "children": [{"name": "vpn",
                 "attrs": {"rev": "1.0"}, "children": [{"name": "file",
                 "attrs": {"type": "profile", "service-type": "user"}, "children": [
                 {"name": "uri", "text": "/CACHE/stc/profiles/)" +
            std::string(PROFILE) + R"("}, {"name": "hash", "text": ")" + hash + R"("}]}]}]}]}})";
        std::vector<std::string> options = LoginOptions();
        options.insert(options.end(), {"--listen", "127.0.0.1:" + std::to_string(kProfiledPort)});
        if (hash.empty() || !m_profiledGateway.StartWithScenario(scenario, options)) {
            std::fprintf(stderr, "%s", m_profiledGateway.Errors().c_str());
            return false;
        }
        return m_trust->Ready() && m_sim.Start(simArgs);
    }

    // Writes the replay of the first login to host (Host() or ProfiledHost())
    // into the folder, curlOptions (config lines) added to each of its
    // requests; false (with the script's output printed) on failure.
    bool WriteReplay(const std::vector<std::string>& curlOptions = {}) { return WriteReplay(m_host, curlOptions); }
    bool WriteReplay(const std::string& host, const std::vector<std::string>& curlOptions = {})
    {
        const GatewaySimProcess& gateway = host == m_host ? m_gateway : m_profiledGateway;
        std::string command = HVX_PYTHON3 " '" HVX_GATEWAY_REPLAY "' '" + gateway.LogPath() + "' " + host + " '" +
                              (MachineCaSetKept() ? std::string("-") : gateway.CaPath()) + "' '" +
                              m_folder.path() + "'";
        for (const std::string& option : curlOptions)
            command += " '" + option + "'";
        std::string output;
        if (RunBounded(command + " 2>&1", output) == 0)
            return true;
        std::fprintf(stderr, "%s", output.c_str());
        return false;
    }

    const std::string& Host() const { return m_host; }
    const std::string& ProfiledHost() const { return m_profiledHost; }
    // A gateway's name resolved to loopback, as libcurl's resolve entry.
    static std::string Resolve(const std::string& host)
    {
        const size_t colon = host.rfind(':');
        return host.substr(0, colon) + ":" + host.substr(colon + 1) + ":127.0.0.1";
    }
    std::string Resolve() const { return Resolve(m_host); }
    const ScopedTempDir& Folder() const { return m_folder; }

private:
    static constexpr int kProfiledPort = 8443;

    static std::vector<std::string> LoginOptions()
    {
        return {"--user", std::string("alice:") + PASSWORD, "--groups", "Staff,Contractors"};
    }

    ScopedTempDir m_folder;
    GatewaySimProcess m_gateway;
    GatewaySimProcess m_profiledGateway;
    std::unique_ptr<TrustedMachineCa> m_trust;
    AgentSimProcess m_sim;
    std::string m_host;
    std::string m_profiledHost;
};
