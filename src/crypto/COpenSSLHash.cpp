/*
 * Computes a digest incrementally over one OpenSSL context: the constructor sets it up and reports
 * through result, Update feeds it any number of times, and GetHash finishes it once. After that,
 * or after a failed constructor, Update and the binary GetHash return HASH_ERROR_NOT_INITIALIZED.
 */
#include "crypto/COpenSSLHash.h"

#include "crypto/COpensslUtility.h"

COpenSSLHash::COpenSSLHash(long& result, const char* algorithm)
{
    if (algorithm == nullptr) {
        result = HASH_ERROR_NULL_POINTER;
        return;
    }
    COpensslUtility::InitOpenSSL(true);
    m_pContext.reset(EVP_MD_CTX_new());
    if (!m_pContext) {
        result = HASH_ERROR_MEMALLOC_FAILED;
        return;
    }
    const EVP_MD* digest = EVP_get_digestbyname(algorithm);
    if (digest == nullptr) {
        result = HASH_ERROR_GET_DIGEST;
        return;
    }
    if (EVP_DigestInit_ex(m_pContext.get(), digest, nullptr) != 1) {
        result = HASH_ERROR_INIT;
        return;
    }
    m_initialized = 1;
    result = 0;
}

long COpenSSLHash::Update(unsigned char* data, const unsigned int& length)
{
    if (!m_initialized || m_finished)
        return HASH_ERROR_NOT_INITIALIZED;
    if (EVP_DigestUpdate(m_pContext.get(), data, length) != 1)
        return HASH_ERROR_UPDATE;
    return 0;
}

long COpenSSLHash::GetHash(unsigned char* digest, unsigned int& length)
{
    if (!m_initialized || m_finished)
        return HASH_ERROR_NOT_INITIALIZED;
    const int size = EVP_MD_get_size(EVP_MD_CTX_get0_md(m_pContext.get()));
    if (size <= 0 || static_cast<unsigned>(size) > MAX_DIGEST_SIZE)
        return HASH_ERROR_GET_HASH;
    // A short buffer is not final: for SHA-256, length 0 comes back as 32 with the context still
    // open, so the caller can retry. This precedes the null check, so a null digest can ask for
    // the size.
    if (length < static_cast<unsigned>(size)) {
        length = static_cast<unsigned>(size);
        return HASH_ERROR_INSUFFICIENT_BUFFER;
    }
    if (digest == nullptr)
        return HASH_ERROR_NULL_POINTER;
    // Finishing into a local buffer leaves the caller's untouched if OpenSSL fails.
    unsigned char local[MAX_DIGEST_SIZE];
    unsigned int made = 0;
    if (EVP_DigestFinal_ex(m_pContext.get(), local, &made) != 1)
        return HASH_ERROR_GET_HASH;
    for (unsigned i = 0; i < made; ++i)
        digest[i] = local[i];
    length = made;
    m_finished = 1;
    return 0;
}

long COpenSSLHash::GetHash(std::string& hex)
{
    return CHash::GetHash(hex);
}
