/*
 * Wraps AES-256 keys with an RSA key pair so that two sides can share them, and encrypts data into
 * self-contained records under those keys. A key made here leaves through GetEncrKeyData,
 * encrypted to whatever RSA key is held, and a key from the other side enters through
 * AddEncrSymmetricKey, which needs the private half. Both end up in one list, where a key is found
 * by its reference or as the newest. Each record names the key that encrypted it, so decryption
 * does not depend on which key is active now. The RSA pair is generated only when an operation
 * first needs it, unless a key was set before that.
 */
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
#include <new>
#include <span>

#include "crypto/COpensslUtility.h"
#include "foundation/CAppLog.h"
#include "foundation/CByteReader.h"
#include "foundation/CWipedBuffer.h"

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

// A refused ciphertext from the peer: logged without OpenSSL's reason, which
// would say which check failed.
#define LOG_REFUSED_CIPHERTEXT(invoked)                                          \
    do {                                                                         \
        ERR_clear_error();                                                       \
        HVX_LOG_RC('E', invoked, OBFUSCATIONMGR_ERROR_OPENSSL_LIB, "refused");   \
    } while (0)

// A ciphertext that failed a check of its content, before it is reported:
// every such failure becomes the same OPENSSL_LIB refusal.
constexpr long kRefused = -1;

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
    // Left null so that OpenSSL allocates the number; the smart pointer below then owns and frees
    // it.
    BIGNUM* read = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &read) != 1) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_get_bn_param");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    // The usual exponent 65537 is 2^16 + 1, which is odd and exactly 17 bits long, so it passes; 3
    // is odd but only 2 bits long and is refused.
    const BignumPtr e(read);
    // Small or even exponents are what broken or hostile key generators use.
    if (!BN_is_odd(e.get()) || BN_num_bits(e.get()) < 17) {
        HVX_LOG_DEBUG('E', "Agent public key refused: unusual public exponent");
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    }
    return 0;
}
} // namespace

// Only notes that a key pair is owed, because RSA generation is slow and SetPublicKey or
// SetKeyPair may make it needless. result is 0 even if the cipher context could not be allocated;
// the symmetric calls check for that and answer NOT_INITIALIZED.
CObfuscationMgr::CObfuscationMgr(long& result) : m_pCipherCtx(EVP_CIPHER_CTX_new())
{
    COpensslUtility::InitOpenSSL(true);
    m_keyPairOwed = true;
    result = 0;
}

CObfuscationMgr::~CObfuscationMgr() { DeleteSymmetricKeys(); }

// Called first by every operation that needs the RSA key. It does nothing once a pair has been
// generated, tried for or replaced by a set key, so callers must still test m_pRsaKey for null
// afterwards.
long CObfuscationMgr::owedKeyPair()
{
    if (!m_keyPairOwed)
        return 0;
    const long rc = GenerateNewKeyPair();
    if (rc != 0)
        HVX_LOG_ERROR("GenerateNewKeyPair", rc);
    return rc;
}

// Replaces whatever RSA key was held. The debt is cleared before the attempt, so a failed
// generation is not repeated by the next operation; that one finds no key and reports
// NOT_INITIALIZED until a key is set or this is called again.
long CObfuscationMgr::GenerateNewKeyPair()
{
    m_keyPairOwed = false;
    m_pRsaKey.reset();
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_new_id");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_keygen_init");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    const BignumPtr exponent(BN_new());
    if (!exponent) {
        LOG_OPENSSL_FAILURE("BN_new");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    if (BN_set_word(exponent.get(), RSA_EXPONENT) != 1) {
        LOG_OPENSSL_FAILURE("BN_set_word");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    // The set1 form leaves exponent owned by this function, so its smart pointer still frees it.
    if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_set1_rsa_keygen_pubexp");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), RSA_BITS) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_set_rsa_keygen_bits");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_keygen");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    m_pRsaKey.reset(key);
    return 0;
}

// Afterwards this object can encrypt for the key's holder, but PrivateDecrypt answers
// NO_PRIVATE_KEY, as there is no private exponent.
long CObfuscationMgr::SetPublicKey(const unsigned char* der, unsigned length)
{
    return takeRsaKey(der, length, false);
}

long CObfuscationMgr::SetKeyPair(const unsigned char* der, unsigned length)
{
    return takeRsaKey(der, length, true);
}

