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

// What a certificate is for, as far as its own data or its folder tells.
enum eCertType : uint32_t {
    CERT_TYPE_CLIENT = 0, // end entity, neither self-issued nor a CA
    CERT_TYPE_CA = 1,
    CERT_TYPE_SELF_SIGNED = 2,
    CERT_TYPE_SERVER = 3,
    CERT_TYPE_UNKNOWN = 4, // every query starts here
};

// The purpose a certificate is verified for.
enum eCertContextID : uint32_t {
    CERT_CONTEXT_ANY = 0,
    CERT_CONTEXT_GATEWAY_SERVER = 1,
    CERT_CONTEXT_IPSEC_SERVER = 2, // IKE-intermediate usage stands in for server authentication
    CERT_CONTEXT_CODE_SIGNING = 3,
};

// The padding of an RSA signature.
enum eRSAPaddingType : uint32_t {
    RSA_PADDING_PKCS1 = 1,
    RSA_PADDING_PSS = 2,
};

// How a server verification treats revocation; handed on unchanged to the
// stores. Callers pass the default; no store of this platform checks
// revocation itself.
enum eCertVerifyRevocationType : uint32_t {
    CERT_VERIFY_REVOCATION_DEFAULT = 2,
};
