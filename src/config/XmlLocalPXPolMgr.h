#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "config/LocalPXPolicyInfo.h"
#include "config/XmlMgr.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(XMLLOCALPXPOLMGR);

// One setting of the local policy: its element, whether it sits inside
// "UpdatePolicy", and the values it allows (any value when empty), in the form
// they are written to the file.
struct LocalPolicySetting {
    std::string elementName;
    bool inUpdatePolicy;
    std::list<std::string> allowedValues;
};

// Reads the machine's local policy file "PellionLocalPolicy.xml" from the
// install root into a LocalPXPolicyInfo, and can generate that file from
// "abbreviation=value" arguments. A reference-counted process singleton:
// every client loads it while others may be copying the policy, so loads,
// copies and resets hold the instance's lock.
class XmlLocalPXPolMgr : public XmlMgr, public CRefCountedSingleton<XmlLocalPXPolMgr> {
public:
    // Refuses with XMLLOCALPXPOLMGR_ERROR_ALREADY_INITIALIZED (instance null)
    // while an instance exists; callers then use acquireInstance.
    static long createSingletonInstance(XmlLocalPXPolMgr*& instance);

    // Reads the file from the defaults up; a missing file is no error. FIPS
    // mode is decided by the first successful load of the process.
    long LoadLocalPellionPolicy();
    LocalPXPolicyInfo GetLocalPolicyInfo() const;
    void ResetLocalPolicyInfo();
    // The file's FIPS setting differs from the decision in force.
    bool FipsModeModifiedOnDisk() const;
    // The policy file the last load refused under the install-root rule (its
    // defaults then stand); empty when none was refused.
    std::string RefusedPolicyPath() const;

    bool LocalPolicyFileExists() const;
    long getLocalSecurityPolicyDir(std::string& dir) const;
    std::string getLocalSecurityPolicyDir() const;
    long GetLocalPolicyLocation(std::string& dir, std::string& fileName) const;
    // Keyed by the abbreviations GenerateLocalPolicy takes.
    std::map<std::string, LocalPolicySetting> GetPolicyTransTable() const { return m_policyMap; }
    // Compares without regard to case; a match is rewritten as the setting writes it.
    bool valueIsAllowed(const LocalPolicySetting& setting, std::string& value) const;

    // Writes the file from "abbreviation=value" arguments; an existing file is
    // kept unless overwrite is set.
    bool GenerateLocalPolicy(char** arguments, int count, bool overwrite);
    // Element name to value, ordinary and update-policy settings.
    bool writeLocalPolicy(const std::map<std::string, std::string>& settings,
                          const std::map<std::string, std::string>& updatePolicySettings) const;

    // The library version string, which "pxversion" is compared with and
    // which generated files carry.
    static std::string GetLibraryVersion();

    // The reader's side of the parse.
    void addElement(const std::string& name) override;
    void endElement(const std::string& name) override;
    void setElementValue(const std::string& text) override;
    void addAttribute(const std::string& name, const std::string& value) override;

private:
    friend class CRefCountedSingleton<XmlLocalPXPolMgr>;
    XmlLocalPXPolMgr();
    ~XmlLocalPXPolMgr() override = default;

    void initializePolicyMap();
    void applyRestrictPreferenceCaching(const std::string& text);
    void applyRestrictTunnelProtocols(const std::string& text);

    enum FipsDecision : int32_t { FIPS_UNDECIDED = 0, FIPS_ENABLED = 1, FIPS_DISABLED = 2 };

    // Guards the parse state, the policy and the FIPS decision.
    mutable CManualLock m_lock;

    bool m_fileFipsMode = false;
    int32_t m_fipsDecision = FIPS_UNDECIDED;
    bool m_fipsModifiedOnDisk = false;
    std::string m_refusedPath;
    std::string m_currentElement;
    bool m_inAuthorizedServerList = false;
    bool m_inUpdatePolicy = false;
    LocalPXPolicyInfo m_policy;
    std::map<std::string, LocalPolicySetting> m_policyMap;
};
