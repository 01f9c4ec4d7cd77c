#pragma once
// The certificate store over the keychains. One store serves one store-type
// bit: CERT_STORE_MAC the user's keychains, CERT_STORE_MAC_SYSTEM the system
// keychain, CERT_STORE_MAC_SCARD the identities of token drivers and the
// dynamic keychains. It lists identities as client certificates, builds
// chains and verifies certificates through the platform's trust evaluation,
// and imports into the user's login keychain. It holds no lock: the
// collective store serialises its use.
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "crypto/CCertStore.h"
#include "platform/Security.h"

class CMacCertificate;

// A verification certificate the store keeps: an owned copy of its DER bytes.
struct CERT_ODO {
    uint32_t length = 0;
    std::vector<unsigned char> data;
};

class CMacCertStore : public CCertStore {
public:
    // storeName: the user whose login keychain receives imports and is
    // searched; empty for the default keychain.
    CMacCertStore(long& result, const std::string& storeName, unsigned int storeType);
    ~CMacCertStore() override;

    using CCertStore::OpenCertificate;
    using CCertStore::VerifyServerCertificate;

    // Every identity of the store's keychains, whatever type is asked for.
    long Enumerate(eCertType type, std::list<CCertificate*>& certificates) override;
    long OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& certificate) override;
    long GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain) override;
    long AddVerificationCertificate(unsigned int length, const unsigned char* der) override;
    // Revocation is not checked by this store.
    long VerifyServerCertificate(unsigned int length, const unsigned char* der, eCertContextID context,
                                 const char* serverName, unsigned int& confirmReasons,
                                 eCertVerifyRevocationType revocation, bool gatherReasons) override;
    long ClearVerificationCertificates() override;
    long OpenCertificate(X509* certificate, CCertificate*& opened) override;
    long VerifyServerCertificate(X509* certificate, eCertContextID context, const char* serverName,
                                 unsigned int& confirmReasons, eCertVerifyRevocationType revocation,
                                 bool gatherReasons) override;
    // Into the login keychain; certificate receives the last identity of
    // the file.
    long ImportPKCS12(unsigned int length, const unsigned char* data, const std::string& password,
                      const std::string& second, CCertificate*& certificate) override;
    // Into the login keychain; no certificate is handed back. A certificate
    // already there is a success.
    long ImportCertificate(const std::vector<unsigned char>& der, const std::string& name, eCertType type,
                           CCertificate** certificate) override;
    // Only the login keychain is searched.
    bool FindCertInStore(const std::vector<unsigned char>& der, eCertType type) override;
    bool ExternalVerificationNeeded() override;

private:
    // A new certificate of this store, opened by open.
    long openWith(const std::function<long(CMacCertificate&)>& openOne, CCertificate*& certificate);
    // Verifies opened (released here) unless opening it failed.
    long verifyOpened(long openResult, CCertificate* opened, eCertContextID context, const char* serverName,
                      unsigned int& confirmReasons);
    long enumCertsFromKeychain(SecKeychainRef keychain, std::list<CCertificate*>& certificates);
    long enumCertsFromExternalTokens(std::list<CCertificate*>& certificates);
    // Identities a query finds become certificates of this store.
    long enumIdentities(CFDictionaryRef query, std::list<CCertificate*>& certificates);
    // The caller releases keychain.
    long openUserKeychain(SecKeychainRef& keychain);
    void closeKeychain(SecKeychainRef& keychain);
    static OSStatus KeyChainStatusChangeNoticeCB(SecKeychainEvent event, SecKeychainCallbackInfo* info,
                                                 void* context);

    std::string m_storeName;
    std::list<CERT_ODO> m_verificationCerts;
    // Whether the constructor's start succeeded, so only a started store stops.
    bool m_apiStarted = false;
};
