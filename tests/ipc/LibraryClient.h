#pragma once
// The library's side of an attach, as its agent interface runs it, over the
// library's own IPC connection: connect, negotiate a capability value,
// answer the agent's key exchange with the process-wide protection manager
// (refusing a scope that does not fit the connection), ask for the state.
// Everything it hears is recorded for the test; the test steps context 0.
#include <memory>
#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "ipc/CIpcTransport.h"
#include "ipc/CKeyExchangeTLV.h"
#include "ipc/CStateTlv.h"

// The library's half of the key exchange, as its agent interface runs it:
// a fresh session key wrapped under the agent's public key, with the scope
// of the connection, as the response to the request.
inline long AnswerKeyExchange(const CKeyExchangeTLV& request, CSingletonObfuscationMgr& keys, VPN_TUNNEL_SCOPE scope,
                              CIpcMessage*& answer, unsigned& keyRef)
{
    answer = nullptr;
    unsigned char* none = nullptr;
    unsigned length = 0;
    if (request.GetPublicKey(none, length) != TLV_ERROR_INSUFFICIENT_BUFFER)
        return TLV_ERROR_NO_ATTRIBUTE;
    Bytes der(length);
    unsigned char* buffer = der.data();
    long rc = request.GetPublicKey(buffer, length);
    if (rc == 0)
        rc = keys.SetPublicKey(der.data(), length);
    if (rc == 0)
        rc = keys.GenerateSymmetricKey(keyRef);
    // Two phases: the size first (the modulus size), then the wrapped key.
    unsigned wrappedLength = 0;
    if (rc == 0 && (rc = keys.GetEncrKeyData(nullptr, wrappedLength, CObfuscationMgr::NEWEST_KEY)) ==
                       OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER)
        rc = 0;
    Bytes wrapped(wrappedLength);
    if (rc == 0)
        rc = keys.GetEncrKeyData(wrapped.data(), wrappedLength, CObfuscationMgr::NEWEST_KEY);
    if (rc != 0)
        return rc;
    CKeyExchangeTLV reply(rc, request);
    if (rc == 0)
        rc = reply.SetEncryptedKey(wrapped.data(), wrappedLength);
    if (rc == 0)
        rc = reply.SetVpnTunnelScope(scope);
    if (rc == 0)
        rc = reply.getIpcMessage(answer);
    return rc;
}

constexpr unsigned kFullCapability = 5405;
constexpr unsigned kManagementCapability = 7449;
constexpr unsigned kDiminishedCapability = 1305;

class LibraryClient : public IIpcTransportCB, public IIpcResponseCB {
public:
    struct Received {
        unsigned id;
        unsigned type;
        Bytes frame;
    };

    LibraryClient()
    {
        long rc = -1;
        m_ipc = std::make_unique<CIpcTransport>(rc, this, this);
        m_constructed = rc;
    }
    ~LibraryClient() override
    {
        if (m_keys != nullptr)
            m_keys->releaseInstance();
    }

    long Connect() { return m_ipc->connectIpc(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT, 0); }
    long Negotiate(unsigned capability, const std::string& name)
    {
        m_capability = capability;
        return m_ipc->negotiateMessageTypes(capability, name, 0);
    }
    // The state request the library sends once attached: empty, answered as a message.
    long RequestState()
    {
        long rc = 0;
        CStateTlv request(rc, IPC_RESPONSE_AS_MESSAGE);
        CIpcMessage* frame = nullptr;
        if (rc == 0)
            rc = request.getIpcMessage(frame);
        if (rc == 0) {
            rc = m_ipc->writeIpc(*frame, nullptr);
            frame->destroyIpcMessage();
        }
        return rc;
    }
    long Send(const CIPCTLV& body)
    {
        CIpcMessage* frame = nullptr;
        long rc = body.getIpcMessage(frame);
        if (rc == 0) {
            rc = m_ipc->writeIpc(*frame, nullptr);
            frame->destroyIpcMessage();
        }
        return rc;
    }
    long Close(bool waitForPeer = true) { return m_ipc->terminateIpcConnection(waitForPeer, 5000); }

