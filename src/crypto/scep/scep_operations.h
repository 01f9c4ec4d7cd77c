#pragma once
// The SCEP operations: request texts, the exchanges over the library's own
// transport, polling of a pending enrollment, the CA's capabilities, and the
// replies turned into bundles, capability sets, CRLs and certificates.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "crypto/scep/scep_bundle.h"
#include "crypto/scep/scep_pkcs7.h"
#include "crypto/scep/scep_transport.h"

// Capability bits of a peer; 0 means not yet asked.
constexpr int SCEP_CAPS_NONE_KNOWN = 1;
constexpr int SCEP_CAPS_GET_NEXT_CA_CERT = 2;
constexpr int SCEP_CAPS_POST_PKI_OPERATION = 4;
constexpr int SCEP_CAPS_RENEWAL = 8;
constexpr int SCEP_CAPS_SHA512 = 16;
constexpr int SCEP_CAPS_SHA256 = 32;
constexpr int SCEP_CAPS_SHA1 = 64;
constexpr int SCEP_CAPS_DES3 = 128;
constexpr int SCEP_CAPS_CERT_POLICY = 256;

char* scep_GetCaps_create_msg(const scep_peer_t* peer, const char* caIdentifier);
char* scep_GetCaCert_create_msg(const scep_peer_t* peer, const char* caIdentifier);
char* scep_GetNextCaCert_create_msg(const scep_peer_t* peer, const char* caIdentifier);
char* scep_GetCRL_light_create_msg(const scep_peer_t* peer, const char* caIdentifier);
char* scep_pkcs_create_msg(const scep_peer_t* peer, const unsigned char* message, uint32_t length,
                           size_t* textLength);
int scep_send_p7_nonblock(const scep_request_t* request, const scep_peer_t* peer);

int scep_GetCaps_analyze_response(http_reply_t* reply);
scep_cert_bundle_t* scep_GetCaCert_analyze_response_with_check_policy(http_reply_t* reply, bool acceptNonCA);
scep_cert_bundle_t* scep_GetCaCert_analyze_response(http_reply_t* reply);
scep_cert_bundle_t* scep_GetNextCaCert_analyze_response(const scep_cert_bundle_t* currentBundle, http_reply_t* reply);
X509_CRL* scep_GetCRL_light_analyze_response(http_reply_t* reply);
// Points into the record's reply content.
X509* scep_GetCert_analyze_response(const scep_request_t* request);
scep_request_t* scep_GetCRL_create_request(int hashAlg, int encAlg, scep_cert_bundle_t* bundle, X509* signerCert,
                                           EVP_PKEY* signerKey);

int scep_GetCaps_parse_caps_str(const char* text);
char* scep_capsstr_new(int bits);

int scep_request_send_and_poll(scep_request_t* request, scep_peer_t* peer, int pollSeconds, int maxAttempts,
                               int waitSeconds);
int scep_exchange_GetCaps(scep_peer_t* peer, const char* caIdentifier);
scep_cert_bundle_t* scep_exchange_GetCaCert(scep_peer_t* peer, const char* caIdentifier);
scep_cert_bundle_t* scep_exchange_GetNextCaCert(const scep_cert_bundle_t* currentBundle, scep_peer_t* peer,
                                                const char* caIdentifier);
X509_CRL* scep_exchange_GetCRL_light(scep_peer_t* peer, const char* caIdentifier);
// The CRL and the certificate the two exchanges return are the caller's.
X509_CRL* scep_exchange_GetCRL(scep_peer_t* peer, int hashAlg, int encAlg, scep_cert_bundle_t* bundle,
                               X509* signerCert, EVP_PKEY* signerKey);
X509* scep_exchange_GetCert(scep_peer_t* peer, int hashAlg, int encAlg, scep_cert_bundle_t* bundle, X509* signerCert,
                            EVP_PKEY* signerKey, int64_t serial);
