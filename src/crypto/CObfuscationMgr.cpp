#include "crypto/CObfuscationMgr.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/COpensslUtility.h"
#include "foundation/CAppLog.h"

namespace {
// Names the failed OpenSSL call with OpenSSL's own code and text.
#define LOG_OPENSSL_FAILURE(invoked)                                    \
    do {                                                                \
        const unsigned long sslCode_ = ERR_get_error();                 \
        char sslText_[256];                                             \
        ERR_error_string_n(sslCode_, sslText_, sizeof(sslText_));       \
        ERR_clear_error();                                              \
        HVX_LOG_RC('E', invoked, sslCode_, "%s", sslText_);             \
    } while (0)

// The largest plaintext whose record length still fits in 32 bits and whose
// length OpenSSL takes as an int.
constexpr unsigned kMaxPlainLength = INT_MAX - ObfuscatedData::HEAD_SIZE - 2 * ObfuscatedData::BLOCK_SIZE;

// A peer key the key exchange will wrap our session key with: refuse what
// would make that wrapping weak.
long CheckPeerKey(EVP_PKEY* key)
{
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < CObfuscationMgr::RSA_BITS) {
        HVX_LOG_DEBUG('E', "Agent public key refused: modulus of %d bits, at least %d required", bits,
                      CObfuscationMgr::RSA_BITS);
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    }
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_get_bn_param");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    // Small or even exponents are what broken or hostile key generators use.
    const bool usual = BN_is_odd(e) && BN_num_bits(e) >= 17;
    BN_free(e);
    if (!usual) {
        HVX_LOG_DEBUG('E', "Agent public key refused: unusual public exponent");
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    }
    return 0;
}
} // namespace

CObfuscationMgr::CObfuscationMgr(long& result)
{
    m_pCipherCtx = EVP_CIPHER_CTX_new();
    COpensslUtility::InitOpenSSL(true);
    result = GenerateNewKeyPair();
    if (result != 0)
        HVX_LOG_ERROR("GenerateNewKeyPair", result);
}

CObfuscationMgr::~CObfuscationMgr()
{
    DeleteSymmetricKeys();
    EVP_CIPHER_CTX_free(m_pCipherCtx);
    EVP_PKEY_free(m_pRsaKey);
}

long CObfuscationMgr::GenerateNewKeyPair()
{
    EVP_PKEY_free(m_pRsaKey);
    m_pRsaKey = nullptr;

    long rc = 0;
    EVP_PKEY* key = nullptr;
    BIGNUM* exponent = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (ctx == nullptr) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_new_id");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_keygen_init(ctx) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_keygen_init");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if ((exponent = BN_new()) == nullptr) {
        LOG_OPENSSL_FAILURE("BN_new");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (BN_set_word(exponent, RSA_EXPONENT) != 1) {
        LOG_OPENSSL_FAILURE("BN_set_word");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_set1_rsa_keygen_pubexp");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, RSA_BITS) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_set_rsa_keygen_bits");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_keygen(ctx, &key) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_keygen");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    BN_free(exponent);
    EVP_PKEY_CTX_free(ctx);
    if (rc == 0)
        m_pRsaKey = key;
    return rc;
}

long CObfuscationMgr::SetPublicKey(const unsigned char* der, unsigned length)
{
    EVP_PKEY_free(m_pRsaKey);
    m_pRsaKey = nullptr;
    if (der == nullptr || length == 0 || length > INT_MAX)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    const unsigned char* cursor = der;
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(length));
    if (key == nullptr) {
        LOG_OPENSSL_FAILURE("d2i_PublicKey");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    const long rc = CheckPeerKey(key);
    if (rc != 0) {
        EVP_PKEY_free(key);
        return rc;
    }
    m_pRsaKey = key;
    return 0;
}

