#pragma once
// The SCEP pkiMessage: the request content enveloped for the CA and signed by
// the client, and the CA's CertRep verified, checked against the request and
// decrypted. The request record carries one transaction through the library.
#include <openssl/asn1t.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "crypto/scep/scep_bundle.h"

struct http_reply_t;

// messageType values.
constexpr int SCEP_MSG_CERTREP = 3;
constexpr int SCEP_MSG_PKCSREQ = 19;
constexpr int SCEP_MSG_GETCERTINITIAL = 20;
constexpr int SCEP_MSG_GETCERT = 21;
constexpr int SCEP_MSG_GETCRL = 22;
// pkiStatus values.
constexpr int SCEP_PKISTATUS_SUCCESS = 0;
constexpr int SCEP_PKISTATUS_FAILURE = 2;
constexpr int SCEP_PKISTATUS_PENDING = 3;
// What a reply must be (the reply analysis's expectations).
constexpr int SCEP_REQUEST_ENROLL = 2;
constexpr int SCEP_REQUEST_GETCERT = 3;
constexpr int SCEP_REQUEST_GETCRL = 4;

constexpr uint32_t SCEP_NONCE_LENGTH = 16;

struct scep_nonce_t {
    uint32_t length;
    unsigned char* bytes;
};

// Reference counted; the NID is the registered authzBlob identifier.
struct scep_authz_t {
    int32_t refCount;
    int32_t nid;
    int32_t critical;
    ASN1_OCTET_STRING* data;
};

// Fields marked "owned" are released with the record; the others are the
// owner's (keys, requests and signer certificates made for the record too).
struct scep_request_t {
    scep_cert_bundle_t* bundle;
    int32_t hashAlg;
    int32_t encAlg;
    int32_t fingerprintAlg;
    X509* signerCert;
    EVP_PKEY* signerKey;
    X509_REQ* pkcs10;
    X509_NAME* subject;         // owned
    char* challengePassword;    // owned, wiped
    EVP_PKEY* keyPair;
    scep_authz_t* pkcs10Authz;  // one reference owned
    char* keyUsage;             // owned
    char* extKeyUsage;          // owned
    char* basicConstraints;     // owned
    uint64_t validity;
    scep_nonce_t* senderNonce;  // owned
    int32_t messageType;
    int32_t requestKind;
    char* transactionId;        // owned
    scep_authz_t* messageAuthz; // one reference owned
    int64_t serial;
    unsigned char* message;     // owned
    uint32_t messageLength;
    int32_t pkiStatus;
    int32_t failInfo;
    PKCS7* replyContent;
};

struct PKCS7_ISSUER_AND_SUBJECT {
    X509_NAME* issuer;
    X509_NAME* subject;
};
DECLARE_ASN1_FUNCTIONS(PKCS7_ISSUER_AND_SUBJECT)

scep_request_t* scep_request_new(int hashAlg, int encAlg, scep_cert_bundle_t* bundle);
void scep_request_cleanup(scep_request_t* request);
void scep_request_destroy(scep_request_t* request);
const char* scep_failinfo_get(const scep_request_t* request);

scep_nonce_t* scep_nonce_create(uint32_t length, const unsigned char* source);
void scep_nonce_destroy(scep_nonce_t* nonce);
char* nonce_to_str(const scep_nonce_t* nonce, char* buffer, size_t size);
void print_nonce(const scep_nonce_t* nonce, const char* label);
int compare_nonce(const scep_nonce_t* a, const scep_nonce_t* b);

char* scep_transaction_id_create(X509_REQ* pkcs10);
char* key_fingerprint(EVP_PKEY* key, int hashId);

// type is V_ASN1_PRINTABLESTRING or V_ASN1_OCTET_STRING.
int scep_attribute_add(STACK_OF(X509_ATTRIBUTE)** list, int nid, int type, const unsigned char* data, int length);
int scep_attribute_get(const STACK_OF(X509_ATTRIBUTE)* list, int nid, int type, unsigned char** out);

scep_authz_t* scep_authz_create(const unsigned char* data, int length, int critical);
void scep_authz_destroy(scep_authz_t* blob);
const unsigned char* scep_authz_data_get(const scep_authz_t* blob);
int scep_authz_length_get(const scep_authz_t* blob);
int scep_request_p7_authz_set(scep_request_t* request, scep_authz_t* blob);
int scep_request_p10_authz_set(scep_request_t* request, scep_authz_t* blob);
int add_authz_attr(STACK_OF(X509_ATTRIBUTE)** list, const scep_authz_t* blob);
int add_auth_ext(STACK_OF(X509_EXTENSION)** extensions, const scep_authz_t* blob);
int add_auth_cert_ext(X509* cert, const scep_authz_t* blob);
scep_authz_t* scep_X509_get_authz(X509* cert);
scep_authz_t* scep_X509_REQ_get_authz(X509_REQ* pkcs10);

int inner_pkcs7_encrypt(const unsigned char* data, int length, X509* recipientCert, const EVP_CIPHER* cipher,
                        unsigned char** out);
int pkcs7_wrap(scep_request_t* request);
int pkcs7_wrap_data(const unsigned char* data, int length, const scep_nonce_t* senderNonce,
                    const scep_nonce_t* recipientNonce, int pkiStatus, int failInfo, const EVP_MD* digest,
                    X509* signerCert, EVP_PKEY* signerKey, const char* transactionId, const scep_authz_t* authz,
                    int messageType, unsigned char** out, uint32_t* outLength);
int pkcs7_check_signature(PKCS7* p7, const scep_cert_bundle_t* bundle);
int pkcs7_get_content(PKCS7* p7, unsigned char** out);
int pkcs7_unwrap_and_verify(const unsigned char* data, uint32_t length, const http_reply_t* reply,
                            scep_request_t* request);
