/*
 * Declares a one-shot digest object that owns its OpenSSL context, so a new message needs a new
 * object.
 */
#pragma once
#include <openssl/evp.h>

#include "crypto/CHash.h"
#include "crypto/OpensslPtr.h"

// CHash over OpenSSL's digests, chosen by name ("sha1", "sha256", ...).
class COpenSSLHash : public CHash {
public:
    COpenSSLHash(long& result, const char* algorithm);
    ~COpenSSLHash() override = default;

    using CHash::GetHash;
    long Update(unsigned char* data, const unsigned int& length) override;
    long GetHash(unsigned char* digest, unsigned int& length) override;
    long GetHash(std::string& hex) override;

private:
    // Set only once the constructor has fully succeeded.
    unsigned char m_initialized = 0;
    // Set by a successful GetHash; from then on the context takes no more data.
    unsigned char m_finished = 0;
    OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free> m_pContext;
};
