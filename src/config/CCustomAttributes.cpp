/*
 * Answers questions about gateway settings from a private copy of the XML element, which is
 * searched again at each call. Construction fills the table of known names and then logs the
 * children against it; that table serves the log and isValidAttribute, not the getters. Plain
 * flags and texts go through isTrue and text, while a few getters read by rules of their own: a
 * range check, a reversed default, or a walk over the children. What a missing child means
 * therefore depends on the getter.
 */
#include "config/CCustomAttributes.h"

#include <sstream>

#include "foundation/CAppLog.h"

namespace {
// A name that gets a new getter belongs here too. Without it the getter still works, but the log
// reports the attribute as ignored.
const char* const kKnownNames[] = {
    "DeferredUpdateAllowed",
    "DeferredUpdateMinimumVersion",
    "DeferredUpdateAllowed_ComplianceModule",
    "DeferredUpdateMinimumVersion_ComplianceModule",
    "DeferredUpdateDismissTimeout",
    "DeferredUpdateDismissResponse",
    "SkipUpdateOnUnsupportedOS",
    "circumvent-host-filtering",
    "tunnel-from-any-source",
    "no-dhcp-server-route",
    "DSCPPreservationAllowed",
    "dynamic-split-exclude-domains",
    "dynamic-split-include-domains",
    "BypassDstCnameCorrelation",
    "split-dns-exclude-domains",
    "perapp",
    "ManagementTunnelAllAllowed",
    "TunnelOptimizationsEnabled",
    "OMtuCachingEnabled",
    "BypassVirtualSubnetsOnlyV4",
    "BypassVirtualSubnetsOnlyV6",
    "UseLocalProfileAsAlternative",
    "SplitTunnelUnrestrictedProxy",
    "SplitExcludeFailoverEnabled",
    "NoSplitTunnelPublicDnsFailover",
};

// A subset of kKnownNames, kept by hand. The deferred-update names, SkipUpdateOnUnsupportedOS,
// UseLocalProfileAsAlternative and TunnelOptimizationsEnabled are left out.
const char* const kPostTunnelNames[] = {
    "circumvent-host-filtering",
    "tunnel-from-any-source",
    "no-dhcp-server-route",
    "DSCPPreservationAllowed",
    "dynamic-split-exclude-domains",
    "dynamic-split-include-domains",
    "BypassDstCnameCorrelation",
    "split-dns-exclude-domains",
    "perapp",
    "ManagementTunnelAllAllowed",
    "OMtuCachingEnabled",
    "SplitTunnelUnrestrictedProxy",
    "SplitExcludeFailoverEnabled",
    "NoSplitTunnelPublicDnsFailover",
    "BypassVirtualSubnetsOnlyV4",
    "BypassVirtualSubnetsOnlyV6",
};

constexpr unsigned kMaxDismissSeconds = 300;
// Stands in for a missing or empty minimum version, so callers of the two version getters do not
// receive an empty string.
const char* const kNoMinimumVersion = "0.0.0";
} // namespace

CCustomAttributes::CCustomAttributes(const XmlHierarchicalElement& customAttr) : m_attributes(customAttr)
{
    // The names must be in place before the check, or each child would be logged as unknown.
    initialize();
    checkCustomAttributes();
}

void CCustomAttributes::initialize()
{
    m_knownNames.clear();
    m_knownNames.insert(m_knownNames.end(), std::begin(kKnownNames), std::end(kKnownNames));
}

void CCustomAttributes::checkCustomAttributes() const
{
    // This only logs. An unknown child stays in m_attributes and is not treated as an error.
    for (const XmlHierarchicalElement* child : m_attributes.getChildElements()) {
        const std::string& name = child->getElementName();
        const std::string value = child->getElementValue();
        if (isValidAttribute(name))
            HVX_LOG_DEBUG('I', "Found custom attribute %s=%s", name.c_str(), value.c_str());
        else
            HVX_LOG_DEBUG('W', "Ignoring unknown custom attribute %s=%s", name.c_str(), value.c_str());
    }
}

bool CCustomAttributes::isValidAttribute(const std::string& name) const
{
    for (const std::string& known : m_knownNames)
        if (known == name)
            return true;
    return false;
}

void CCustomAttributes::GetPostTunnelCustomAttributes(std::list<std::string>& names)
{
    // assign discards what the caller's list held before.
    names.assign(std::begin(kPostTunnelNames), std::end(kPostTunnelNames));
}

const XmlHierarchicalElement* CCustomAttributes::find(const char* name) const
{
    // Gives nullptr when there is no such child, which the callers test before reading the value.
    return m_attributes.findChildElement(name, "", "");
}

bool CCustomAttributes::isTrue(const char* name, bool absentValue) const
{
    const XmlHierarchicalElement* child = find(name);
    // absentValue applies only when the child is missing. A child holding "TRUE", "1" or nothing
    // counts as false, even for a getter whose default is true.
    return child != nullptr ? child->getElementValue() == "true" : absentValue;
}

std::string CCustomAttributes::text(const char* name) const
{
    const XmlHierarchicalElement* child = find(name);
    // A missing child and an empty one look the same to the caller.
    return child != nullptr ? child->getElementValue() : std::string();
}

bool CCustomAttributes::IsDeferredUpdateAllowed() const { return isTrue("DeferredUpdateAllowed", false); }

bool CCustomAttributes::IsComplianceModuleDeferredUpdateAllowed() const
{
    return isTrue("DeferredUpdateAllowed_ComplianceModule", false);
}