// Takes a bare RSA key in DER, the private form if pair is set. Both forms go through the same
// size and exponent checks.
long CObfuscationMgr::takeRsaKey(const unsigned char* der, unsigned length, bool pair)
{
    // The old key and the debt go before the input is looked at. After a refused key the object
    // therefore holds no RSA key at all, and no generated pair quietly takes the place of the one
    // the caller wanted.
    m_keyPairOwed = false;
    m_pRsaKey.reset();
    if (der == nullptr || length == 0 || length > INT_MAX)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    // The d2i functions advance the pointer they are given, so they get a copy.
    const unsigned char* cursor = der;
    EvpPkeyPtr key(pair ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(length))
                        : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(length)));
    if (!key) {
        LOG_OPENSSL_FAILURE(pair ? "d2i_PrivateKey" : "d2i_PublicKey");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    const long rc = CheckPeerKey(key.get());
    if (rc != 0)
        return rc;
    m_pRsaKey = std::move(key);
    return 0;
}

// Writes the public half in the same bare form that SetPublicKey reads. Called with a null or too
// small buffer, it sets length to the size needed and returns INSUFFICIENT_BUFFER, so a caller can
// ask first and allocate after.
long CObfuscationMgr::GetPublicKey(unsigned char* buffer, unsigned& length)
{
    if (const long rc = owedKeyPair())
        return rc;
    if (m_pRsaKey == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    // With a null output, i2d_PublicKey only measures.
    const int size = i2d_PublicKey(m_pRsaKey.get(), nullptr);
    if (size <= 0) {
        LOG_OPENSSL_FAILURE("i2d_PublicKey");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    if (buffer == nullptr || length < static_cast<unsigned>(size)) {
        length = static_cast<unsigned>(size);
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    }
    // i2d_PublicKey moves the pointer past what it wrote, so buffer itself is not passed.
    unsigned char* cursor = buffer;
    const int written = i2d_PublicKey(m_pRsaKey.get(), &cursor);
    if (written <= 0) {
        LOG_OPENSSL_FAILURE("i2d_PublicKey");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    length = static_cast<unsigned>(written);
    return 0;
}

// Encrypts one block with the RSA key. PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte
// modulus carries at most 245 bytes of data; longer data fails in OpenSSL.
long CObfuscationMgr::PublicEncrypt(const unsigned char* data, unsigned dataLength, unsigned char* out,
                                    unsigned& outLength)
{
    if (const long rc = owedKeyPair())
        return rc;
    if (m_pRsaKey == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    // The output is as long as the modulus, and outLength must match it exactly: a larger buffer
    // is turned down too, with the right size written back. This comes before the data check, so
    // the size can be asked for without any data.
    const unsigned size = static_cast<unsigned>(EVP_PKEY_get_size(m_pRsaKey.get()));
    if (out == nullptr || outLength != size) {
        outLength = size;
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    }
    if (data == nullptr || dataLength == 0)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;

    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_pRsaKey.get(), nullptr));
    if (!ctx) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_new");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_encrypt_init");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_set_rsa_padding");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    size_t written = size;
    if (EVP_PKEY_encrypt(ctx.get(), out, &written, data, dataLength) <= 0 || written != size) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_encrypt");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    return 0;
}

// Public face of privateDecrypt: it turns the internal kRefused into OPENSSL_LIB and logs it
// without a reason. Other codes pass through unchanged.
long CObfuscationMgr::PrivateDecrypt(const unsigned char* data, unsigned dataLength, unsigned char* out,
                                     unsigned& outLength)
{
    const long rc = privateDecrypt(data, dataLength, out, outLength);
    if (rc == kRefused)
        LOG_REFUSED_CIPHERTEXT("EVP_PKEY_CTX_decrypt");
    return rc == kRefused ? OBFUSCATIONMGR_ERROR_OPENSSL_LIB : rc;
}

// May return kRefused, which must not leave this class; callers translate it. outLength must equal
// dataLength on entry, since the plaintext cannot be longer than the block, and holds the
// plaintext's length on success.
long CObfuscationMgr::privateDecrypt(const unsigned char* data, unsigned dataLength, unsigned char* out,
                                     unsigned& outLength)
{
    if (const long rc = owedKeyPair())
        return rc;
    if (m_pRsaKey == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    // Asking for the private exponent is how a public-only key is told apart. Its absence is an
    // expected answer, so OpenSSL's error queue is cleared and nothing is logged.
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(m_pRsaKey.get(), OSSL_PKEY_PARAM_RSA_D, &d) != 1) {
        ERR_clear_error();
        return OBFUSCATIONMGR_ERROR_NO_PRIVATE_KEY;
    }
    const SecretBignumPtr privateExponent(d);
    if (out == nullptr || outLength != dataLength)
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    if (data == nullptr || dataLength == 0)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;

    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_pRsaKey.get(), nullptr));
    if (!ctx) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_new");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_decrypt_init");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        LOG_OPENSSL_FAILURE("EVP_PKEY_CTX_set_rsa_padding");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    // In: the room in out. After the call: the bytes of plaintext left once the padding is
    // removed.
    size_t written = outLength;
    if (EVP_PKEY_decrypt(ctx.get(), out, &written, data, dataLength) <= 0) {
        // OpenSSL's reason would tell a sender of forged blocks which padding
        // check failed: the caller's refusal names none.
        ERR_clear_error();
        return kRefused;
    }
    outLength = static_cast<unsigned>(written);
    return 0;
}

