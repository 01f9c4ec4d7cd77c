#pragma once
// State of the aggregate-authentication dialogue with the gateway: what its
// replies leave behind (session token and id, package version, the "opaque"
// element to echo, the last login form, the gateway's configuration) and the
// request documents built from it. Used by the connection manager's work on
// one thread at a time.
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/XmlHierarchicalElement.h"
#include "config/XmlMgr.h"
#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"
#include "gateway/XmlAggAuthWriter.h"

class CCertificateInfoTlv;
class XmlAggAuthMgr;

constexpr long AGGAUTH_ERROR_EMPTY_RESPONSE = MakeResultCode(FACILITY_AGGAUTH, 0x0A);
constexpr long AGGAUTH_ERROR_PARSE_FAILED = MakeResultCode(FACILITY_AGGAUTH, 0x0B);
constexpr long AGGAUTH_ERROR_NO_ROOT_ELEMENT = MakeResultCode(FACILITY_AGGAUTH, 0x0C);
constexpr long AGGAUTH_ERROR_UNKNOWN_FORMAT = MakeResultCode(FACILITY_AGGAUTH, 0x0D);
constexpr long AGGAUTH_ERROR_UNSUPPORTED_TYPE = MakeResultCode(FACILITY_AGGAUTH, 0x0E);
constexpr long AGGAUTH_ERROR_PASSWORD_MISMATCH = MakeResultCode(FACILITY_AGGAUTH, 0x0F);
constexpr long AGGAUTH_ERROR_PASSWORD_TOO_SHORT = MakeResultCode(FACILITY_AGGAUTH, 0x10);
constexpr long AGGAUTH_ERROR_PIN_MISMATCH = MakeResultCode(FACILITY_AGGAUTH, 0x11);
constexpr long AGGAUTH_ERROR_PIN_TOO_SHORT = MakeResultCode(FACILITY_AGGAUTH, 0x12);
constexpr long AGGAUTH_ERROR_PIN_TOO_LONG = MakeResultCode(FACILITY_AGGAUTH, 0x13);
constexpr long AGGAUTH_ERROR_PIN_INVALID_CHARACTERS = MakeResultCode(FACILITY_AGGAUTH, 0x14);

class AggAuth {
public:
    // The user's answers to a form, in order: (input name, value).
    typedef std::list<std::pair<std::string, std::string>> AnswerList;
    typedef SecureString<std::string> Document;

    AggAuth();
    virtual ~AggAuth();
    AggAuth(const AggAuth&) = delete;
    AggAuth& operator=(const AggAuth&) = delete;

    // Parses a gateway reply into parser (which keeps the tree for the
    // caller's own queries) and keeps what the dialogue needs of it. With
    // stripPostTunnel the custom attributes that only apply once the tunnel
    // is up are removed from the saved configuration and from parser's tree.
    // A failure leaves the state as it was.
    long processXML(const std::string& text, XmlAggAuthMgr& parser, bool stripPostTunnel);
    // Wipes the session token and id and empties the last form's text and children.
    void Clear();

    SecureString<std::string>& getSessionToken() { return m_sessionToken; }
    SecureString<std::string>& getSessionId() { return m_sessionId; }
    std::string getAvailableVersion() const { return m_pkgVersion; }
    // The saved configuration as XML text: a line feed, then the element.
    std::string getConfigStr() const;
    // The "auth" element of the last login form, for the form model.
    const XmlHierarchicalElement& getAuthElement() const { return m_authElement; }
    // "custom-attr" in the saved configuration's "opaque", or null.
    const XmlHierarchicalElement* getCustomPart() const;
    void SetAggAuthVersion(AGGAUTH_VERSION version) { m_aggAuthVersion = version; }
    AGGAUTH_VERSION GetAggAuthVersion() const { return m_aggAuthVersion; }
    // Group and group URL for the next init documents.
    void SetInitXMLParameters(const std::string& groupSelect, const std::string& groupAccess);

    // Request documents. Init wipes the session values first and sets the
    // dialogue's version; the others are written for the current version.
    Document CreateInitXML(AGGAUTH_VERSION version);
    // Version 2 for exactly "2", else version 1.
    Document CreateInitXML(const std::string& version);
    Document CreateInitXMLusingCachedAggAuthVersion();
    Document CreateCertFailXML();
    // The "group_list" answer becomes the group of later init documents.
    void CreateAuthReplyXML(const AnswerList& answers, Document& out,
                            const std::vector<const CCertificateInfoTlv*>& certificateChains = {});
    Document CreateAuthPollXML(const std::string& ssoSession, const std::string& ssoSessionHash,
                               const std::string& hashMethod, const AnswerList& answers);
    // Ends the session: wipes its values afterwards and forgets the echoed "opaque".
    Document CreateLogoutXML(const std::string& reason);
    Document CreateConfigRequestXML(const std::string& sessionToken, const std::string& sessionId);
    Document CreateAckXML();

    // Device attributes and MAC addresses for every later version 2 document
    // of the process.
    static void SetPXIdexParameters(const XmlAttributeList& deviceIdAttributes,
                                    const std::map<std::string, bool>& macAddresses);
    // Checks new passwords and PINs against the rules of the last form.
    long verifyCredentials(const AnswerList& answers) const;
    // A copy of an XML text with the values of every "session-token" and
    // "session-id" element hidden, so the text can go to the log.
    static std::string Mask(const std::string& text);

    // "1" (or the record's flag) while the login runs through aggregate
    // authentication; written and read by the connection manager only.
    std::string m_aggAuthMarker;

private:
    void writeInit(XmlAggAuthWriter& writer, bool certificateFailed);
    void writeSession(XmlAggAuthWriter& writer) const;
    void writeSavedOpaque(XmlAggAuthWriter& writer) const;
    void writeAfterAuth(XmlAggAuthWriter& writer, const AnswerList& answers);
    void wipeSession();

    SecureString<std::string> m_sessionToken;
    SecureString<std::string> m_sessionId;
    std::string m_pkgVersion;
    std::string m_groupSelect;
    std::string m_groupAccess;
    XmlHierarchicalElement m_opaque;
    XmlHierarchicalElement m_config;
    XmlHierarchicalElement m_authElement;
    AGGAUTH_VERSION m_aggAuthVersion = AGGAUTH_VERSION_1;
};

// Replays element and its subtree into sink as a flat sequence: each
// element's start, text, attributes and end, and only then its children.
void ElemToFlatList(const XmlHierarchicalElement& element, XmlMgr& sink);