std::string CCustomAttributes::GetDeferredUpdateMinimumVersion() const
{
    const std::string version = text("DeferredUpdateMinimumVersion");
    // The text is passed on without checking that it looks like a version; only an empty one is
    // replaced.
    return version.empty() ? kNoMinimumVersion : version;
}

std::string CCustomAttributes::GetComplianceModuleDeferredUpdateMinimumVersion() const
{
    const std::string version = text("DeferredUpdateMinimumVersion_ComplianceModule");
    return version.empty() ? kNoMinimumVersion : version;
}

bool CCustomAttributes::IsDeferredUpdateAutoDismissEnabled(unsigned& seconds) const
{
    const XmlHierarchicalElement* child = find("DeferredUpdateDismissTimeout");
    if (child == nullptr)
        return false;
    std::istringstream in(child->getElementValue());
    long long number = 0;
    in >> number;
    // The stream must convert a number and end right after it. "300" gives 300 and "0" is accepted
    // as zero seconds; "301" and "-5" are out of range, "30s" and "30 " leave characters unread,
    // and an empty or overflowing text fails to convert. Leading blanks are skipped, so " 30"
    // passes.
    if (in.fail() || !in.eof() || number < 0 || number > kMaxDismissSeconds)
        return false;
    seconds = static_cast<unsigned>(number);
    return true;
}

bool CCustomAttributes::DeferUpdateOnAutoDismiss() const
{
    const XmlHierarchicalElement* child = find("DeferredUpdateDismissResponse");
    // Only the exact text "defer" gives true; a missing child or another answer gives false.
    return child != nullptr && child->getElementValue() == "defer";
}

bool CCustomAttributes::IsSkipUpdateOnUnsupportedOS() const
{
    const XmlHierarchicalElement* child = find("SkipUpdateOnUnsupportedOS");
    // The reverse of isTrue: the skip is on unless the text is exactly "false". A value such as
    // "no" therefore leaves it on, where isTrue would have read it as off.
    return child == nullptr || child->getElementValue() != "false";
}

bool CCustomAttributes::UseLocalProfileAsAlternative() const { return isTrue("UseLocalProfileAsAlternative", false); }

std::vector<std::string> CCustomAttributes::GetPerAppPolicyBlob() const
{
    // Walks the children itself because find would stop at the first match, and this attribute may
    // occur several times.
    std::vector<std::string> blobs;
    for (const XmlHierarchicalElement* child : m_attributes.getChildElements()) {
        if (child->getElementName() != "perapp")
            continue;
        std::string value = child->getElementValue();
        // Joins a blob that was broken over lines: "ab", a line feed and "cd" become "abcd".
        // Carriage returns and blanks stay. An empty child still adds an empty entry, so the count
        // matches the number of children.
        std::erase(value, '\n');
        blobs.push_back(std::move(value));
    }
    return blobs;
}

bool CCustomAttributes::IsCircumventHostFiltering() const { return isTrue("circumvent-host-filtering", false); }

bool CCustomAttributes::IsTunnelFromAnySource() const { return isTrue("tunnel-from-any-source", false); }

bool CCustomAttributes::IsSkipDhcpServerRoute() const { return isTrue("no-dhcp-server-route", false); }

bool CCustomAttributes::IsMgmtTunnelAllAllowed() const { return isTrue("ManagementTunnelAllAllowed", false); }

// On unless the gateway sends something other than "true", unlike the flags that have to be
// switched on.
bool CCustomAttributes::IsDSCPPreservationAllowed() const { return isTrue("DSCPPreservationAllowed", true); }

bool CCustomAttributes::IsTunnelOptimizationsEnabled() const { return isTrue("TunnelOptimizationsEnabled", true); }

// The domain lists are returned as the gateway's raw text; splitting them is left to the caller.
std::string CCustomAttributes::GetDynamicSplitExcludeDomains() const { return text("dynamic-split-exclude-domains"); }

std::string CCustomAttributes::GetDynamicSplitIncludeDomains() const { return text("dynamic-split-include-domains"); }

std::string CCustomAttributes::GetSplitDnsExcludeDomains() const { return text("split-dns-exclude-domains"); }

bool CCustomAttributes::IsBypassDstCnameCorrelation() const { return isTrue("BypassDstCnameCorrelation", false); }

bool CCustomAttributes::IsOMtuCachingEnabled() const { return isTrue("OMtuCachingEnabled", false); }

bool CCustomAttributes::BypassVirtualSubnetsOnly(ADDR_FAMILY family) const
{
    // Only one of the two attributes is consulted. For ADDR_FAMILY_ANY, a V4 attribute of "true"
    // has no effect when the V6 one is missing: the result is false.
    const bool v6 = family == ADDR_FAMILY_IPV6 || family == ADDR_FAMILY_ANY;
    return isTrue(v6 ? "BypassVirtualSubnetsOnlyV6" : "BypassVirtualSubnetsOnlyV4", false);
}

bool CCustomAttributes::IsSplitTunnelUnrestrictedProxy() const { return isTrue("SplitTunnelUnrestrictedProxy", false); }

bool CCustomAttributes::IsSplitExcludeFailover() const { return isTrue("SplitExcludeFailoverEnabled", false); }

bool CCustomAttributes::IsSplitTunnelPublicDnsFailoverDisabled() const
{
    // The attribute is itself worded as a negative, so "true" means the failover is disabled and a
    // missing child leaves it enabled.
    return isTrue("NoSplitTunnelPublicDnsFailover", false);
}
