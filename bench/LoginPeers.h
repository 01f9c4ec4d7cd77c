#pragma once
// The peers of the login benchmarks, inside hvx-sandbox (tests/sandbox):
// gateway-sim with the login dialogue and two groups, its CA among the
// machine's CA certificates (the machine's own set kept, unless
// HVX_BENCH_CA=test), a profile naming it, the agent simulator with no
// tunnel up; and, after a first login, gateway_replay.py's copy of the
// requests that login sent.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "SandboxBench.h"
#include "ScopedTempDir.h"
#include "TrustedMachineCa.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

class LoginPeers {
public:
    static constexpr const char* PASSWORD = "bench-Pw4";

    LoginPeers() : m_gateway(m_folder), m_sim(m_folder) {}

    // Starts everything, the agent simulator with simArgs; false (with the
    // gateway's errors printed) on failure.
    bool Start(const std::vector<std::string>& simArgs = {"--state", "4"})
    {
        // No signed program here; the start parameters go out from the library itself.
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n"
                                      "<BypassDownloader>true</BypassDownloader>\n");
        if (!m_gateway.Start({"--user", std::string("alice:") + PASSWORD, "--groups", "Staff,Contractors"})) {
            std::fprintf(stderr, "%s", m_gateway.Errors().c_str());
            return false;
        }
        m_trust = std::make_unique<TrustedMachineCa>(
            m_gateway.CaPath(), "gateway-sim-ca.pem",
            MachineCaSetKept() ? TrustedMachineCa::MachineSetKept : TrustedMachineCa::TestCaAlone);
        m_host = "gw.test:" + std::to_string(m_gateway.Port());
        installroot::WriteGatewayProfile(m_host);
        return m_trust->Ready() && m_sim.Start(simArgs);
    }

    // Writes the replay of the first login into the folder, curlOptions
    // (config lines) added to each of its requests; false (with the script's
    // output printed) on failure.
    bool WriteReplay(const std::vector<std::string>& curlOptions = {})
    {
        std::string command = HVX_PYTHON3 " '" HVX_GATEWAY_REPLAY "' '" + m_gateway.LogPath() + "' " + m_host + " '" +
                              (MachineCaSetKept() ? std::string("-") : m_gateway.CaPath()) + "' '" +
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
    // The gateway's name resolved to loopback, as libcurl's resolve entry.
    std::string Resolve() const { return "gw.test:" + std::to_string(m_gateway.Port()) + ":127.0.0.1"; }
    const ScopedTempDir& Folder() const { return m_folder; }

private:
    ScopedTempDir m_folder;
    GatewaySimProcess m_gateway;
    std::unique_ptr<TrustedMachineCa> m_trust;
    AgentSimProcess m_sim;
    std::string m_host;
};
