#pragma once
// The client profile's certificate-enrollment (SCEP) settings: where and how a
// client certificate is enrolled, the subject's name attributes, key size,
// expiry warning threshold and the get-certificate button. Filled from the
// parse events of the profile's "CertificateEnrollment" element.
#include <list>
#include <map>
#include <string>

class CertificateEnrollment {
public:
    CertificateEnrollment();
    ~CertificateEnrollment() = default;
    CertificateEnrollment(const CertificateEnrollment&) = delete;
    CertificateEnrollment& operator=(const CertificateEnrollment&) = delete;

    // Parse events of everything inside the section, in document order.
    void setActiveElement(const std::string& name);
    void setEndElement(const std::string& name);
    void setAttribute(const std::string& name, const std::string& value);
    void setActiveElementValue(const std::string& value);

    std::string GetAutomaticSCEPHost() const { return m_automaticSCEPHost; }
    std::string GetCAURL() const { return m_caURL; }
    std::string GetCAThumbprint() const { return m_caThumbprint; }
    std::string GetCADomain() const { return m_caDomain; }
    bool GetPromptForChallengePW() const { return m_bPromptForChallengePW; }
    bool GetDisplayGetCertButton() const { return m_bDisplayGetCertButton; }
    bool GetCertAccessControl() const { return m_bCertAccessControl; }
    unsigned GetKeySize() const { return m_keySize; }
    unsigned GetExpirationThreshold() const { return m_expirationThreshold; }
    // Each entry is a short name, "=" and the value as written in the profile.
    const std::list<std::string>& GetDNAttrList() const { return m_dnAttrList; }
    bool HasSCEPData() const { return m_bHasSCEPData; }
    // No element of the section changes it.
    std::string GetCertImportStore() const { return m_certImportStore; }

    static const std::string AutomaticHost;
    static const std::string CAURL;
    static const std::string PromptForChallengePW;
    static const std::string CAThumbprint;
    static const std::string CertImportStore;
    static const std::string CertSCEP;
    static const std::string CADomain;
    static const std::string KeySize;
    static const std::string DisplayGetCertButton;
    static const std::string ExpiryThreshold;
    static const std::string CertImportStoreLinux;
    static const std::string CertAccessControl;

    static constexpr unsigned MaxExpirationThreshold = 180;

private:
    void setSCEPValue(const std::string& value);

    std::string m_activeElement;
    std::map<std::string, std::string> m_dnNameMap;
    bool m_bInSCEP = false;
    bool m_bHasSCEPData = false;
    unsigned m_expirationThreshold = 0;
    std::string m_automaticSCEPHost;
    std::string m_caURL;
    bool m_bPromptForChallengePW = false;
    std::string m_caThumbprint;
    std::string m_caDomain;
    std::list<std::string> m_dnAttrList;
    unsigned m_keySize = 1024;
    bool m_bDisplayGetCertButton = false;
    std::string m_certImportStore = "All";
    bool m_bCertAccessControl = false;
};
