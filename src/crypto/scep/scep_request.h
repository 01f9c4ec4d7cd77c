/*
 * Declares the building blocks of an enrollment and the request object that collects them. Some
 * functions hand out plain OpenSSL objects such as keys, names, extensions and certificates, while
 * the scep_request_ functions set and read the parts kept in a scep_request_t, with the getters
 * taking it as const. A CONF and its section name tie create_ext_nconf to the functions that build
 * certificates. The two quick functions take the inputs of a whole enrollment in one call and
 * return a request.
 */
#pragma once
// What an enrollment sends: the RSA key, the subject name, the PKCS#10 with
// its extensions and challenge password, the self-signed certificate that
// signs the message while the client has none, and the enrollment wrap.
#include <openssl/conf.h>
#include <openssl/x509.h>

#include <cstdint>

#include "crypto/scep/scep_pkcs7.h"

// Key size when none is asked for.
constexpr int SCEP_DEFAULT_KEY_BITS = 2048;
// Lifetime of the self-signed signer certificate.
constexpr long SCEP_SIGNER_CERT_SECONDS = 525600;

// OpenSSL's extension value syntax: a leading "critical" marks the extension critical, so a
// verifier that does not understand it must reject the certificate, and the names after it are the
// usage bits. The spelling has to stay one that OpenSSL's parser knows.
constexpr const char* SCEP_DEFAULT_KEY_USAGE = "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment";
// Same syntax, with the purposes given by their OpenSSL short names; TLS server and TLS client use
// are both listed.
constexpr const char* SCEP_DEFAULT_EXT_KEY_USAGE = "critical,serverAuth,clientAuth";

EVP_PKEY* rsa_keypair_new(int bits);
void keypair_destroy(EVP_PKEY* key);
X509_NAME* scep_x509_name_create(const char* text);
X509_NAME* scep_x509_cn_name_create(const char* commonName);
ASN1_INTEGER* scep_x509_int_create(int64_t value);

X509_EXTENSION* scep_ext_create(const unsigned char* data, int length, int nid, int critical);
// The stack goes in by address, so the call can change the caller's pointer; read it again
// afterwards instead of keeping an earlier copy.
int add_ext_octet(STACK_OF(X509_EXTENSION)** extensions, int nid, const unsigned char* data, int length);
// A CONF stores its values by section, so the certificate functions below need the matching
// section name next to the configuration.
CONF* create_ext_nconf(const char* section, const char* keyUsage, const char* extKeyUsage,
                       const char* basicConstraints, const char* crlDistributionPoints, const char* subjectAltName);

X509_REQ* p10_enrollment_request_new(EVP_PKEY* key, int hashId, X509_NAME* subject, const char* challengePassword,
                                     const scep_authz_t* authz, const char* keyUsage, const char* extKeyUsage,
                                     const char* basicConstraints, uint64_t validity, bool addSubjectKeyId,
                                     const char* subjectAltName);
void p10_enrollment_request_destroy(X509_REQ* request);
char* p10_fingerprint(X509_REQ* request, int hashId);

X509* scep_x509_create(ASN1_INTEGER* serial, X509_NAME* subject, EVP_PKEY* key, long validitySeconds,
                       const scep_authz_t* authz, CONF* configuration, const char* section);
// The signature verifies only against the public key that belongs to this private key, so
// issuerCert and key have to be a pair.
int scep_x509_sign_cert(X509* cert, X509* issuerCert, EVP_PKEY* key, int hashId);
X509* scep_x509_selfsigned_create(ASN1_INTEGER* serial, X509_NAME* subject, EVP_PKEY* key, long validitySeconds,
                                  int hashId, CONF* configuration, const char* section);

int scep_request_fp_alg_set(scep_request_t* request, int hashId);
int scep_request_p7_siginfo_set(scep_request_t* request, EVP_PKEY* key, X509* cert);
EVP_PKEY* scep_request_p7_sigkeypair_get(const scep_request_t* request);
X509* scep_request_p7_sigcert_get(const scep_request_t* request);
int scep_request_p7_transid_set(scep_request_t* request, const char* text, int length);
int scep_request_p10_request_set(scep_request_t* request, X509_REQ* pkcs10);
X509_REQ* scep_request_p10_request_get(const scep_request_t* request);
int scep_request_p10_subject_x509_name_set(scep_request_t* request, X509_NAME* name);
int scep_request_p10_subject_name_set(scep_request_t* request, const char* text);
int scep_request_p10_common_name_set(scep_request_t* request, const char* commonName);
int scep_request_p10_challenge_password_set(scep_request_t* request, const char* text);
int scep_request_p10_basic_constraints_set(scep_request_t* request, const char* text);
int scep_request_p10_validity_set(scep_request_t* request, uint64_t value);
int scep_request_p10_usage_set(scep_request_t* request, const char* text);
int scep_request_p10_xusage_set(scep_request_t* request, const char* text);
int scep_request_p10_keypair_set(scep_request_t* request, EVP_PKEY* key);
EVP_PKEY* scep_request_p10_keypair_get(const scep_request_t* request);
char* scep_request_keyhash_md5_get(const scep_request_t* request);
char* scep_p10_fingerprint(const scep_request_t* request);
// The length comes back apart from the bytes, as unsigned char data carries no terminator to rely
// on.
int scep_request_p7_get(const scep_request_t* request, unsigned char** out, uint32_t* length);

int scep_request_p7_wrap(scep_request_t* request, int messageType);
// The caller's challenge password goes into the PKCS#10; there is no built-in one.
scep_request_t* scep_enroll_quick(const char* subjectText, int keyBits, int hashAlg, int encAlg,
                                  scep_cert_bundle_t* bundle, const char* challengePassword);
// Takes the old certificate and key where scep_enroll_quick takes a subject text and a key size.
scep_request_t* scep_re_enroll_quick(X509* oldCert, EVP_PKEY* oldKey, int hashAlg, int encAlg,
                                     scep_cert_bundle_t* bundle, const char* challengePassword);
X509* scep_enrollment_analyze_response(const scep_request_t* request);
bool scep_name_is_ra(const X509_NAME* name);