// Draws random references until one is free. On success the reference is neither NEWEST_KEY nor
// that of a key in the list.
long CObfuscationMgr::generateUniqueKeyRef(unsigned& reference)
{
    for (;;) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&reference), sizeof(reference)) != 1) {
            LOG_OPENSSL_FAILURE("RAND_pseudo_bytes");
            return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
        }
        // NEWEST_KEY needs its own test: it is a selector and not a name, and with an empty list
        // findKey would report it as unused.
        if (reference != NEWEST_KEY && findKey(reference) == nullptr)
            return 0;
    }
}

// Adds a random key and returns its reference. On failure the list is unchanged, but reference may
// already hold a drawn value that names no key.
long CObfuscationMgr::GenerateSymmetricKey(unsigned& reference)
{
    long rc = generateUniqueKeyRef(reference);
    if (rc != 0) {
        HVX_LOG_DEBUG('E', "CObfuscationMgr::generateUniqueKeyRef");
        return rc;
    }
    auto* key = new (std::nothrow) KeyData{};
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_MEMALLOC_FAILED;
    key->keyReference = reference;
    if (RAND_bytes(key->key, KeyData::KEY_SIZE) != 1) {
        freeSymmetricKey(key);
        LOG_OPENSSL_FAILURE("RAND_bytes");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    // The back of the list is what NEWEST_KEY means, so while no particular key is active, the
    // next SymmetricEncrypt already uses this one.
    m_keys.push_back(key);
    return 0;
}

// Returns null for an unknown reference or an empty list. The key stays owned by m_keys, so the
// pointer holds only until that key is removed.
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

// Wipes the key bytes before the memory goes back to the heap. It does not touch m_keys: a caller
// freeing a listed key has to take it out of the list as well.
void CObfuscationMgr::freeSymmetricKey(KeyData* key)
{
    if (key == nullptr)
        return;
    CWipedBuffer::Wipe(key, sizeof(KeyData));
    delete key;
}

// Encrypts the key's whole KeyData as it lies in memory, reference included, so the receiver files
// it under the same reference. The reference travels in this machine's byte order, and the layout
// of KeyData is part of the exchange format: changing it breaks AddEncrSymmetricKey on the other
// side. The key must exist even when only the output size is asked for.
long CObfuscationMgr::GetEncrKeyData(unsigned char* out, unsigned& outLength, unsigned reference)
{
    const KeyData* key = findKey(reference);
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND;
    return PublicEncrypt(reinterpret_cast<const unsigned char*>(key), sizeof(KeyData), out, outLength);
}

// Unwraps a key that GetEncrKeyData produced for our public key and adds it as the newest. The key
// is listed only after the decryption, the record's length and its reference have all been
// checked; until then reference stays NEWEST_KEY.
long CObfuscationMgr::AddEncrSymmetricKey(unsigned char* data, unsigned length, unsigned& reference)
{
    if (data == nullptr || length == 0)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    if (const long rc = owedKeyPair())
        return rc;
    if (m_pRsaKey == nullptr)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    reference = NEWEST_KEY;
    CWipedBuffer plain;
    if (!plain.resize(length))
        return OBFUSCATIONMGR_ERROR_MEMALLOC_FAILED;
    unsigned plainLength = length;
    // The private variant is called so that the padding refusal arrives as kRefused and can be
    // merged with the length refusal below, giving both the same code and log line.
    long rc = privateDecrypt(data, length, plain.data(), plainLength);
    // A record too short to hold a key is refused exactly like one whose
    // padding is wrong, so the answer never tells which check failed.
    CByteReader record(plain.data(), rc == 0 ? plainLength : 0);
    auto* key = new (std::nothrow) KeyData{};
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_MEMALLOC_FAILED;
    // The reads follow the order of KeyData: the reference first, then KEY_SIZE bytes of key.
    // After a failed decryption the reader is empty and rc is left as it is.
    if (rc == 0 && !(record.readHost(key->keyReference) && record.read(key->key, KeyData::KEY_SIZE)))
        rc = kRefused;
    if (rc == kRefused)
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    if (rc != 0) {
        freeSymmetricKey(key);
        HVX_LOG_RC('E', "CObfuscationMgr::PrivateDecrypt", rc, "wrapped key refused");
        return rc;
    }
    // Two keys under one reference would make findKey return the older one for records made with
    // the newer, so the second is turned away and the first kept.
    if (findKey(key->keyReference) != nullptr) {
        freeSymmetricKey(key);
        return OBFUSCATIONMGR_ERROR_DUPLICATE_SYMMETRIC_KEY;
    }
    reference = key->keyReference;
    m_keys.push_back(key);
    return 0;
}

// NEWEST_KEY removes the last key added. Records encrypted under a removed key can no longer be
// decrypted here.
long CObfuscationMgr::RemoveSymmetricKey(unsigned reference)
{
    KeyData* key = findKey(reference);
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND;
    // Compared by the record's own reference: removing the newest key through
    // NEWEST_KEY must not leave the active reference naming a key that is gone.
    if (key->keyReference == m_activeKeyRef)
        m_activeKeyRef = NEWEST_KEY;
    // The pointer leaves the list before the key is freed, so m_keys never holds a dangling
    // pointer.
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

// Chooses the key for SymmetricEncrypt only. NEWEST_KEY is stored as it is and so keeps following
// later additions, while a specific reference stays put until its key is removed. With no keys at
// all, even NEWEST_KEY is refused.
long CObfuscationMgr::SetActiveSymmetricKey(unsigned reference)
{
    if (findKey(reference) == nullptr)
        return OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND;
    m_activeKeyRef = reference;
    return 0;
}

ObfuscatedData* CObfuscationMgr::createObfuscatedData(unsigned plainLength)
{
    // Padding adds between 1 and 16 bytes, so one extra block is always enough: 20 bytes of data
    // get a capacity of 36 and use 32, and 16 bytes get 32 and use all of it.
    const unsigned capacity = plainLength + ObfuscatedData::BLOCK_SIZE;
    auto* record = static_cast<ObfuscatedData*>(std::calloc(1, ObfuscatedData::HEAD_SIZE + capacity));
    if (record != nullptr)
        record->capacity = capacity;
    return record;
}

// Clears the shared context, and the key schedule in it, after each operation. A failure is only
// logged, so it does not change the result of the encryption or decryption that has just finished.
void CObfuscationMgr::resetCipher()
{
    if (EVP_CIPHER_CTX_reset(m_pCipherCtx.get()) != 1) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        HVX_LOG_RC('W', "EVP_CIPHER_CTX_cleanup", code, nullptr);
    }
}

// Encrypts data under the active key into a new record. The arguments, the context and the key are
// checked before anything is allocated, so on those errors record is left untouched.
long CObfuscationMgr::SymmetricEncrypt(const unsigned char* data, unsigned length, ObfuscatedData*& record)
{
    if (data == nullptr || length == 0 || length > kMaxPlainLength)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    if (!m_pCipherCtx)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    const KeyData* key = findKey(m_activeKeyRef);
    if (key == nullptr)
        return OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND;
    record = createObfuscatedData(length);
    if (record == nullptr)
        return OBFUSCATIONMGR_ERROR_MEMALLOC_FAILED;

    const EVP_CIPHER* cipher = EVP_aes_256_ecb();
    // ECB takes no IV, so the length is 0, the random fill is skipped and the record's iv keeps
    // its zeros. The fill runs only for a cipher mode that has an IV.
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    if (ivLength > 0 && RAND_bytes(record->iv, std::min<int>(ivLength, sizeof(record->iv))) != 1) {
        LOG_OPENSSL_FAILURE("RAND_bytes");
        return OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    }
    long rc = 0;
    int count = 0;
    if (EVP_EncryptInit_ex(m_pCipherCtx.get(), cipher, nullptr, key->key, record->iv) != 1) {
        LOG_OPENSSL_FAILURE("EVP_EncryptInit_ex");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_EncryptUpdate(m_pCipherCtx.get(), record->cipherArea(), &count, data, static_cast<int>(length)) != 1) {
        LOG_OPENSSL_FAILURE("EVP_EncryptUpdate");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else {
        // Saved now because the final call reuses count for its own output. For 20 bytes of data
        // the update writes 16 and the final call another 16, giving a cipherLength of 32.
        record->cipherLength = static_cast<uint32_t>(count);
        if (EVP_EncryptFinal_ex(m_pCipherCtx.get(), record->cipherArea() + count, &count) != 1) {
            LOG_OPENSSL_FAILURE("EVP_EncryptFinal_ex");
            rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
        } else {
            record->cipherLength += static_cast<uint32_t>(count);
            // The key's own reference is stored, not m_activeKeyRef: that may be NEWEST_KEY, which
            // would point to a different key as soon as another one is added.
            record->keyReference = key->keyReference;
        }
    }
    resetCipher();
    return rc;
}

// Decrypts with the key the record names, whichever key is active. A null or too small out yields
// the size to allocate, and on success outLength is the exact plaintext length.
long CObfuscationMgr::SymmetricDecrypt(const ObfuscatedData* record, unsigned char* out, unsigned& outLength)
{
    if (record == nullptr)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    if (!m_pCipherCtx)
        return OBFUSCATIONMGR_ERROR_NOT_INITIALIZED;
    // Never trust a ciphertext length that runs past the record's own area.
    if (record->cipherLength == 0 || record->cipherLength > record->capacity ||
        record->cipherLength % ObfuscatedData::BLOCK_SIZE != 0 || record->cipherLength > kMaxPlainLength)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    // EVP_DecryptUpdate may need up to one block more than its input, so 32 bytes of ciphertext
    // ask for 48 bytes of room even though the plaintext is shorter.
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
    if (EVP_DecryptInit_ex(m_pCipherCtx.get(), EVP_aes_256_ecb(), nullptr, key->key, record->iv) != 1) {
        LOG_OPENSSL_FAILURE("EVP_DecryptInit_ex");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else if (EVP_DecryptUpdate(m_pCipherCtx.get(), out, &count, record->cipherArea(),
                                 static_cast<int>(record->cipherLength)) != 1) {
        LOG_OPENSSL_FAILURE("EVP_DecryptUpdate");
        rc = OBFUSCATIONMGR_ERROR_OPENSSL_LIB;
    } else {
        // The update holds back the last block until the final call has checked its padding. With
        // 32 bytes of ciphertext from 20 of data, it gives 16 bytes and the final call 4. If the
        // final call fails, out and outLength already hold the first part, so the caller must go
        // by the return code.
        outLength = static_cast<unsigned>(count);
        if (EVP_DecryptFinal_ex(m_pCipherCtx.get(), out + count, &count) != 1) {
            // A wrong key or damaged ciphertext: said without OpenSSL's reason.
            LOG_REFUSED_CIPHERTEXT("EVP_DecryptFinal_ex");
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
    // These bytes come from the peer: every length is checked before it is used.
    CByteReader reader(bytes, length);
    uint32_t keyReference = 0;
    uint32_t capacity = 0;
    uint32_t cipherLength = 0;
    std::span<const unsigned char> area;
    if (!reader.readHost(keyReference) || !reader.readHost(capacity) || !reader.readHost(cipherLength) ||
        !reader.skip(sizeof(ObfuscatedData::iv)) || !reader.take(capacity, area))
        return OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER;
    // Only the bound is checked here; that the length is non-zero and a whole number of blocks is
    // left to SymmetricDecrypt.
    if (cipherLength > capacity)
        return OBFUSCATIONMGR_ERROR_BAD_PARAMETER;
    // The size comes from the area really present in the input, so the copy reads no further than
    // length.
    const size_t size = ObfuscatedData::HEAD_SIZE + area.size();
    auto* copy = static_cast<ObfuscatedData*>(std::malloc(size));
    if (copy == nullptr)
        return OBFUSCATIONMGR_ERROR_MEMALLOC_FAILED;
    std::memcpy(copy, bytes, size);
    record = copy;
    return 0;
}

// Records come from calloc or malloc, so they must be released here and not with delete. Null is
// allowed.
void CObfuscationMgr::FreeObfuscatedData(ObfuscatedData* record) { std::free(record); }
