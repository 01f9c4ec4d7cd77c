#pragma once
// The API's certificate object. So far only what the connection record and
// the gateway exchange read of it: the certificate store it comes from and
// the certificate it wraps.
class CCertificate;

class CertObj {
public:
    explicit CertObj(unsigned storeType) : m_storeType(storeType) {}
    // Wraps a certificate the caller keeps owning.
    CertObj(CCertificate* certificate, unsigned storeType) : m_storeType(storeType), m_pCertificate(certificate) {}
    virtual ~CertObj() = default;

    unsigned GetStoreType() const { return m_storeType; }
    // The wrapped certificate (not handed over), or null.
    CCertificate* getClientCertificate() const { return m_pCertificate; }

private:
    unsigned m_storeType;
    CCertificate* m_pCertificate = nullptr;
};
