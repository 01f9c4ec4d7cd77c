#include "agent-sim/AgentKeyExchange.h"

#include <vector>

#include "foundation/CAppLog.h"
#include "ipc/CKeyExchangeTLV.h"

AgentKeyExchange::AgentKeyExchange(long& result) : m_mgr(m_constructed)
{
    result = m_constructed != 0 ? m_constructed : m_mgr.GenerateNewKeyPair();
}

long AgentKeyExchange::BuildRequest(IIpcResponseCB* requester, VPN_TUNNEL_SCOPE scope, CIpcMessage*& frame)
{
    frame = nullptr;
    unsigned size = 0;
    long rc = m_mgr.GetPublicKey(nullptr, size);
    if (rc != OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER)
        return rc != 0 ? rc : OBFUSCATIONMGR_ERROR_UNEXPECTED;
    std::vector<unsigned char> der(size);
    if ((rc = m_mgr.GetPublicKey(der.data(), size)) != 0)
        return rc;
    CKeyExchangeTLV request(rc, requester);
    if (rc == 0)
        rc = request.SetPublicKey(der.data(), size);
    if (rc == 0)
        rc = request.SetVpnTunnelScope(scope);
    if (rc == 0)
        rc = request.getIpcMessage(frame);
    return rc;
}

long AgentKeyExchange::TakeAnswer(CIpcMessage& answer, unsigned& keyRef, VPN_TUNNEL_SCOPE& scope)
{
    long rc = 0;
    CKeyExchangeTLV received(rc, answer);
    if (rc != 0)
        return rc;
    unsigned char* none = nullptr;
    unsigned length = 0;
    rc = received.GetEncryptedKey(none, length);
    if (rc != TLV_ERROR_INSUFFICIENT_BUFFER)
        return rc != 0 ? rc : TLV_ERROR_NO_ATTRIBUTE;
    // Wrapped under the agent's public key: not a secret as it stands.
    std::vector<unsigned char> wrapped(length);
    unsigned char* buffer = wrapped.data();
    if ((rc = received.GetEncryptedKey(buffer, length)) != 0)
        return rc;
    scope = VPN_TUNNEL_SCOPE_UNDEFINED;
    if ((rc = received.GetVpnTunnelScope(scope)) != 0)
        return rc;
    // One library per exchange: a re-attach brings a new key, maybe under the same reference.
    m_mgr.DeleteSymmetricKeys();
    return m_mgr.AddEncrSymmetricKey(wrapped.data(), length, keyRef);
}
