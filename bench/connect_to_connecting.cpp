// From connect() to the Connecting state, against gateway-sim's login and
// hvx-agent-sim: the library's whole login (the agent's connect-host answer,
// the init document, the form, the answers, "complete"), beside one curl
// process sending the same two POSTs with the same bodies and headers (the
// first with "Connection: close", as the client sent it), measured in the same
// run with the samples interleaved. The simulator takes port 29754 and the
// gateway's CA goes among the machine's CA certificates, so the program runs
// itself inside tests/sandbox/hvx-sandbox.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "PumpedClient.h"
#include "SandboxBench.h"
#include "ScopedTempDir.h"
#include "TrustedMachineCa.h"
#include "api/ConnectPromptInfo.h"
#include "api/PromptEntry.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kPassword = "bench-Pw4";

double NsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The application: the form answered at once, the states seen.
class BenchClient : public PumpedClient {
public:
    void ClearStates() { m_states.clear(); }
    bool Saw(VPNState state) const
    {
        for (VPNState seen : m_states)
            if (seen == state)
                return true;
        return false;
    }

protected:
    void StateCB(VPNState state, VPNSubState, std::string) override { m_states.push_back(state); }
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        if (PromptEntry* user = prompt.getPromptEntry(PromptEntry::Username))
            user->setValue("alice");
        if (PromptEntry* password = prompt.getPromptEntry(PromptEntry::Password))
            password->setValue(kPassword);
        UserSubmit();
    }

private:
    std::vector<VPNState> m_states;
};

// One login up to Connecting; then the tunnel is taken down again (or its
// failure waited out) so that the next sample starts from Disconnected.
double MeasureClient(BenchClient& client, const std::string& host)
{
    const auto failed = [](const char* what) {
        std::fprintf(stderr, "connect_to_connecting: %s\n", what);
        return -1.0;
    };
    const std::chrono::seconds limit(30);
    client.ClearStates();
    // The agent may still be walking the last tunnel down: a refused request
    // is asked again, and the sample starts with the request that is taken.
    Clock::time_point start = Clock::now();
    for (int attempt = 0; !client.connect(host); ++attempt) {
        if (attempt == 100)
            return failed("connect refused");
        client.Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        start = Clock::now();
    }
    if (!client.PumpUntil([&] { return client.Saw(VPNSTATE_CONNECTING); }, limit))
        return failed("no Connecting");
    const double ns = NsSince(start);
    if (!client.PumpUntil([&] { return client.Saw(VPNSTATE_CONNECTED) || client.Saw(VPNSTATE_DISCONNECTED); },
                          limit))
        return failed("no Connected");
    const bool up = client.Saw(VPNSTATE_CONNECTED);
    // The agent's walk up (and later down) ends with more reports than the
    // state itself: they are let in before the next step.
    const auto settle = [&] {
        client.PumpUntil([] { return false; }, std::chrono::seconds(1));
        client.ClearStates();
    };
    if (up) {
        settle();
        client.disconnect();
        if (!client.PumpUntil([&] { return client.Saw(VPNSTATE_DISCONNECTED); }, limit))
            return failed("no Disconnected after the disconnect");
        settle();
    }
    if (!client.PumpUntil([&] { return !client.isConnectRequestActive(); }, limit))
        return failed("the connect request stays active");
    // A host that just failed is retried only after a pause: wait it out.
    if (!up)
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    return ns;
}

} // namespace

int main(int, char** argv)
{
    const Comparison what{"connect_to_connecting", "connect() to Connecting",
                          "one curl process with the same two POSTs", Comparison::MeasuredAtMost, 1.2};
    if (!OptIsPrivate()) {
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(what, {}, false);
    }
    // No signed program here; the start parameters go out from the library itself.
    installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n"
                                  "<BypassDownloader>true</BypassDownloader>\n");
    ScopedTempDir folder;
    GatewaySimProcess gateway(folder);
    if (!gateway.Start({"--user", "alice:" + kPassword, "--groups", "Staff,Contractors"})) {
        std::fprintf(stderr, "%s", gateway.Errors().c_str());
        return Report(what, {}, false);
    }
    TrustedMachineCa trust(gateway.CaPath());
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    installroot::WriteGatewayProfile(host);
    AgentSimProcess sim(folder);
    if (!trust.Ready() || !sim.Start({"--state", "4"}))
        return Report(what, {}, false);

    Samples samples;
    bool completed = false;
    {
        BenchClient client;
        // One login first: curl replays the requests it sent.
        std::string output;
        // The state at attach is delivered first, so that no sample takes it for its own.
        if (client.attach(CLIENT_TYPE_GUI, true, true) &&
            client.PumpUntil([&] { return client.Saw(VPNSTATE_DISCONNECTED); }) && MeasureClient(client, host) >= 0 &&
            RunBounded("python3 '" HVX_GATEWAY_REPLAY "' '" + gateway.LogPath() + "' " + host + " '" +
                           gateway.CaPath() + "' '" + folder.path() + "' 2>&1",
                       output) == 0) {
            completed = Interleave(
                11, 1, [&] { return MeasureClient(client, host); },
                [&] { return TimeCurl(folder / "curl.conf"); }, samples);
        } else {
            std::fprintf(stderr, "%s", output.c_str());
        }
        client.detach();
    }
    return Report(what, samples, completed);
}