long CObfuscationMgr::GetPublicKey(unsigned char* buffer, unsigned& length)
{
    if (m_pRsaKey == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    const int size = i2d_PublicKey(m_pRsaKey, nullptr);
    if (size <= 0) {
        LOG_OPENSSL_FAILURE("i2d_PublicKey");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    if (buffer == nullptr || length < static_cast<unsigned>(size)) {
        length = static_cast<unsigned>(size);
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    }
    unsigned char* cursor = buffer;
    const int written = i2d_PublicKey(m_pRsaKey, &cursor);
    if (written <= 0) {
        LOG_OPENSSL_FAILURE("i2d_PublicKey");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    length = static_cast<unsigned>(written);
    return 0;
}

long CObfuscationMgr::PublicEncrypt(const unsigned char* data, unsigned dataLength, unsigned char* out,
                                    unsigned& outLength)
{
    if (m_pRsaKey == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    const unsigned size = static_cast<unsigned>(EVP_PKEY_get_size(m_pRsaKey));
    if (out == nullptr || outLength != size) {
        outLength = size;
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    }
    if (data == nullptr || dataLength == 0)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;

    long rc = 0;
    size_t written = size;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pRsaKey, nullptr);
    if (ctx == nullptr) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_new");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_encrypt_init(ctx) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_encrypt_init");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_set_rsa_padding");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_encrypt(ctx, out, &written, data, dataLength) <= 0 || written != size) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_encrypt");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

long CObfuscationMgr::PrivateDecrypt(const unsigned char* data, unsigned dataLength, unsigned char* out,
                                     unsigned& outLength)
{
    if (m_pRsaKey == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(m_pRsaKey, OSSL_PKEY_PARAM_RSA_D, &d) != 1) {
        ERR_clear_error();
        return OBFUSCATIONMGR_ERROR_NO_PRIVATE_KEY;
    }
    BN_clear_free(d);
    if (out == nullptr || outLength != dataLength)
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    if (data == nullptr || dataLength == 0)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;

    long rc = 0;
    size_t written = outLength;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pRsaKey, nullptr);
    if (ctx == nullptr) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_new");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_decrypt_init(ctx) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_decrypt_init");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_set_rsa_padding");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_PKEY_decrypt(ctx, out, &written, data, dataLength) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_decrypt");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else {
        outLength = static_cast<unsigned>(written);
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

long CObfuscationMgr::generateUniqueKeyRef(unsigned& reference)
{
    for (;;) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&reference), sizeof(reference)) != 1) {
            LOG_OPENSSL_FAILURE("RAND_pseudo_bytes");
            return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
        }
        if (reference != NEWEST_KEY && findKey(reference) == nullptr)
            return 0;
    }
}

