#include "agent-sim/AgentKeyExchange.h"

#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "foundation/CAppLog.h"
#include "ipc/CKeyExchangeTLV.h"

AgentKeyExchange::AgentKeyExchange(long& result) : m_mgr(m_constructed)
{
    result = m_constructed != 0 ? m_constructed : m_mgr.GenerateNewKeyPair();
}

long AgentKeyExchange::OfferKey(unsigned bits, unsigned exponent)
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    BIGNUM* e = BN_new();
    bool made = ctx != nullptr && e != nullptr && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx) > 0 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) > 0 &&
                EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 && EVP_PKEY_keygen(ctx, &key) > 0;
    const int size = made ? i2d_PublicKey(key, nullptr) : 0;
    made = size > 0;
    if (made) {
        m_offeredKey.resize(static_cast<size_t>(size));
        unsigned char* cursor = m_offeredKey.data();
        made = i2d_PublicKey(key, &cursor) == size;
    }
    EVP_PKEY_free(key);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    if (made)
        return 0;
    m_offeredKey.clear();
    HVX_LOG_RC('E', "EVP_PKEY_keygen", OBFUSCATIONMGR_ERROR_OPENSSL_LIB, "RSA key of %u bits, exponent %u", bits,
               exponent);
    return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
}

long AgentKeyExchange::BuildRequest(IIpcResponseCB* requester, VPN_TUNNEL_SCOPE scope, CIpcMessage*& frame)
{
    frame = nullptr;
    long rc = 0;
    std::vector<unsigned char> der = m_offeredKey;
    unsigned size = static_cast<unsigned>(der.size());
    if (der.empty()) {
        rc = m_mgr.GetPublicKey(nullptr, size);
        if (rc != OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER)
            return rc != 0 ? rc : OBFUSCATIONMGR_ERROR_UNEXPECTED;
        der.resize(size);
        if ((rc = m_mgr.GetPublicKey(der.data(), size)) != 0)
            return rc;
    }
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
