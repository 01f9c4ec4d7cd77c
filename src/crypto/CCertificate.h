#pragma once
// The certificate model every store and every user of certificates shares.
// A concrete certificate knows where it lives (open, delete, verify the chain,
// sign with its key); everything that only reads the certificate is answered
// by its inner OpenSSL view, to which the base forwards.
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "crypto/CertificateTypes.h"

class COpenSSLCertificate;
class CCertDistName;
class CSubjectAltName;

// A digest of a certificate (or, in an entry, of its serial number).
struct CERT_HASH {
    eHashAlg hashAlg;
    uint32_t length; // bytes in use
    unsigned char bytes[64];
};

// Identifies a certificate and, filled by a caller, states selection
// criteria. Texts are NUL-terminated and zero-filled.
struct CERT_ENTRY {
    uint32_t storeType;
    CERT_HASH hash; // from a certificate: SHA-1 over its serial number's content octets
    char subject[520];
    char commonName[130];
    char distNameRule[512];
    char keyUsageRule[512];
    char extKeyUsageRule[512];
    char templateRule[512];
    bool matchOnlyCertsWithEKU;
    bool matchOnlyCertsWithKU;
};

// Handed out by GetProperties and released only by FreeProperties.
struct CERT_PROPERTIES {
    std::string subject;
    std::string commonName;
    std::string email;
    std::string domain;
    std::string department;
    std::string company;
    std::string stateOrProvince;
    std::string country;
    std::string ipAddress; // the common name again when it is an IPv4 address
    std::string issuer;
    uint64_t notBefore = 0; // seconds since 1970 UTC, 0 for earlier times
    uint64_t notAfter = 0;
    std::string notBeforeText;
    std::string notAfterText;
    std::string serialNumber;
    std::string md5Fingerprint; // empty in FIPS or strict mode
    std::string sha1Fingerprint;
    std::vector<unsigned char> signature; // the certificate's signature value
    uint32_t keyLength = 0;
    uint32_t keyUsage = 0;
    eCertType certType = CERT_TYPE_UNKNOWN;
    eCertKeyType keyType = CERT_KEY_TYPE_UNKNOWN;
    std::list<std::string> dnsNames;
    std::list<std::string> emailAddresses;
    std::list<std::string> ipAddresses;
    std::list<std::string> crlDistributionPoints;
};

// Where GetCertificateInfo writes the description of a client certificate
// for the agent. The certificate-information blob of the IPC layer has these
// setters; the template below adapts it without this layer knowing it.
class ICertificateInfoTarget {
public:
    virtual ~ICertificateInfoTarget() = default;
    virtual long SetThumbprint(const std::string& thumbprint) = 0;
    virtual long SetCertStore(unsigned int storeType) = 0;
    virtual long SetFromSmartcard(bool fromSmartcard) = 0;
};

template <typename Blob>
class TCertificateInfoTarget final : public ICertificateInfoTarget {
public:
    explicit TCertificateInfoTarget(Blob& blob) : m_blob(blob) {}
    long SetThumbprint(const std::string& thumbprint) override { return m_blob.SetThumbprint(thumbprint); }
    long SetCertStore(unsigned int storeType) override { return m_blob.SetCertStore(storeType); }
    long SetFromSmartcard(bool fromSmartcard) override { return m_blob.SetFromSmartcard(fromSmartcard); }

private:
    Blob& m_blob;
};

// Detail flags of GetDetailStrings and ToString.
enum : unsigned int {
    CERT_DETAIL_SUBJECT = 0x1,
    CERT_DETAIL_SUBJECT_FIELDS = 0x2,
    CERT_DETAIL_ISSUER = 0x4,
    CERT_DETAIL_VALIDITY = 0x8,
    CERT_DETAIL_SERIAL = 0x10,
    CERT_DETAIL_MD5 = 0x20,
    CERT_DETAIL_SHA1 = 0x40,
    CERT_DETAIL_DNS_NAMES = 0x80,
    CERT_DETAIL_IP_ADDRESSES = 0x100,
    CERT_DETAIL_EMAIL_ADDRESSES = 0x200,
    CERT_DETAIL_CDP = 0x400,
    CERT_DETAIL_STORE = 0x800,
};

class CCertificate {
public:
    CCertificate() = default;
    virtual ~CCertificate();
    CCertificate(const CCertificate&) = delete;
    CCertificate& operator=(const CCertificate&) = delete;