long CObfuscationMgr::GenerateSymmetricKey(unsigned& reference)
{
    long rc = generateUniqueKeyRef(reference);
    if (rc != 0) {
        HVX_LOG_DEBUG('E', "CObfuscationMgr::generateUniqueKeyRef");
        return rc;
    }
    auto* key = static_cast<KeyData*>(std::calloc(1, sizeof(KeyData)));
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_MEMALLOC_FAILED;
    key->keyReference = reference;
    if (RAND_bytes(key->key, KeyData::KEY_SIZE) != 1) {
        freeSymmetricKey(key);
        LOG_OPENSSL_FAILURE("RAND_bytes");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    m_keys.push_back(key);
    return 0;
}

KeyData* CObfuscationMgr::findKey(unsigned reference) const
{
    if (m_keys.empty())
        return nullptr;
    if (reference == NEWEST_KEY)
        return m_keys.back();
    for (KeyData* key : m_keys) {
        if (key->keyReference == reference)
            return key;
    }
    return nullptr;
}

void CObfuscationMgr::freeSymmetricKey(KeyData* key)
{
    if (key == nullptr)
        return;
    OPENSSL_cleanse(key, sizeof(KeyData));
    std::free(key);
}

long CObfuscationMgr::GetEncrKeyData(unsigned char* out, unsigned& outLength, unsigned reference)
{
    const KeyData* key = findKey(reference);
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND;
    return PublicEncrypt(reinterpret_cast<const unsigned char*>(key), sizeof(KeyData), out, outLength);
}

long CObfuscationMgr::AddEncrSymmetricKey(unsigned char* data, unsigned length, unsigned& reference)
{
    if (data == nullptr || length == 0)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    if (m_pRsaKey == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    reference = NEWEST_KEY;
    std::vector<unsigned char> plain(length);
    unsigned plainLength = length;
    long rc = PrivateDecrypt(data, length, plain.data(), plainLength);
    if (rc == 0 && plainLength < sizeof(KeyData))
        rc = OBFUSCATIONMGR_ERROR_UNEXPECTED;
    if (rc != 0) {
        OPENSSL_cleanse(plain.data(), plain.size());
        HVX_LOG_ERROR("CObfuscationMgr::PrivateDecrypt", rc);
        return rc;
    }
    auto* key = static_cast<KeyData*>(std::calloc(1, sizeof(KeyData)));
    if (key != nullptr)
        std::memcpy(key, plain.data(), sizeof(KeyData));
    OPENSSL_cleanse(plain.data(), plain.size());
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_MEMALLOC_FAILED;
    if (findKey(key->keyReference) != nullptr) {
        freeSymmetricKey(key);
        return OBFUSCATIONMGR_ERROR_DUPLICATE_SYMMETRIC_KEY;
    }
    reference = key->keyReference;
    m_keys.push_back(key);
    return 0;
}

long CObfuscationMgr::RemoveSymmetricKey(unsigned reference)
{
    KeyData* key = findKey(reference);
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND;
    if (key->keyReference == m_activeKeyRef)
        m_activeKeyRef = NEWEST_KEY;
    m_keys.erase(std::remove(m_keys.begin(), m_keys.end(), key), m_keys.end());
    freeSymmetricKey(key);
    return 0;
}

void CObfuscationMgr::DeleteSymmetricKeys()
{
    for (KeyData* key : m_keys)
        freeSymmetricKey(key);
    m_keys.clear();
    m_activeKeyRef = NEWEST_KEY;
}

long CObfuscationMgr::SetActiveSymmetricKey(unsigned reference)
{
    if (findKey(reference) == nullptr)
        return OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND;
    m_activeKeyRef = reference;
    return 0;
}

ObfuscatedData* CObfuscationMgr::createObfuscatedData(unsigned plainLength)
{
    const unsigned capacity = plainLength + ObfuscatedData::BLOCK_SIZE;
    auto* record = static_cast<ObfuscatedData*>(std::calloc(1, ObfuscatedData::HEAD_SIZE + capacity));
    if (record != nullptr)
        record->capacity = capacity;
    return record;
}

void CObfuscationMgr::resetCipher()
{
    if (EVP_CIPHER_CTX_reset(m_pCipherCtx) != 1) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        HVX_LOG_RC('W', "EVP_CIPHER_CTX_cleanup", code, nullptr);
    }
}

long CObfuscationMgr::SymmetricEncrypt(const unsigned char* data, unsigned length, ObfuscatedData*& record)
{
    if (data == nullptr || length == 0 || length > kMaxPlainLength)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    if (m_pCipherCtx == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    const KeyData* key = findKey(m_activeKeyRef);
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND;
    record = createObfuscatedData(length);
    if (record == nullptr)
        return OBFUSCATIONMGR_ERROR_MEMALLOC_FAILED;

    const EVP_CIPHER* cipher = EVP_aes_256_ecb();
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    if (ivLength > 0 && RAND_bytes(record->iv, std::min<int>(ivLength, sizeof(record->iv))) != 1) {
        LOG_OPENSSL_FAILURE("RAND_bytes");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    long rc = 0;
    int count = 0;
    if (EVP_EncryptInit_ex(m_pCipherCtx, cipher, nullptr, key->key, record->iv) != 1) {
        LOG_OPENSSL_FAILURE("EVP_EncryptInit_ex");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_EncryptUpdate(m_pCipherCtx, record->cipherArea(), &count, data, static_cast<int>(length)) != 1) {
        LOG_OPENSSL_FAILURE("EVP_EncryptUpdate");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else {
        record->cipherLength = static_cast<uint32_t>(count);
        if (EVP_EncryptFinal_ex(m_pCipherCtx, record->cipherArea() + count, &count) != 1) {
            LOG_OPENSSL_FAILURE("EVP_EncryptFinal_ex");
            rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
        } else {
            record->cipherLength += static_cast<uint32_t>(count);
            record->keyReference = key->keyReference;
        }
    }
    resetCipher();
    return rc;
}

long CObfuscationMgr::SymmetricDecrypt(const ObfuscatedData* record, unsigned char* out, unsigned& outLength)
{
    if (record == nullptr)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    if (m_pCipherCtx == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    // Never trust a ciphertext length that runs past the record's own area.
    if (record->cipherLength == 0 || record->cipherLength > record->capacity ||
        record->cipherLength % ObfuscatedData::BLOCK_SIZE != 0 || record->cipherLength > kMaxPlainLength)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    const unsigned needed = record->cipherLength + ObfuscatedData::BLOCK_SIZE;
    if (out == nullptr || outLength < needed) {
        outLength = needed;
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    }
    const KeyData* key = findKey(record->keyReference);
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND;

    long rc = 0;
    int count = 0;
    if (EVP_DecryptInit_ex(m_pCipherCtx, EVP_aes_256_ecb(), nullptr, key->key, record->iv) != 1) {
        LOG_OPENSSL_FAILURE("EVP_DecryptInit_ex");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_DecryptUpdate(m_pCipherCtx, out, &count, record->cipherArea(),
                                 static_cast<int>(record->cipherLength)) != 1) {
        LOG_OPENSSL_FAILURE("EVP_DecryptUpdate");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else {
        outLength = static_cast<unsigned>(count);
        if (EVP_DecryptFinal_ex(m_pCipherCtx, out + count, &count) != 1) {
            LOG_OPENSSL_FAILURE("EVP_DecryptFinal_ex");
            rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
        } else {
            outLength += static_cast<unsigned>(count);
        }
    }
    resetCipher();
    return rc;
}

long CObfuscationMgr::SerializeObfuscatedData(const ObfuscatedData* record, unsigned& length, unsigned char* out)
{
    if (record == nullptr)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    const unsigned size = ObfuscatedData::HEAD_SIZE + record->capacity;
    if (out == nullptr || length < size) {
        length = size;
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(out, record, size);
    return 0;
}

long CObfuscationMgr::DeserializeToObfuscatedData(const unsigned char* bytes, unsigned length,
                                                  ObfuscatedData*& record)
{
    record = nullptr;
    if (bytes == nullptr)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    // These bytes come from the peer: check every length before reading by it.
    if (length < ObfuscatedData::HEAD_SIZE)
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    ObfuscatedData head;
    std::memcpy(&head, bytes, ObfuscatedData::HEAD_SIZE);
    const uint64_t size = uint64_t{ObfuscatedData::HEAD_SIZE} + head.capacity;
    if (size > length)
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    if (head.cipherLength > head.capacity)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    auto* copy = static_cast<ObfuscatedData*>(std::malloc(static_cast<size_t>(size)));
    if (copy == nullptr)
        return OBFUSCATIONMGR_ERROR_MEMALLOC_FAILED;
    std::memcpy(copy, bytes, static_cast<size_t>(size));
    record = copy;
    return 0;
}

void CObfuscationMgr::FreeObfuscatedData(ObfuscatedData* record) { std::free(record); }
