#pragma once
#include <list>
#include <string>

#include "config/XmlHierarchicalMgr.h"
#include "foundation/SecureString.h"

// One parsed reply of the gateway's login dialogue (root "config-auth") and
// the questions the connection manager asks of it. Text is kept as sent,
// white space included, and compared exactly. Child lookups look at the
// root's direct children only; value lookups search the whole tree, direct
// children first at every level. Names compare exactly. Element pointers
// point into the tree and live as long as the reader. One thread at a time.
class XmlAggAuthMgr : public XmlHierarchicalMgr {
public:
    // An empty tree, to be handed to AggAuth::processXML as its sink.
    XmlAggAuthMgr() = default;
    // Parses text at once; result is the parser's code. The flag has no effect.
    XmlAggAuthMgr(long& result, const std::string& text, bool flag);
    ~XmlAggAuthMgr() override = default;

    std::string getDocType() const;
    std::string getAggAuthVersion() const;
    XmlHierarchicalElement* getAuthPart() const;
    XmlHierarchicalElement* getConfigPart() const;
    // "custom-attr" below the first "opaque" anywhere in the reply.
    XmlHierarchicalElement* getCustomPart() const;
    bool isCertRequired() const;
    bool isMultiCertAuthRequired() const;
    std::string getMultiCertStore() const;
    // The texts of the direct "hash-algorithm" children, empty ones included.
    std::list<std::string> getMultiCertHashAlgorithm() const;
    bool isCriticalErrorReceived() const;
    bool isSCEPEnabled() const;
    bool isEnrollNowEnabled() const;
    bool isNoPkgPresent() const;
    std::string getCSPort() const;
    bool isPosturonRequired() const;
    SecureString<std::string> getSessionToken() const;
    SecureString<std::string> getSessionId() const;

private:
    std::string rootAttribute(const char* name) const;
    bool hasChild(const char* name) const;
    SecureString<std::string> secretValue(const char* name) const;
};