    // The virtual operations stand in the order every certificate class keeps.
    virtual long Open(unsigned int length, const unsigned char* der) = 0;
    virtual long DeleteFromStore() = 0;
    virtual long SetPassword(const char* password) = 0;
    // flag is passed through by the stores unchanged; serverName may be null.
    // confirmReasons is only ever added to.
    virtual long Verify(eCertContextID context, bool flag, const char* serverName, unsigned int& confirmReasons) = 0;
    virtual long AddVerificationCert(unsigned int length, const unsigned char* der) = 0;
    virtual long OpenOpenSSLCert(unsigned int length, const unsigned char* der);
    // The view over certificate itself (shared, not decoded again).
    long OpenOpenSSLCert(X509* certificate);
    // Two-phase: a missing or short buffer gives INSUFFICIENT_BUFFER and the
    // needed length.
    virtual long GetCertDER(unsigned int& length, unsigned char* buffer);
    // buffer: new[], released by the caller with delete[].
    virtual long GetCertDERAlloc(unsigned int& length, unsigned char*& buffer);
    virtual long GetSubjDistNameDER(unsigned int& length, unsigned char* buffer);
    virtual long GetSubjDistNameDERAlloc(unsigned int& length, unsigned char*& buffer);
    virtual long GetIssuerDistNameDER(unsigned int& length, unsigned char* buffer);
    virtual long GetIssuerDistNameDERAlloc(unsigned int& length, unsigned char*& buffer);
    // properties must be null on entry. A record may come back with an error
    // code too; whoever receives one releases it with FreeProperties.
    virtual long GetProperties(CERT_PROPERTIES*& properties);
    virtual long FreeProperties(CERT_PROPERTIES*& properties);
    // entry: new, released by the caller with delete.
    virtual long GetEntry(CERT_ENTRY*& entry);
    virtual long GetFingerprint(CERT_HASH& hash, eHashAlg algorithm);
    virtual long GetCertType(eCertType& type);
    virtual long VerifySignature(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                                 unsigned int signatureLength);
    virtual long VerifyKeyUsage(const char* rule);
    virtual long VerifyExtKeyUsage(const char* rule);
    virtual long VerifyDistName(const char* rule);
    virtual long VerifyTemplateIdentifier(const char* rule);
    virtual long VerifySignDate(uint64_t time);
    virtual long IsFIPSCompliant(unsigned int& confirmReasons);
    virtual long GetEKUFromCert(std::list<std::string>& usages);
    virtual long GetKUFromCert(uint64_t& bits);
    virtual long GetClientSignCapabilities(std::string& algorithms, bool& supported);
    virtual unsigned int GetStoreType() const = 0;
    // Two-phase like the DER getters: a signatureLength below the key's
    // largest signature gives INSUFFICIENT_BUFFER and that size.
    virtual long HashAndSign(const unsigned char* data, unsigned int dataLength, unsigned char* signature,
                             unsigned int& signatureLength, eHashAlg algorithm, eRSAPaddingType padding) = 0;
    virtual long DetermineFromSmartcard();
    virtual long FromSmartcard(bool& fromSmartcard);
    virtual std::string GetStoreTypeText() const;
    virtual long GetCertificateInfo(ICertificateInfoTarget& blob);
    virtual long GetSubjectAltName(CSubjectAltName& names) = 0;
    virtual long GetCNList(std::list<std::string>& names) = 0;
    virtual std::string ToString(unsigned int flags);
    virtual std::list<std::string> GetDetailStrings(unsigned int flags);

    // Any blob with the three setters, such as the IPC layer's.
    template <typename Blob>
    long GetCertificateInfo(Blob& blob)
    {
        TCertificateInfoTarget<Blob> target(blob);
        return GetCertificateInfo(static_cast<ICertificateInfoTarget&>(target));
    }

    // The fingerprint as upper-case hexadecimal, the thumbprint text of the
    // whole system; cleared first.
    long GetFingerprint(std::string& text, eHashAlg algorithm);
    // A new name the caller deletes; null on failure.
    long GetIssuerDistName(CCertDistName*& name);
    // digestLength: the buffer's capacity in, the digest's length out.
    static long hashData(const unsigned char* data, unsigned int length, eHashAlg algorithm, unsigned char* digest,
                         unsigned int& digestLength);
    void SetCertificatePinList(const std::list<std::string>& pins);
    static void AddSigalgToList(const std::string& algorithm, std::string& list);
    bool IsX509Same(const CCertificate* other) const;

    // The display name of a store-type bit.
    static const char* StoreTypeText(unsigned int storeType);

private:
    long openOpenSSLView(const std::function<long(COpenSSLCertificate&)>& openOne);

protected:
    // Forwards fail with NULL_POINTER while the view is absent.
    std::list<std::string> m_pinList;
    COpenSSLCertificate* m_pOSSLCert = nullptr;
};
