/*
 * Answers questions about one gateway reply by lookups in the element tree that the base class
 * holds. The parsing constructor fills the tree by handing the object to the XML parser as its
 * sink; after that the methods only read. The presence of an element becomes a bool, and an
 * attribute or text becomes a string. An absent element is an ordinary answer here, not an error.
 */
#include "gateway/XmlAggAuthMgr.h"

#include "config/XmlParser.h"

// Gateway replies are read untrimmed, as AggAuth::processXML reads them, so
// both readings give the same values.
XmlAggAuthMgr::XmlAggAuthMgr(long& result, const std::string& text, bool flag)
{
    // The base class is complete before this body runs, so the parser can already add elements
    // through this. Callers need to look at result first, because the lookups do not report a
    // failed parse.
    XmlParser parser(this, false);
    result = parser.parseXml(text, flag);
}

std::string XmlAggAuthMgr::rootAttribute(const char* name) const
{
    const XmlHierarchicalElement* root = getRoot();
    // A reply without a root gives an empty string, the same answer as a root element lacking the
    // attribute.
    return root != nullptr ? root->getAttribute(name) : std::string();
}

bool XmlAggAuthMgr::hasChild(const char* name) const { return getChild(name, "", "") != nullptr; }

std::string XmlAggAuthMgr::getDocType() const { return rootAttribute("type"); }

std::string XmlAggAuthMgr::getAggAuthVersion() const { return rootAttribute("aggregate-auth-version"); }

XmlHierarchicalElement* XmlAggAuthMgr::getAuthPart() const { return getChild("auth", "", ""); }

XmlHierarchicalElement* XmlAggAuthMgr::getConfigPart() const { return getChild("config", "", ""); }

XmlHierarchicalElement* XmlAggAuthMgr::getCustomPart() const
{
    const XmlHierarchicalElement* opaque = getDescendant("opaque", "", "");
    return opaque != nullptr ? opaque->getDescendant("custom-attr", "", "") : nullptr;
}

bool XmlAggAuthMgr::isCertRequired() const { return hasChild("client-cert-request"); }

bool XmlAggAuthMgr::isMultiCertAuthRequired() const { return hasChild("multiple-client-cert-request"); }

std::string XmlAggAuthMgr::getMultiCertStore() const
{
    const XmlHierarchicalElement* request = getChild("multiple-client-cert-request", "", "");
    return request != nullptr ? request->getAttribute("cert-store") : std::string();
}

std::list<std::string> XmlAggAuthMgr::getMultiCertHashAlgorithm() const
{
    std::list<std::string> algorithms;
    const XmlHierarchicalElement* request = getChild("multiple-client-cert-request", "", "");
    if (request == nullptr)
        return algorithms;
    // Keeps the order of the reply and any duplicates.
    for (const XmlHierarchicalElement* child : request->getChildElements()) {
        if (child->getElementName() == "hash-algorithm")
            algorithms.push_back(child->getElementValue());
    }
    return algorithms;
}

bool XmlAggAuthMgr::isCriticalErrorReceived() const { return hasChild("error"); }

// The comparison is exact: "Enabled", or "enabled" with white space around it, counts as not
// enabled.
bool XmlAggAuthMgr::isSCEPEnabled() const { return getDescendantValue("scep") == "enabled"; }

bool XmlAggAuthMgr::isEnrollNowEnabled() const { return getDescendant("enrollnow", "", "") != nullptr; }

bool XmlAggAuthMgr::isNoPkgPresent() const { return getDescendant("nopkg", "", "") != nullptr; }

std::string XmlAggAuthMgr::getCSPort() const { return getDescendantValue("csport"); }

// A token element that is present but empty counts as not required.
bool XmlAggAuthMgr::isPosturonRequired() const { return !getDescendantValue("posturon-token").empty(); }

SecureString<std::string> XmlAggAuthMgr::secretValue(const char* name) const
{
    // This string is a plain copy, so it is wiped before returning; the tree still holds its own
    // text.
    std::string value = getDescendantValue(name);
    SecureString<std::string> secret(value);
    SecureString<std::string>::Reset(value);
    return secret;
}

SecureString<std::string> XmlAggAuthMgr::getSessionToken() const { return secretValue("session-token"); }

SecureString<std::string> XmlAggAuthMgr::getSessionId() const { return secretValue("session-id"); }
