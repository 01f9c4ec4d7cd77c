#pragma once
// A CA's certificates as SCEP uses them: the CA certificate and the RA
// certificates that requests are encrypted to and that sign the replies;
// plus the certificate list, PEM and search utilities the library shares.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>

constexpr int SCEP_BUNDLE_CA_ONLY = 0;
constexpr int SCEP_BUNDLE_GENERAL = 1;   // one certificate encrypts and signs
constexpr int SCEP_BUNDLE_ENC_SIG = 2;   // separate encryption and signature certificates

struct scep_cert_bundle_t {
    STACK_OF(X509)* certs;  // owned copies, CA certificate first when there is one
    int32_t count;
    X509* caCert;           // these three point into certs
    int32_t usage;
    X509* encCert;
    X509* sigCert;
};

scep_cert_bundle_t* scep_cert_bundle_new_with_check_policy(X509* caCert, X509* encOrGeneralCert, X509* sigCert,
                                                           bool acceptNonCA);
scep_cert_bundle_t* scep_cert_bundle_new(X509* caCert, X509* encOrGeneralCert, X509* sigCert);
void scep_cert_bundle_destroy(scep_cert_bundle_t* bundle);
int scep_cert_bundle_count(const scep_cert_bundle_t* bundle);
STACK_OF(X509)* scep_cert_bundle_sk(const scep_cert_bundle_t* bundle);
STACK_OF(X509)* scep_bundle_to_stack(scep_cert_bundle_t* bundle);
X509* scep_cacert_get(const scep_cert_bundle_t* bundle);
X509* scep_enccert_get(const scep_cert_bundle_t* bundle);
X509* scep_sigcert_get(const scep_cert_bundle_t* bundle);
scep_cert_bundle_t* scep_stack_to_bundle(STACK_OF(X509)* list, int raMode);
scep_cert_bundle_t* scep_pem_to_bundle(const char* pemText, int raMode);
char* scep_bundle_to_pem(const scep_cert_bundle_t* bundle);
X509_STORE* bundle_to_store(const scep_cert_bundle_t* bundle);

STACK_OF(X509)* pem_to_stack(const char* text);
char* stack_to_pem(STACK_OF(X509)* list);
X509* sk_X509_dup_push(STACK_OF(X509)* list, X509* cert);
int sk_X509_push_uniq(STACK_OF(X509)* list, X509* cert);
int x509_stack_union(STACK_OF(X509)* source, STACK_OF(X509)* target);
int x509_stack_merge(STACK_OF(X509)* source, STACK_OF(X509)* target);

X509* find_cert_by_subject(STACK_OF(X509)* list, const X509_NAME* name);
X509* find_cert_by_serial(STACK_OF(X509)* list, int64_t serial);
X509* find_cert_by_cert(STACK_OF(X509)* list, X509* cert);
X509* find_cert_by_key(STACK_OF(X509)* list, const EVP_PKEY* publicKey);
STACK_OF(X509)* find_certs_p7(PKCS7* p7);
X509* find_p7_cert_by_key(PKCS7* p7, const EVP_PKEY* publicKey);
X509* find_p7_cert_by_serial(PKCS7* p7, int64_t serial);
X509* find_p7_cert_by_subject(PKCS7* p7, const X509_NAME* name);
X509_CRL* find_crl_p7(PKCS7* p7);

int scep_verify_cert(X509* issuer, X509* subject);
char* scep_cert_fingerprint(X509* cert, int hashId);
int scep_cert_verify_fingerprint(X509* cert, const char* expected, int hashId);
X509_EXTENSION* scep_find_extension(const STACK_OF(X509_EXTENSION)* extensions, int nid);
char* scep_x509_ext_to_str(X509_EXTENSION* extension);
int scep_cert_info_bio(BIO* output, X509* cert, int hashId);
void scep_log_cert_info(X509* cert, int hashId);
