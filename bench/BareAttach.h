#pragma once
// The bare attach of the benchmarks: the IPC classes alone (connect,
// negotiate, key exchange, state request and answer) against the agent, and
// a sample taken in a child forked from a process that has made nothing of
// the library yet, so the child pays for every process-wide object itself.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "BenchSupport.h"
#include "crypto/CObfuscationMgr.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "foundation/CExecutionContext.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CIpcTransport.h"
#include "ipc/CKeyExchangeTLV.h"
#include "ipc/CStateTlv.h"

namespace bareattach {
using Clock = std::chrono::steady_clock;
constexpr unsigned kFull = 5405;

inline double NsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}
} // namespace bareattach

// The bare attach: the transport's callbacks on the waiting thread.
class BareAttach : public IIpcTransportCB {
public:
    using Clock = bareattach::Clock;
    static constexpr unsigned kFull = bareattach::kFull;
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

// One sample of op run in a child forked from this still untouched process:
// the child makes every process-wide object itself. The child reports its
// own nanoseconds through a pipe; -1 when it failed.
template <class Op>
inline double InFreshProcess(Op&& op)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1.0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const double ns = op();
        // A pipe takes these few bytes in one write.
        const bool sent = write(out[1], &ns, sizeof(ns)) == static_cast<ssize_t>(sizeof(ns));
        _exit(sent ? 0 : 1);
    }
    close(out[1]);
    double ns = -1.0;
    if (pid < 0 || !ReadExactly(out[0], reinterpret_cast<unsigned char*>(&ns), sizeof(ns)))
        ns = -1.0;
    close(out[0]);
    int status = 0;
    if (pid > 0 && (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
        ns = -1.0;
    return ns;
}

// The bare attach as a fresh process does it: its context and key manager
// first, the key pair of the manager included.
inline double MeasureBareFirst()
{
    using bareattach::Clock;
    const Clock::time_point start = Clock::now();
    CExecutionContext* context = nullptr;
    CSingletonObfuscationMgr* keys = nullptr;
    double ns = -1.0;
    if (CExecutionContext::CreateMultitonInstance(context, CExecutionContext::INSTANCE_ID_API) == 0 &&
        CSingletonObfuscationMgr::createSingletonInstance(keys) == 0) {
        BareAttach bare(*keys);
        if (bare.Run(*context))
            ns = bareattach::NsSince(start);
    }
    if (keys != nullptr)
        keys->releaseInstance();
    if (context != nullptr)
        context->releaseInstance();
    return ns;
}
