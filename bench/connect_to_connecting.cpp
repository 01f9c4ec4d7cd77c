// From connect() to the Connecting state, against gateway-sim's login and
// hvx-agent-sim: the library's whole login (the agent's connect-host answer,
// the init document, the form, the answers, "complete"), beside the least
// such a login has to do in this process: the connect-host notice sent to the
// agent on a raw connection of its own (RawAttach.h) and its answer read, then
// libcurl sending the same two POSTs on a new handle with the same bodies,
// headers and TLS policy (the first with "Connection: close", as the client
// sent it, so both pay two handshakes). Measured in the same run with the
// samples interleaved: wall time, and the processor time (user + system) of
// this process over the same stretch. Two lines: a gateway whose reply names
// no profile, and one whose reply names the profile the machine holds (as a
// gateway that deploys profiles does), which spares the library the reloads
// of the preferences a login otherwise makes; and, without a target, the
// first again with a log socket present, read by another process as the
// system's journal reads it, so that the library's log records are made and
// sent rather than dropped for want of a socket. The simulator takes port 29754
// and the gateway's CA goes among the machine's CA certificates (its own set
// kept unless HVX_BENCH_CA=test), so the program runs itself inside
// hvx-sandbox (tests/sandbox).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CurlBaseline.h"
#include "LoginPeers.h"
#include "PumpedClient.h"
#include "RawAttach.h"
#include "Replay.h"
#include "SandboxBench.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "SyslogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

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
            password->setValue(LoginPeers::PASSWORD);
        UserSubmit();
    }

private:
    std::vector<VPNState> m_states;
};

// One login up to Connecting; then the tunnel is taken down again (or its
// failure waited out) so that the next sample starts from Disconnected.
Cost MeasureClient(BenchClient& client, const std::string& host)
{
    const auto failed = [](const char* what) {
        std::fprintf(stderr, "connect_to_connecting: %s\n", what);
        return Cost{-1.0, 0};
    };
    const std::chrono::seconds limit(30);
    client.ClearStates();
    // The agent may still be walking the last tunnel down: a refused request
    // is asked again, and the sample starts with the request that is taken.
    Clock::time_point start = Clock::now();
    double cpuStart = ProcessCpuNs();
    for (int attempt = 0; !client.connect(host); ++attempt) {
        if (attempt == 100)
            return failed("connect refused");
        client.Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        start = Clock::now();
        cpuStart = ProcessCpuNs();
    }
    if (!client.PumpUntil([&] { return client.Saw(VPNSTATE_CONNECTING); }, limit))
        return failed("no Connecting");
    const Cost cost{NsSince(start), ProcessCpuNs() - cpuStart};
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
    if (!client.PumpUntil([&] { return !client.isConnectRequestActive(); }, limit, std::chrono::milliseconds(2)))
        return failed("the connect request stays active");
    // A host that just failed is retried only after a pause: wait it out.
    if (!up)
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    return cost;
}

// The baseline's side: the connect-host notice and its answer on the raw
// connection, then the same POSTs in turn on a new handle.
Cost MeasureBaseline(RawAttach& agent, CurlBaseline& baseline, const std::vector<ReplayedRequest>& requests,
                     const std::string& host)
{
    return WithCpu([&] {
        const Clock::time_point start = Clock::now();
        bool ok = agent.NotifyConnectHost(host, LoginPeers::PROFILE);
        CURL* curl = ok ? baseline.NewHandle() : nullptr;
        curl_slist* resolved = curl_slist_append(nullptr, LoginPeers::Resolve(host).c_str());
        ok = curl != nullptr && resolved != nullptr && curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved) == CURLE_OK &&
             PostReplay(curl, requests);
        if (curl != nullptr)
            curl_easy_cleanup(curl);
        curl_slist_free_all(resolved);
        if (!ok)
            std::fprintf(stderr, "connect_to_connecting: the baseline failed\n");
        return ok ? NsSince(start) : -1.0;
    });
}

// The samples of one line: a first login to host (its requests are what
// libcurl replays), then both sides interleaved.
bool MeasureLine(BenchClient& client, RawAttach& agent, CurlBaseline& baseline, LoginPeers& peers,
                 const std::string& host, Samples& samples)
{
    std::vector<ReplayedRequest> replay;
    return MeasureClient(client, host).wallNs >= 0 && peers.WriteReplay(host) &&
           !(replay = LoadReplay(peers.Folder().path())).empty() &&
           Interleave(
               11, 1, [&] { return MeasureClient(client, host); },
               [&] { return MeasureBaseline(agent, baseline, replay, host); }, samples);
}

} // namespace

int main(int, char** argv)
{
    const std::string program = WithCaSet("connect_to_connecting");
    const std::string profiledProgram = WithCaSet("connect_to_connecting, the gateway naming the laid profile");
    const char* baselineName = "connect-host notice + libcurl in this process with the same two POSTs";
    const Comparison what{program.c_str(), "connect() to Connecting", baselineName, Comparison::MeasuredAtMost, 1.2,
                          1.4};
    const Comparison profiled{profiledProgram.c_str(), "connect() to Connecting", baselineName,
                              Comparison::MeasuredAtMost, 1.15, 1.3};
    if (!OptIsPrivate()) {
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(what, {}, false);
    }
    LoginPeers peers;
    // Connected follows Connecting at once: the samples wait for no walk.
    if (!peers.Start({"--state", "4", "--start-answer", "at-once"}, true))
        return Report(what, {}, false);

    const std::string loggedProgram = WithCaSet("connect_to_connecting, a log socket present");
    const Comparison logged{loggedProgram.c_str(), "connect() to Connecting", baselineName, Comparison::NoTarget, 0};
    Samples samples;
    Samples profiledSamples;
    Samples loggedSamples;
    bool completed = false;
    bool profiledCompleted = false;
    bool loggedCompleted = false;
    std::pair<long, long> received{-1, -1};
    {
        BenchClient client;
        CurlBaseline baseline;
        RawAttach agent;
        // The state at attach is delivered first, so that no sample takes it
        // for its own.
        if (client.attach(CLIENT_TYPE_GUI, true, true) &&
            client.PumpUntil([&] { return client.Saw(VPNSTATE_DISCONNECTED); }) && baseline.Ready() &&
            agent.OpenForNotices()) {
            completed = MeasureLine(client, agent, baseline, peers, peers.Host(), samples);
            profiledCompleted =
                completed && MeasureLine(client, agent, baseline, peers, peers.ProfiledHost(), profiledSamples);
            SyslogCapture journal(SyslogCapture::Reader::Process);
            if (profiledCompleted && journal.Ready()) {
                const std::pair<long, long> before = journal.Counted();
                loggedCompleted = MeasureLine(client, agent, baseline, peers, peers.Host(), loggedSamples);
                const std::pair<long, long> after = journal.Counted();
                if (before.first >= 0 && after.first >= 0)
                    received = {after.first - before.first, after.second - before.second};
            }
        }
        client.detach();
    }
    const int status = Report(what, samples, completed);
    const int profiledStatus = Report(profiled, profiledSamples, profiledCompleted);
    Report(logged, loggedSamples, loggedCompleted);
    if (received.first >= 0) {
        // The first login and every sample's: login, tunnel up, disconnect.
        const double cycles = static_cast<double>(loggedSamples.measured.size() + 2);
        std::printf("connect_to_connecting, a log socket present: %.0f records (%.0f bytes) a login cycle\n",
                    static_cast<double>(received.first) / cycles, static_cast<double>(received.second) / cycles);
    }
    return std::max(status, profiledStatus);
}
