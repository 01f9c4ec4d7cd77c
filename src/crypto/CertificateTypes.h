#pragma once
// Enumerations that every certificate class shares.
#include <cstdint>

// A digest named by the certificate classes. 1 is the MD5 and SHA-1 pair
// that TLS 1.0 signs without a DigestInfo.
enum eHashAlg : uint32_t {
    HASH_ALG_NONE = 0,
    HASH_ALG_MD5_SHA1 = 1,
    HASH_ALG_MD5 = 2,
    HASH_ALG_SHA1 = 3,
    HASH_ALG_SHA256 = 4,
    HASH_ALG_SHA384 = 5,
    HASH_ALG_SHA512 = 6,
};

enum eCertKeyType : uint32_t {
    CERT_KEY_TYPE_RSA = 0,
    CERT_KEY_TYPE_ECDSA = 1,
    CERT_KEY_TYPE_UNKNOWN = 2, // not examined yet
};
