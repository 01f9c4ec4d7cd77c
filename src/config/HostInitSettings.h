#pragma once
// One client profile's ClientInitialization section: the administrator's
// values for the preferences of the definition table (in a preference set of
// its own), the certificate-match and enrollment blocks, the trusted HTTPS
// servers, and the backup server and certificate pin lists. Elements that name
// no preference are kept as name-value pairs. The profile manager merges every
// file's section into one default set with mergeWith.
#include <list>
#include <memory>
#include <string>

#include "config/NVAttributes.h"
#include "config/Preference.h"
#include "config/PreferenceInfo.h"
#include "config/SecureTNDServerList.h"
#include "config/CertificateEnrollment.h"
#include "config/CertificateMatch.h"

class HostInitSettings : private NVAttributes {
public:
    HostInitSettings();
    virtual ~HostInitSettings();
    HostInitSettings(const HostInitSettings&) = delete;
    HostInitSettings& operator=(const HostInitSettings&) = delete;

    // Back to a new section: blocks released, lists emptied, every preference at its default.
    void Reset();
    void releaseResources();

    // Parse events of everything inside the section, in document order.
    void setActiveElement(const std::string& name);
    void setActiveElement(PreferenceId id);
    void setAttribute(const std::string& name, const std::string& value);
    void setActiveElementValue(const std::string& value);
    void setActiveElementValue(const char* value) { setActiveElementValue(std::string(value)); }
    void setActiveElementValue(bool value);
    void setEndElement(const std::string& name);
    void addBackupServer(std::string server);

    // The preference's value is exactly "true".
    bool isEnabled(PreferenceId id) const;
    bool isEnabled(PreferenceId id, PreferenceAttribute attribute) const;
    bool compareValue(PreferenceId id, const std::string& value) const;
    // Trusted DNS servers or domains are set.
    bool isTNDRulesConfigured() const;
    // Rank of a trusted-network policy value: Connect 0 ... DoNothing 3, anything else 4.
    static int getTNDPRL(const std::string& policy);
    bool isEnabledSecureTND() const { return m_pSecureTNDServerList != nullptr; }
    // A non-negative decimal number; 0, with a warning, for anything else.
    int32_t tstringToInt(const std::string& text) const;

    // Merges the next profile's section into this one.
    void mergeWith(HostInitSettings& other);

    // Null until the profile holds the block.
    CertificateMatch* getCertificateMatch() const { return m_pCertificateMatch.get(); }
    CertificateEnrollment* getCertificateEnrollment() const { return m_pCertificateEnrollment.get(); }
    SecureTNDServerList* getSecureTNDServerList() const { return m_pSecureTNDServerList.get(); }
    const std::list<std::string>& getBackupServers() const { return m_backupServers; }
    const std::list<std::string>& getCertificatePins() const { return m_certificatePins; }
    // Never null.
    PreferenceInfo* getPreferenceInfo() const { return m_pPreferenceInfo.get(); }

    // The section's elements that name no preference.
    using NVAttributes::getAttributeList;
    using NVAttributes::getAttributeValue;
    using NVAttributes::hasAttribute;
    using NVAttributes::numAttributes;

    static const std::string CertMatch;
    static const std::string CertEnrollment;
    static const std::string TrueString;
    static const std::string FalseString;
    static const std::string BackupServerList;
    static const std::string AutomaticVpnPolicy;
    static const std::string CertificatePinList;
    static const std::string sm_MobilePolicy;
    static const std::string sm_MobilePolicyMaximumTimeoutMinutes;
    static const std::string sm_MobilePolicyMinimumPasswordLength;
    static const std::string sm_MobilePolicyPasswordComplexity;
    static const std::string SecureTND;

private:
    // The node of id in this section's set, or null.
    Preference* findPreference(PreferenceId id) const;
    // Logs the lookup failure of a preference the platform has.
    static void logMissingPreference(PreferenceId id, const char* text);
    // Opens a block element; a second one keeps the first object.
    template <typename Block>
    void openBlock(std::unique_ptr<Block>& block, bool& inside, const std::string& name);
    void setOwnAttribute(const std::string& name, const std::string& value);
    void setUserControllable(Preference& preference, bool controllable);
    void setOwnEndElement(const std::string& name);

    // The steps of mergeWith.
    void setValue(PreferenceId id, const std::string& value);
    void setAttributeOf(PreferenceId id, PreferenceAttribute attribute, const std::string& value);
    void takeValue(PreferenceId id, const HostInitSettings& other, const char* text);
    void mergeProxySettings(const HostInitSettings& other);
    void mergeAlwaysOn(const HostInitSettings& other);
    void mergeTrustedNetworkPolicy(HostInitSettings& other);

    std::string m_activeElement;
    std::unique_ptr<CertificateMatch> m_pCertificateMatch;
    bool m_bInCertificateMatch = false;
    bool m_bServiceDisableLatch = false;
    std::unique_ptr<CertificateEnrollment> m_pCertificateEnrollment;
    bool m_bInCertificateEnrollment = false;
    std::unique_ptr<SecureTNDServerList> m_pSecureTNDServerList;
    bool m_bInSecureTND = false;
    std::list<std::string> m_backupServers;
    std::list<std::string> m_certificatePins;
    bool m_bInMobilePolicy = false;
    bool m_bDeviceLockClosed = false;
    std::unique_ptr<PreferenceInfo> m_pPreferenceInfo;
    PreferenceId m_activePreferenceId;
    uint32_t m_nextParentPosition = 0;
};
