#pragma once
// The certificate store every store derives from: the operations a store
// provides, the selection of client certificates by an entry and a list of
// acceptable issuers, opening by entry or fingerprint, and the confirm-reason
// bits of a server verification with their texts and result codes.
// A store holds no lock: its callers serialise its use.
#include <list>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "crypto/CCertificate.h"
#include "crypto/CertResultCodes.h"
#include "crypto/CertificateTypes.h"
#include "foundation/CAppLog.h"

class CCertNameList;

class CCertStore {
public:
    explicit CCertStore(unsigned int storeType) : m_storeType(storeType) {}
    virtual ~CCertStore() = default;
    CCertStore(const CCertStore&) = delete;
    CCertStore& operator=(const CCertStore&) = delete;

    // The virtual operations stand in the order every store keeps. Lists
    // and certificates handed out belong to the caller; lists are released
    // with FreeCertList.
    // Appends the store's certificates of type (0: client certificates).
    virtual long Enumerate(eCertType type, std::list<CCertificate*>& certificates) = 0;
    virtual long OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& certificate) = 0;
    // The certificate and its issuers towards the root, as new objects.
    virtual long GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain) = 0;
    // Remembered for the following verifications.
    virtual long AddVerificationCertificate(unsigned int length, const unsigned char* der) = 0;
    // confirmReasons is only ever added to. With gatherReasons false a store
    // may stop at its first failed check.
    virtual long VerifyServerCertificate(unsigned int length, const unsigned char* der, eCertContextID context,
                                         const char* serverName, unsigned int& confirmReasons,
                                         eCertVerifyRevocationType revocation, bool gatherReasons) = 0;
    virtual long ClearVerificationCertificates() = 0;
    // The same two for a certificate already decoded. Here over its DER
    // bytes; a store that can take the object itself spares decoding it again.
    virtual long OpenCertificate(X509* certificate, CCertificate*& opened);
    virtual long VerifyServerCertificate(X509* certificate, eCertContextID context, const char* serverName,
                                         unsigned int& confirmReasons, eCertVerifyRevocationType revocation,
                                         bool gatherReasons);
    virtual long ImportPKCS12(unsigned int length, const unsigned char* der, const std::string& password,
                              const std::string& name, CCertificate*& certificate) = 0;
    // certificate may be null.
    virtual long ImportCertificate(const std::vector<unsigned char>& der, const std::string& password, eCertType type,
                                   CCertificate** certificate) = 0;
    virtual bool FindCertInStore(const std::vector<unsigned char>& der, eCertType type) = 0;
    virtual bool ExternalVerificationNeeded() = 0;
    virtual long GetSystemCertRevocationFlag(bool& checkRevocation);

    // Client certificates chosen by entry rules and acceptable issuers (at
    // least one of the two): full matches first, later-enumerated ones
    // ahead; certificates that merely lack a usage extension after them.
    long GetCertificates(CERT_ENTRY* entry, CCertNameList* issuers, std::list<CCertificate*>& certificates);
    long OpenCertificate(CERT_ENTRY* entry, CCertificate*& certificate);
    long OpenCertificate(CERT_HASH* hash, CCertificate*& certificate);
    // thumbprint: hexadecimal digits of either case.
    long OpenCertificate(std::string thumbprint, CCertificate*& certificate, eHashAlg algorithm);
    // 0 when some certificate of the chain was issued by a name in issuers.
    long certFromIssuerList(CCertificate* certificate, CCertNameList* issuers);
    // Deletes every certificate (null entries counted too) and empties the
    // list; the number of entries.
    size_t FreeCertList(std::list<CCertificate*>& certificates) const;
    void SetCertificatePinList(const std::list<std::string>& pins) { m_pinList = pins; }

    // A certificate of the store's own class T over any certificate's DER.
    template <typename T>
    long ConvertToCertSubClass(CCertificate* certificate, T*& converted);

    static bool compareCertEntry(const CERT_ENTRY& criteria, const CERT_ENTRY& candidate);
    static bool compareCertHash(const CERT_HASH& first, const CERT_HASH& second);

    // The texts of the reason bits that have one, from bit 0 upwards.
    static std::list<std::string> GetConfirmReasonStrings(unsigned int reasons, bool translate);
    static std::list<std::string> GetFIPSReasonStrings(unsigned int reasons);
    static void LogConfirmReasonStrings(unsigned int reasons, bool translate);
    static long GetStatusCodeFromConfirmReasons(unsigned int reasons);
    static unsigned int GetConfirmReasonFromStatusCode(long code);
    static std::map<unsigned int, std::string> createCertErrorStringMap();

protected:
    unsigned int m_storeType;
    std::list<std::string> m_pinList;

private:
    // Built once at start-up, read-only afterwards.
    static const std::map<unsigned int, std::string> sm_certErrorStringMap;
};

template <typename T>
long CCertStore::ConvertToCertSubClass(CCertificate* certificate, T*& converted)
{
    converted = nullptr;
    if (certificate == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    unsigned int length = 0;
    unsigned char* der = nullptr;
    long rc = certificate->GetCertDERAlloc(length, der);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::GetCertDERAlloc", rc);
        return rc;
    }
    T* made = new (std::nothrow) T(rc, m_storeType);
    if (made == nullptr) {
        rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
    } else if (rc == 0) {
        rc = made->Open(length, der);
        if (rc != 0)
            HVX_LOG_ERROR("Open", rc);
    } else {
        HVX_LOG_ERROR("constructor", rc);
    }
    delete[] der;
    if (rc != 0) {
        delete made;
        return rc;
    }
    converted = made;
    return 0;
}
