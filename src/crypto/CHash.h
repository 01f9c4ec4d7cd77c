#pragma once
// The message-digest interface: a streaming object (Update, then GetHash
// once), one-shot class operations over a buffer, and whole files or strings
// into upper-case hexadecimal text.
#include <string>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(HASH);
constexpr long HASH_ERROR_GET_DIGEST = MakeResultCode(FACILITY_HASH, 0x0A);
constexpr long HASH_ERROR_INIT = MakeResultCode(FACILITY_HASH, 0x0B);
constexpr long HASH_ERROR_UPDATE = MakeResultCode(FACILITY_HASH, 0x0C);
constexpr long HASH_ERROR_GET_HASH = MakeResultCode(FACILITY_HASH, 0x0D);
constexpr long HASH_ERROR_IO = MakeResultCode(FACILITY_HASH, 0x0E);
constexpr long HASH_ERROR_ALGORITHM_NOT_SUPPORTED = MakeResultCode(FACILITY_HASH, 0x0F);
constexpr long HASH_ERROR_UNKNOWN = MakeResultCode(FACILITY_HASH, 0x10);

class CHash {
public:
    enum HashProvider {
        HASH_PROVIDER_OPENSSL = 0,
        HASH_PROVIDER_NATIVE = 1, // known, not implemented on this platform
    };
    enum CommonHashAlgorithm {
        HASH_SHA1 = 0,
        HASH_MD5 = 1,
        HASH_SHA256 = 2,
        HASH_SHA384 = 3,
        HASH_SHA512 = 4,
    };
    // Large enough for every digest offered.
    static constexpr unsigned MAX_DIGEST_SIZE = 64;

    CHash() = default;
    virtual ~CHash() = default;
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    virtual long Update(unsigned char* data, const unsigned int& length) = 0;
    // The binary digest, once. A length below the digest's size is the size
    // query: length receives the size and the answer is INSUFFICIENT_BUFFER.
    virtual long GetHash(unsigned char* digest, unsigned int& length) = 0;
    // The digest as two upper-case hexadecimal digits per byte; hex is left
    // as it was on failure.
    virtual long GetHash(std::string& hex);

    static long GetHash(HashProvider provider, const char* algorithm, unsigned char* data, const unsigned int& length,
                        unsigned char* digest, unsigned int& digestLength);
    static long GetHash(HashProvider provider, CommonHashAlgorithm algorithm, unsigned char* data,
                        const unsigned int& length, unsigned char* digest, unsigned int& digestLength);
    static long GetHash(HashProvider provider, const char* algorithm, unsigned char* data, const unsigned int& length,
                        std::string& hex);

    // Both finish this object: it gives no further digest.
    long HashFile(const std::string& path, std::string& hex);
    long HashString(const std::string& text, std::string& hex);
};
