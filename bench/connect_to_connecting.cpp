// From connect() to the Connecting state, against gateway-sim's login and
// hvx-agent-sim: the library's whole login (the agent's connect-host answer,
// the init document, the form, the answers, "complete"), beside libcurl in
// this process sending the same two POSTs on a new handle with the same
// bodies, headers and TLS policy (the first with "Connection: close", as the
// client sent it, so both pay two handshakes), measured in the same run with
// the samples interleaved: wall time, and the processor time (user + system)
// of this process over the same stretch. The simulator takes port 29754 and
// the gateway's CA goes among the machine's CA certificates (its own set kept
// unless HVX_BENCH_CA=test), so the program runs itself inside hvx-sandbox
// (tests/sandbox).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CurlBaseline.h"
#include "LoginPeers.h"
#include "PumpedClient.h"
#include "SandboxBench.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"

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

// One POST of the login as the client sent it.
struct ReplayedRequest {
    std::string url;
    std::vector<std::string> headers;
    std::string body;
};

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The requests gateway_replay.py wrote into folder; empty when one is missing.
std::vector<ReplayedRequest> LoadReplay(const std::string& folder)
{
    std::vector<ReplayedRequest> requests;
    for (int index = 0; index < 2; ++index) {
        const std::string stem = folder + "/replay-" + std::to_string(index);
        ReplayedRequest request;
        std::istringstream url(ReadWhole(stem + ".url"));
        std::getline(url, request.url);
        std::istringstream headers(ReadWhole(stem + ".headers"));
        for (std::string line; std::getline(headers, line);)
            request.headers.push_back(line);
        request.body = ReadWhole(stem + ".xml");
        if (request.url.empty() || request.body.empty())
            return {};
        requests.push_back(std::move(request));
    }
    return requests;
}

// libcurl's side: the same POSTs in turn on a new handle.
double MeasureLibcurl(CurlBaseline& baseline, const std::vector<ReplayedRequest>& requests,
                      const std::string& resolve)
{
    const Clock::time_point start = Clock::now();
    CURL* curl = baseline.NewHandle();
    curl_slist* resolved = curl_slist_append(nullptr, resolve.c_str());
    bool ok = curl != nullptr && resolved != nullptr &&
              curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved) == CURLE_OK;
    std::string answer;
    for (const ReplayedRequest& request : requests) {
        curl_slist* headers = nullptr;
        for (const std::string& header : request.headers)
            headers = curl_slist_append(headers, header.c_str());
        ok = ok && curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size())) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
             CurlBaseline::Perform(curl, answer) && !answer.empty();
        if (curl != nullptr)
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(headers);
    }
    if (curl != nullptr)
        curl_easy_cleanup(curl);
    curl_slist_free_all(resolved);
    return ok ? NsSince(start) : -1.0;
}

} // namespace

int main(int, char** argv)
{
    const std::string program = WithCaSet("connect_to_connecting");
    const Comparison what{program.c_str(), "connect() to Connecting", "libcurl in this process with the same two POSTs",
                          Comparison::MeasuredAtMost, 1.1, 1.3};
    if (!OptIsPrivate()) {
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(what, {}, false);
    }
    LoginPeers peers;
    // Connected follows Connecting at once: the samples wait for no walk.
    if (!peers.Start({"--state", "4", "--start-answer", "at-once"}))
        return Report(what, {}, false);

    Samples samples;
    bool completed = false;
    {
        BenchClient client;
        CurlBaseline baseline;
        std::vector<ReplayedRequest> replay;
        // The state at attach is delivered first, so that no sample takes it
        // for its own; then one login, whose requests libcurl replays.
        if (client.attach(CLIENT_TYPE_GUI, true, true) &&
            client.PumpUntil([&] { return client.Saw(VPNSTATE_DISCONNECTED); }) &&
            MeasureClient(client, peers.Host()).wallNs >= 0 && peers.WriteReplay() && baseline.Ready() &&
            !(replay = LoadReplay(peers.Folder().path())).empty()) {
            completed = Interleave(
                11, 1, [&] { return MeasureClient(client, peers.Host()); },
                [&] { return WithCpu([&] { return MeasureLibcurl(baseline, replay, peers.Resolve()); }); },
                samples);
        }
        client.detach();
    }
    return Report(what, samples, completed);
}
