// From constructing the client to its first StateCB, against hvx-agent-sim,
// beside a bare attach through the IPC classes alone (connect, negotiate,
// key exchange, state request and answer), measured in the same run with the
// samples interleaved. The simulator takes port 29754, so the program runs
// itself inside tests/sandbox/hvx-sandbox, where /opt is private too.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "PumpedClient.h"
#include "SandboxBench.h"
#include "api/ApiUtil.h"
#include "api/ClientIfc.h"
#include "crypto/CObfuscationMgr.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "foundation/CExecutionContext.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CIpcTransport.h"
#include "ipc/CKeyExchangeTLV.h"
#include "ipc/CStateTlv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kFull = 5405;

double NsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The application: a flag for the first state.
class BenchClient : public PumpedClient {
public:
    bool StateSeen() const { return m_stateSeen; }

protected:
    void StateCB(VPNState, VPNSubState, std::string) override { m_stateSeen = true; }

private:
    bool m_stateSeen = false;
};

// The bare attach: the transport's callbacks on the waiting thread.
class BareAttach : public IIpcTransportCB {
public:
    explicit BareAttach(CSingletonObfuscationMgr& keys) : m_keys(keys) {}

    // One attach, up to the state answer; false on any failure.
    bool Run(CExecutionContext& context)
    {
        long rc = 0;
        m_negotiated = m_stateReceived = m_failed = false;
        m_transport = new CIpcTransport(rc, this, nullptr);
        bool ok = rc == 0 &&
                  m_transport->connectIpc(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT, 0) == 0 &&
                  m_transport->negotiateMessageTypes(kFull, "cli", 0) == 0;
        bool stateRequested = false;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (ok && !m_stateReceived && !m_failed && Clock::now() < deadline) {
            context.WaitOnTimersAndEvents(100UL, false);
            if (m_keysExchanged && !stateRequested) {
                CStateTlv request(rc, IPC_RESPONSE_AS_MESSAGE);
                CIpcMessage* frame = nullptr;
                ok = rc == 0 && request.getIpcMessage(frame) == 0 && m_transport->writeIpc(*frame, nullptr) == 0;
                if (frame != nullptr)
                    frame->destroyIpcMessage();
                stateRequested = true;
            }
        }
        ok = ok && m_stateReceived && !m_failed;
        m_transport->terminateIpcConnection(true, 5000);
        delete m_transport;
        m_transport = nullptr;
        m_keysExchanged = false;
        return ok;
    }

    void OnIpcMessageReceived(long result, CIpcMessage* message, void*) override
    {
        if (result != 0 || message == nullptr) {
            m_failed = true;
            return;
        }
        if (message->messageId == IPC_MSG_STATE)
            m_stateReceived = true;
        else if (message->messageId == IPC_MSG_KEY_EXCHANGE)
            m_failed = !answerKeyExchange(*message);
    }
    void OnNegotiateMessageTypesComplete(long result, unsigned, std::string&, unsigned, unsigned, void*) override
    {
        m_negotiated = result == 0;
        m_failed = m_failed || result != 0;
    }
    void OnOtherApplicationNegotiation(unsigned, std::string&, void*) override {}

private:
    bool answerKeyExchange(CIpcMessage& message)
    {
        long rc = 0;
        CKeyExchangeTLV request(rc, message);
        unsigned char* buffer = nullptr;
        unsigned length = 0;
        if (rc != 0 || request.GetPublicKey(buffer, length) == 0 || length == 0)
            return false;
        std::vector<unsigned char> publicKey(length);
        buffer = publicKey.data();
        unsigned reference = 0;
        unsigned wrappedLength = 0;
        if (request.GetPublicKey(buffer, length) != 0 || m_keys.SetPublicKey(publicKey.data(), length) != 0 ||
            m_keys.GenerateSymmetricKey(reference) != 0 ||
            m_keys.GetEncrKeyData(nullptr, wrappedLength, CObfuscationMgr::NEWEST_KEY) == 0)
            return false;
        std::vector<unsigned char> wrapped(wrappedLength);
        CKeyExchangeTLV reply(rc, request);
        CIpcMessage* frame = nullptr;
        const bool ok = rc == 0 && m_keys.GetEncrKeyData(wrapped.data(), wrappedLength, CObfuscationMgr::NEWEST_KEY) == 0 &&
                        reply.SetEncryptedKey(wrapped.data(), wrappedLength) == 0 &&
                        reply.SetVpnTunnelScope(VPN_TUNNEL_SCOPE_USER) == 0 && reply.getIpcMessage(frame) == 0 &&
                        m_transport->writeIpc(*frame, nullptr) == 0;
        if (frame != nullptr)
            frame->destroyIpcMessage();
        m_keysExchanged = ok;
        return ok;
    }

    CSingletonObfuscationMgr& m_keys;
    CIpcTransport* m_transport = nullptr;
    bool m_negotiated = false;
    bool m_keysExchanged = false;
    bool m_stateReceived = false;
    bool m_failed = false;
};

double MeasureClient()
{
    const Clock::time_point start = Clock::now();
    auto client = std::make_unique<BenchClient>();
    if (!client->attach(CLIENT_TYPE_CLI, true, true))
        return -1.0;
    if (!client->PumpUntil([&] { return client->StateSeen(); }))
        return -1.0;
    const double ns = NsSince(start);
    client->detach();
    return ns;
}

// Starts the simulator and waits for its ready line; its pid, or -1.
pid_t StartSim(const std::string& folder)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const std::string log = folder + "/frames.jsonl";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execl(HVX_AGENT_SIM_PATH, HVX_AGENT_SIM_PATH, "--log", log.c_str(), "--lifetime-ms", "600000", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    char chunk[256];
    ssize_t got;
    while (seen.find("ready") == std::string::npos && (got = read(out[0], chunk, sizeof(chunk))) > 0)
        seen.append(chunk, static_cast<size_t>(got));
    close(out[0]);
    return seen.find("ready") != std::string::npos ? pid : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const Comparison what{"attach_first_state", "client construction to first StateCB", "bare IPC attach",
                          Comparison::MeasuredAtMost, 1.5};
    if (!OptIsPrivate()) {
        // The port and the install root of the machine stay untouched.
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(what, {}, false);
    }
    (void)argc;
    // No program can show a code signature here: the local policy lets this one attach.
    std::filesystem::create_directories("/opt/veltrane/halvex");
    std::ofstream("/opt/veltrane/halvex/PellionLocalPolicy.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
           "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n"
           "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n</PellionLocalPolicy>\n";
    char folderTemplate[] = "/tmp/hvx-bench-XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    const pid_t sim = folder != nullptr ? StartSim(folder) : -1;

    CExecutionContext* context = nullptr;
    CSingletonObfuscationMgr* keys = nullptr;
    Samples samples;
    bool completed = false;
    if (sim > 0 && CExecutionContext::CreateMultitonInstance(context, CExecutionContext::INSTANCE_ID_API) == 0 &&
        CSingletonObfuscationMgr::createSingletonInstance(keys) == 0) {
        BareAttach bare(*keys);
        completed = Interleave(
            30, 3, [] { return MeasureClient(); },
            [&] {
                const Clock::time_point start = Clock::now();
                return bare.Run(*context) ? NsSince(start) : -1.0;
            },
            samples);
    }
    if (keys != nullptr)
        keys->releaseInstance();
    if (context != nullptr)
        context->releaseInstance();
    if (sim > 0) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
    }
    if (folder != nullptr)
        std::filesystem::remove_all(folder);
    return Report(what, samples, completed);
}
