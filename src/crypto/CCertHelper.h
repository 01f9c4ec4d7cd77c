#pragma once
// The certificate facade of the TLS callbacks: opens certificates from DER,
// verifies a server's chain arriving as an OpenSSL verification context and
// gives a client certificate's chain as a PKCS #7 bundle.
//
// Its one store is the machine's CA certificates where OpenSSL finds them by
// default (on Debian /etc/ssl/certs), selected by the keychain bit. A server
// chain is checked by OpenSSL against them, then for the server name and the
// pins (SHA-512 of a chain certificate's public key); dates, unknown or
// untrusted issuers, a wrong purpose and a wrong name become confirm reasons
// that the user may overrule, anything else fails. Without the store every
// verification fails.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <list>
#include <string>

#include "crypto/CertificateTypes.h"

class CCertificate;
class CCertPKCS7;

class CCertHelper {
public:
    CCertHelper(long& result, unsigned int storeMask, const std::string& userName);
    ~CCertHelper();
    CCertHelper(const CCertHelper&) = delete;
    CCertHelper& operator=(const CCertHelper&) = delete;

    // thumbprint: the leaf's SHA-1 fingerprint, upper-case hexadecimal;
    // confirmReasons is only added to.
    long VerifyServerCertificate(const X509_STORE_CTX* context, eCertContextID certContext, const char* serverName,
                                 std::string& thumbprint, unsigned int& confirmReasons,
                                 eCertVerifyRevocationType revocation, bool gatherReasons,
                                 unsigned int serverStoreMask);
    // out: a new certificate the caller deletes.
    long OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& out);
    // The certificate and the issuers above it among the store's certificates.
    long GetCertPKCS7(CCertificate* certificate, CCertPKCS7& bundle);
    // The pins of the next verification.
    long SetCertificatePinList(const std::list<std::string>& pins) const;

    // der: new[], released by the caller with delete[].
    static long X509ToDER(X509* certificate, unsigned int& length, unsigned char*& der);

private:
    unsigned int m_storeMask;
    bool m_hasStore;
    mutable std::list<std::string> m_pins;
};
