#pragma once
// A PKCS #7 structure used as a certificate bundle: a signed-data with no
// signers and no content whose certificate set carries a chain, in the order
// the certificates were added. A bundle read from outside may be of any
// PKCS #7 type; only signed-data and signed-and-enveloped-data give
// certificates. A bundle belongs to one thread at a time.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <list>
#include <vector>

#include "foundation/ResultCodes.h"

class CCertificate;

HVX_DECLARE_COMMON_CODES(CERTPKCS7);
constexpr long CERTPKCS7_ERROR_OPENSSL_LIB = MakeResultCode(FACILITY_CERTPKCS7, 0x0A);
constexpr long CERTPKCS7_ERROR_UNSUPPORTED_PKCS7_TYPE = MakeResultCode(FACILITY_CERTPKCS7, 0x0B);
constexpr long CERTPKCS7_ERROR_UNKNOWN = MakeResultCode(FACILITY_CERTPKCS7, 0x0C);

class CCertPKCS7 {
public:
    // An empty bundle.
    explicit CCertPKCS7(long& result);
    // The bundle in der; bytes after the structure are ignored.
    CCertPKCS7(long& result, const std::vector<unsigned char>& der);
    // An empty bundle with the certificates added in list order.
    CCertPKCS7(long& result, const std::list<CCertificate*>& certificates);
    ~CCertPKCS7();
    CCertPKCS7(const CCertPKCS7&) = delete;
    CCertPKCS7& operator=(const CCertPKCS7&) = delete;

    long GetPKCS7(std::vector<unsigned char>& der);
    // Each certificate of the bundle as DER, in bundle order.
    long GetDERCertList(std::list<std::vector<unsigned char>>& certificates);
    // The bundle's own stack (null when it holds no certificate set), valid
    // while the bundle lives unchanged; stack must come in null.
    long GetX509Stack(STACK_OF(X509) * &stack);
    // A new stack of copies, owned by the caller.
    long GetX509StackAlloc(STACK_OF(X509) * &stack);
    // The bundle keeps its own reference; the caller keeps its own.
    long AddCertToPKCS7(X509* certificate);
    long AddCertToPKCS7(CCertificate* certificate);
    long AddCertToPKCS7(unsigned int length, const unsigned char* der);
    // Stops at the first failure, keeping the certificates added before it;
    // null entries are skipped.
    long AddCertListToPKCS7(const std::list<CCertificate*>& certificates);
    long Reset();

private:
    long initPKCS7();

    PKCS7* m_pPKCS7 = nullptr;
};
