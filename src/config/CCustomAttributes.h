#pragma once
#include <list>
#include <string>
#include <vector>

#include "config/XmlHierarchicalElement.h"
#include "net/CIPAddr.h"

// Typed questions about the administrator-defined settings a gateway sends
// in its "custom-attr" element. Each getter reads the first direct child of
// that name, compared exactly (case included); a missing child gives the
// getter's default. Immutable once built.
class CCustomAttributes {
public:
    // Keeps a deep copy of the "custom-attr" element and logs every child as
    // a known or an ignored attribute.
    explicit CCustomAttributes(const XmlHierarchicalElement& customAttr);

    bool isValidAttribute(const std::string& name) const;
    // Replaces names by the attributes that only take effect once the tunnel is up.
    static void GetPostTunnelCustomAttributes(std::list<std::string>& names);

    bool IsDeferredUpdateAllowed() const;
    bool IsComplianceModuleDeferredUpdateAllowed() const;
    std::string GetDeferredUpdateMinimumVersion() const;
    std::string GetComplianceModuleDeferredUpdateMinimumVersion() const;
    // True, with seconds set, for a whole decimal number 0 to 300; else
    // false with seconds unchanged.
    bool IsDeferredUpdateAutoDismissEnabled(unsigned& seconds) const;
    bool DeferUpdateOnAutoDismiss() const;
    bool IsSkipUpdateOnUnsupportedOS() const;
    bool UseLocalProfileAsAlternative() const;
    // One entry per "perapp" child in document order, its line feeds removed.
    std::vector<std::string> GetPerAppPolicyBlob() const;
    bool IsCircumventHostFiltering() const;
    bool IsTunnelFromAnySource() const;
    bool IsSkipDhcpServerRoute() const;
    bool IsMgmtTunnelAllAllowed() const;
    bool IsDSCPPreservationAllowed() const;
    bool IsTunnelOptimizationsEnabled() const;
    std::string GetDynamicSplitExcludeDomains() const;
    std::string GetDynamicSplitIncludeDomains() const;
    std::string GetSplitDnsExcludeDomains() const;
    bool IsBypassDstCnameCorrelation() const;
    bool IsOMtuCachingEnabled() const;
    // IPv6 (and any) asks BypassVirtualSubnetsOnlyV6, every other family V4.
    bool BypassVirtualSubnetsOnly(ADDR_FAMILY family) const;
    bool IsSplitTunnelUnrestrictedProxy() const;
    bool IsSplitExcludeFailover() const;
    bool IsSplitTunnelPublicDnsFailoverDisabled() const;

private:
    void initialize();
    void checkCustomAttributes() const;

    const XmlHierarchicalElement* find(const char* name) const;
    // Whether the child's text is exactly "true"; absentValue when there is no child.
    bool isTrue(const char* name, bool absentValue) const;
    std::string text(const char* name) const;

    XmlHierarchicalElement m_attributes;
    std::list<std::string> m_knownNames;
};
