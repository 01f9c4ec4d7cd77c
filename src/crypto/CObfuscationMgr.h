#pragma once
#include <openssl/types.h>

#include <cstdint>
#include <vector>

#include "crypto/OpensslPtr.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(OBFUSCATIONMGR);
constexpr long OBFUSCATIONMGR_ERROR_OPENSSL_LIB = MakeResultCode(FACILITY_OBFUSCATIONMGR, 0x0A);
constexpr long OBFUSCATIONMGR_ERROR_NO_PRIVATE_KEY = MakeResultCode(FACILITY_OBFUSCATIONMGR, 0x0B);
constexpr long OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND = MakeResultCode(FACILITY_OBFUSCATIONMGR, 0x0C);
constexpr long OBFUSCATIONMGR_ERROR_DUPLICATE_SYMMETRIC_KEY = MakeResultCode(FACILITY_OBFUSCATIONMGR, 0x0D);
constexpr long OBFUSCATIONMGR_ERROR_UNKNOWN = MakeResultCode(FACILITY_OBFUSCATIONMGR, 0x0E);

// <sys/mount.h> defines a BLOCK_SIZE macro; this header may come after it.
#pragma push_macro("BLOCK_SIZE")
#undef BLOCK_SIZE
// A protected value as it travels to and from the agent (host byte order):
// this 28-byte head, then capacity bytes whose first cipherLength bytes are
// the AES-256-ECB ciphertext. One block of 28 + capacity bytes.
struct ObfuscatedData {
    static constexpr unsigned HEAD_SIZE = 28;
    static constexpr unsigned BLOCK_SIZE = 16;

    uint32_t keyReference;
    uint32_t capacity;     // plaintext length + BLOCK_SIZE
    uint32_t cipherLength;
    unsigned char iv[16];  // the cipher takes none: always zero

    unsigned char* cipherArea() { return reinterpret_cast<unsigned char*>(this) + HEAD_SIZE; }
    const unsigned char* cipherArea() const { return reinterpret_cast<const unsigned char*>(this) + HEAD_SIZE; }
};
static_assert(sizeof(ObfuscatedData) == ObfuscatedData::HEAD_SIZE);
#pragma pop_macro("BLOCK_SIZE")

// One AES-256 key of the table, exactly as it is wrapped for the peer.
struct KeyData {
    static constexpr unsigned KEY_SIZE = 32;
    uint32_t keyReference;
    unsigned char key[KEY_SIZE];
};
static_assert(sizeof(KeyData) == 36);

// Holds the RSA key of the key exchange and the table of AES-256 keys that
// protect values exchanged with the agent. Keys live only in memory and are
// wiped when they leave it.
class CObfuscationMgr {
public:
    static constexpr uint32_t NEWEST_KEY = 0xFFFFFFFF;
    static constexpr int RSA_BITS = 2048;
    static constexpr unsigned long RSA_EXPONENT = 65537;

    explicit CObfuscationMgr(long& result);
    virtual ~CObfuscationMgr();
    CObfuscationMgr(const CObfuscationMgr&) = delete;
    CObfuscationMgr& operator=(const CObfuscationMgr&) = delete;

    long GenerateNewKeyPair();
    long SetPublicKey(const unsigned char* der, unsigned length);
    // Takes a pair its owner kept (private key, DER) in place of making one;
    // held to the rules a peer's public key meets.
    long SetKeyPair(const unsigned char* der, unsigned length);
    long GetPublicKey(unsigned char* buffer, unsigned& length);
    long PublicEncrypt(const unsigned char* data, unsigned dataLength, unsigned char* out, unsigned& outLength);
    long PrivateDecrypt(const unsigned char* data, unsigned dataLength, unsigned char* out, unsigned& outLength);

    long GenerateSymmetricKey(unsigned& reference);
    long GetEncrKeyData(unsigned char* out, unsigned& outLength, unsigned reference);
    long AddEncrSymmetricKey(unsigned char* data, unsigned length, unsigned& reference);
    long RemoveSymmetricKey(unsigned reference);
    void DeleteSymmetricKeys();
    long SetActiveSymmetricKey(unsigned reference);

    long SymmetricEncrypt(const unsigned char* data, unsigned length, ObfuscatedData*& record);
    long SymmetricDecrypt(const ObfuscatedData* record, unsigned char* out, unsigned& outLength);

    // Record operations: no member, no lock.
    static long SerializeObfuscatedData(const ObfuscatedData* record, unsigned& length, unsigned char* out);
    static long DeserializeToObfuscatedData(const unsigned char* bytes, unsigned length, ObfuscatedData*& record);
    static void FreeObfuscatedData(ObfuscatedData* record);

private:
    // PrivateDecrypt without logging a refused ciphertext (answered as -1).
    long privateDecrypt(const unsigned char* data, unsigned dataLength, unsigned char* out, unsigned& outLength);
    // A peer's public key or a kept pair, checked alike.
    long takeRsaKey(const unsigned char* der, unsigned length, bool pair);
    // Makes the key pair the constructor promised, on its first use.
    long owedKeyPair();
    long generateUniqueKeyRef(unsigned& reference);
    KeyData* findKey(unsigned reference) const;
    static void freeSymmetricKey(KeyData* key);
    static ObfuscatedData* createObfuscatedData(unsigned plainLength);
    void resetCipher();

    EvpPkeyPtr m_pRsaKey;
    // The constructor's key pair is made when first needed: a client sets the
    // agent's key right away and never uses a pair of its own.
    bool m_keyPairOwed = false;
    EvpCipherCtxPtr m_pCipherCtx;
    std::vector<KeyData*> m_keys; // oldest first
    uint32_t m_activeKeyRef = NEWEST_KEY;
};