    bool Negotiated() const { return negotiations > 0; }
    bool KeysExchanged() const { return keyAnswers > 0; }
    bool Stopped() const { return !failures.empty(); }
    // Whether the keys a connection needs are there: full and management only.
    bool NeedsKeys() const { return granted == kFullCapability || granted == kManagementCapability; }
    const Received* Find(unsigned id, size_t occurrence = 0) const
    {
        for (const Received& r : received) {
            if (r.id == id && occurrence-- == 0)
                return &r;
        }
        return nullptr;
    }
    size_t Count(unsigned id) const
    {
        size_t count = 0;
        for (const Received& r : received)
            count += r.id == id ? 1 : 0;
        return count;
    }
    CIpcTransport& Transport() { return *m_ipc; }

    // ---- what the connection reports ----

    void OnIpcMessageReceived(long result, CIpcMessage* message, void*) override
    {
        if (result != 0 || message == nullptr) {
            failures.push_back(result);
            return;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(message);
        received.push_back({message->messageId, message->type, Bytes(p, p + message->frameLength())});
        if (message->messageId == IPC_MSG_KEY_EXCHANGE && !message->isResponse())
            answerKeyExchange(*message);
    }
    void OnNegotiateMessageTypesComplete(long result, unsigned types, std::string& name, unsigned policy,
                                         unsigned sameApp, void*) override
    {
        if (result != 0) {
            failures.push_back(result);
            return;
        }
        ++negotiations;
        granted = types;
        principal = name;
        activePolicy = policy;
        sameAppRegistrations = sameApp;
    }
    void OnOtherApplicationNegotiation(unsigned types, std::string& name, void*) override
    {
        others.emplace_back(types, name);
    }
    void OnIpcResponse(CIpcMessage* response) override
    {
        const auto* p = reinterpret_cast<const unsigned char*>(response);
        responses.push_back(Bytes(p, p + response->frameLength()));
    }

    long m_constructed = -1;
    int negotiations = 0;
    unsigned granted = 0;
    std::string principal;
    unsigned activePolicy = 0;
    unsigned sameAppRegistrations = 0;
    std::vector<std::pair<unsigned, std::string>> others;
    std::vector<Received> received;
    std::vector<Bytes> responses;
    std::vector<long> failures;
    int keyAnswers = 0;
    bool scopeRefused = false;
    long keyExchangeResult = 0;
    unsigned keyRef = 0;

private:
    // Answers with the process-wide protection manager, unless the scope
    // does not fit the connection: then nothing is sent.
    void answerKeyExchange(CIpcMessage& message)
    {
        long rc = 0;
        CKeyExchangeTLV request(rc, message);
        VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_UNDEFINED;
        if (rc == 0)
            rc = request.GetVpnTunnelScope(scope);
        const VPN_TUNNEL_SCOPE mine =
            m_capability == kManagementCapability ? VPN_TUNNEL_SCOPE_MANAGEMENT : VPN_TUNNEL_SCOPE_USER;
        if (rc == 0 && scope != mine) {
            scopeRefused = true;
            return;
        }
        if (rc == 0 && m_keys == nullptr && CSingletonObfuscationMgr::createSingletonInstance(m_keys) != 0)
            m_keys = CSingletonObfuscationMgr::acquireInstance(); // another client of this process made it
        if (rc == 0 && m_keys == nullptr)
            rc = OBFUSCATIONMGR_ERROR_NULL_POINTER;
        CIpcMessage* answer = nullptr;
        if (rc == 0)
            rc = AnswerKeyExchange(request, *m_keys, mine, answer, keyRef);
        if (rc == 0) {
            rc = m_ipc->writeIpc(*answer, nullptr);
            answer->destroyIpcMessage();
        }
        keyExchangeResult = rc;
        if (rc == 0)
            ++keyAnswers;
    }

    std::unique_ptr<CIpcTransport> m_ipc;
    unsigned m_capability = 0;
    CSingletonObfuscationMgr* m_keys = nullptr;
};
