#pragma once
// The OpenSSL provider through which the TLS layer signs with a client
// certificate whose private key lives where OpenSSL cannot reach it: the key
// it makes mirrors the certificate's public key and hands every signature
// back to the transport that asked for it (CTransportCurlStatic::OnDigestSign).
// This form carries no provider: loading fails, so a client certificate
// requested during a handshake is not sent and the handshake fails.
#include <openssl/evp.h>

class CTransportCurlStatic;

class CryptoProvider {
public:
    // 0 once the provider is loaded; 0xFE370009 when it cannot be.
    static long Load();
    // A provider key for the RSA or EC public key of the certificate, owned
    // by the caller; null when none can be made.
    static EVP_PKEY* CreateProviderKey(CTransportCurlStatic* transport, EVP_PKEY* certificateKey);

    CryptoProvider() = delete;
};
