#pragma once
// The SCEP client library: free functions over plain records. Records are
// allocated zeroed and released with their own destroy functions; texts and
// buffers a function hands out are malloc'ed and released by the caller with
// free(); OpenSSL objects follow OpenSSL's ownership rules.
#include <openssl/evp.h>

#include <cstdint>

// Status values most library functions return.
constexpr int SCEP_SUCCESS = 3;
constexpr int SCEP_FAILURE = 0;
constexpr int SCEP_PENDING = 1;      // still PENDING when the polling limit was reached
constexpr int SCEP_CA_FAILURE = 2;   // FAILURE with a known failInfo
constexpr int SCEP_NO_CONNECTION = 7;
constexpr int SCEP_MESSAGE_ERROR = 8;

// Positions in scep_oids.
enum scep_oid_index {
    SCEP_OID_MESSAGE_TYPE = 0,
    SCEP_OID_PKI_STATUS,
    SCEP_OID_FAIL_INFO,
    SCEP_OID_SENDER_NONCE,
    SCEP_OID_RECIPIENT_NONCE,
    SCEP_OID_TRANS_ID,
    SCEP_OID_EXTENSION_REQ,
    SCEP_OID_AUTHZ_BLOB,
    SCEP_OID_VALIDITY,
    SCEP_OID_COUNT
};
// The NIDs of the registered identifiers; 0 until registered.
extern int scep_oids[SCEP_OID_COUNT];

// Hash identifiers.
constexpr int SCEP_HASH_MD5 = 1;
constexpr int SCEP_HASH_SHA1 = 2;
constexpr int SCEP_HASH_SHA256 = 3;
constexpr int SCEP_HASH_SHA224 = 4;
constexpr int SCEP_HASH_SHA512 = 5;
// Cipher identifiers.
constexpr int SCEP_ENC_DES = 2;
constexpr int SCEP_ENC_DES3 = 3;

int scep_init();
int scep_cleanup();
int init_oids();

int scep_init_rand();
int scep_rand_bytes(unsigned char* buffer, int count);

const EVP_MD* scep_hashalg(int hashId);
const EVP_CIPHER* scep_encalg(int encId);
const char* scep_hashalg_str(int hashId);
const char* scep_failinfo_str(int code);
const char* scep_reply_status_str(int status);

// A new copy of length bytes; null for a null source or a length below 1.
void* memdup(const void* source, int length);
// The digest as upper-case hexadecimal pairs, or null.
char* scep_fingerprint(const unsigned char* data, unsigned length, int hashId);
// Base64 with a line feed after every 64 characters and after the last line;
// out is not zero-terminated.
int base64_encode(const unsigned char* data, int length, unsigned char** out, int* outLength);
// The decoded length (0 on failure), also stored in outLength.
int base64_decode(const unsigned char* data, int length, unsigned char** out, int* outLength);

