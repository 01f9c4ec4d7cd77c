/*
 * Runs the client's side of an XML login dialogue. processXML sorts a gateway reply by its type
 * and saves what later requests need: an auth-request leaves the opaque element and the form, a
 * complete reply leaves the session values and the configuration. The Create functions build the
 * next request from that saved state, so their output depends on which replies came before.
 * verifyCredentials likewise judges answers by the id of the last saved form. Mask stands apart
 * from this state and only rewrites text for the log.
 */
#include "gateway/AggAuth.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/CCustomAttributes.h"
#include "config/XmlParser.h"
#include "foundation/CAppLog.h"
#include "gateway/XmlAggAuthMgr.h"

namespace {

typedef SecureString<std::string> Secret;

// Answers the auth-reply sends under the name "password".
bool IsPasswordAnswer(const std::string& name)
{
    static const char* const kNames[] = {"password", "new_password", "whichpin", "syspin", "pin", "answer"};
    for (const char* n : kNames) {
        if (name == n)
            return true;
    }
    return false;
}

// Answers that only serve the client's own checks and never reach the gateway.
bool IsLocalAnswer(const std::string& name)
{
    static const char* const kNames[] = {"password_min", "password_days", "verify_password", "verify_pin",
                                         "pin_type",     "pin_max",       "pin_min",         "net_access"};
    for (const char* n : kNames) {
        if (name == n)
            return true;
    }
    return false;
}

// Answer names come from the gateway's form and become element names: one
// that is not a plain XML name would change the document's shape.
bool IsPlainXmlName(const std::string& name)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        // Digits, hyphens and dots are accepted from the second character on, so "pin-2" passes
        // and "2nd" does not. A colon or a non-ASCII byte is refused anywhere.
        if (!letter && (i == 0 || !other))
            return false;
    }
    return true;
}

void WriteAnswer(XmlAggAuthWriter& writer, const std::string& element, const std::string& name,
                 const std::string& value)
{
    if (!IsPlainXmlName(element)) {
        // Only the name is logged, since the value may be a credential. The rest of the document
        // is still written.
        HVX_LOG_DEBUG('E', "Dropping an answer whose name is not a valid element name: %s", name.c_str());
        return;
    }
    writer.addChildlessElement(element, value);
}

// The value of the last answer of that name, or null.
const std::string* LastAnswer(const AggAuth::AnswerList& answers, const char* name)
{
    // The loop runs to the end so that a later duplicate wins. The result points into the list and
    // is valid only as long as that entry lives.
    const std::string* found = nullptr;
    for (const auto& answer : answers) {
        if (answer.first == name)
            found = &answer.second;
    }
    return found;
}

const std::string& LastAnswerOrEmpty(const AggAuth::AnswerList& answers, const char* name)
{
    // Static, so the returned reference outlives the call. Callers cannot tell a missing answer
    // from an empty one; use LastAnswer where that matters.
    static const std::string kEmpty;
    const std::string* found = LastAnswer(answers, name);
    return found != nullptr ? *found : kEmpty;
}

// The leading decimal digits of text; none read as 0, too many as the largest size.
size_t LeadingDecimal(const std::string& text)
{
    size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        const size_t digit = static_cast<size_t>(c - '0');
        // Tests before multiplying, because size_t would wrap silently. With 64 bits,
        // 1844674407370955161 followed by 5 still fits exactly, while a following 6 exceeds the
        // bound and gives SIZE_MAX.
        if (value > (SIZE_MAX - digit) / 10)
            return SIZE_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Explicit ranges keep these checks independent of the locale and well defined for bytes above
// 127, which may be negative as a char.
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(char c) { return IsAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Markup whose content holds no elements.
struct Section {
    std::string_view open;
    std::string_view close;
};
// No opening is a prefix of another, so the order of the entries does not matter.
const Section kSections[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};

const Section* SectionAt(const std::string& text, size_t pos)
{
    for (const Section& section : kSections) {
        // compare shortens its range at the end of the text, so a cut-off opening simply does not
        // match. pos itself must not lie beyond the end, or compare throws.
        if (text.compare(pos, section.open.size(), section.open) == 0)
            return &section;
    }
    return nullptr;
}

// The position after the comment, CDATA section or processing instruction
// that starts at pos; pos itself when none starts there; npos when it never
// ends.
size_t SkipSection(const std::string& text, size_t pos)
{
    const Section* section = SectionAt(text, pos);
    if (section == nullptr)
        return pos;
    // The search starts behind the opening so that the two cannot share characters: in "<!-->" the
    // dashes belong to the opening and the comment is still open.
    const size_t end = text.find(section->close, pos + section->open.size());
    return end == std::string::npos ? end : end + section->close.size();
}

// The position after the document type declaration that starts at pos (its
// internal subset may hold quoted literals, comments and processing
// instructions with any markup in them); pos itself when none starts there;
// npos when it never ends.
size_t SkipDoctype(const std::string& text, size_t pos)
{
    // The keyword is 9 characters long and must be followed by white space, so a longer word
    // starting with it is not taken for a declaration.
    if (text.compare(pos, 9, "<!DOCTYPE") != 0 || pos + 9 >= text.size() || !IsXmlSpace(text[pos + 9]))
        return pos;
    // Inside the brackets a '>' ends only an inner declaration. In <!DOCTYPE a [<!ENTITY b "]>">]>
    // the quoted "]>" is jumped over, the next '>' falls in the subset, and only the last one ends
    // the declaration.
    bool subset = false;
    for (size_t p = pos + 9; p < text.size();) {
        const char c = text[p];
        if (c == '"' || c == '\'') {
            const size_t end = text.find(c, p + 1);
            if (end == std::string::npos)
                return end;
            p = end + 1;
        } else if (subset && c == '<') {
            // Comments must be skipped whole: an apostrophe in one, as in "don't", would otherwise
            // open a quoted literal and swallow the text behind it.
            const size_t after = SkipSection(text, p);
            if (after == std::string::npos)
                return after;
            // An inner declaration is no section, so only its '<' is stepped over and its quoted
            // literals are still seen.
            p = after != p ? after : p + 1;
        } else {
            if (c == '[')
                subset = true;
            else if (c == ']')
                subset = false;
            else if (c == '>' && !subset)
                return p + 1;
            ++p;
        }
    }
    return std::string::npos;
}

// Hides the values of every session element in text, in one walk so that
// what one mask removes can never change how the rest was read. With markup,
// text is walked as an XML parser does: comments, CDATA sections, processing
// instructions and the document type declaration hold no elements. Their
// insides are masked as plain fragments all the same (hiding too much is
// harmless in a log): without markup every "<" may start a tag. A start tag
// ends at its first '>' outside quotes; a self-closed one has no value. The
// value runs to the first matching end tag (outside sections, with markup).
// A start tag without an end tag after it is left alone.
std::string MaskElements(const std::string& text, bool markup)
{
    // Built piece by piece: one copy of the text whatever it holds.
    std::string out;
    // Everything before this index is already in out, either copied or replaced by a mask. It
    // never passes pos, which keeps the lengths given to append from wrapping.
    size_t copied = 0;
    static const std::string kNames[] = {"session-token", "session-id"};
    // Names with no end tag left after the walk's position.
    bool unclosed[2] = {false, false};
    size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string::npos) {
        // A comment, CDATA section, processing instruction or document type
        // declaration: [bodyStart, bodyEnd) inside, after is where it ends.
        size_t bodyStart = 0;
        size_t bodyEnd = 0;
        // Staying equal to pos means that no section or document type declaration starts here.
        size_t after = pos;
        if (markup) {
            if (const Section* section = SectionAt(text, pos)) {
                bodyStart = pos + section->open.size();
                const size_t end = text.find(section->close, bodyStart);
                bodyEnd = end == std::string::npos ? text.size() : end;
                after = end == std::string::npos ? end : end + section->close.size();
            } else if ((after = SkipDoctype(text, pos)) != pos) {
                bodyStart = pos + 9;
                bodyEnd = after == std::string::npos ? text.size() : after;
            }
        }
        if (after != pos) {
            out.append(text, copied, bodyStart - copied);
            // The inner call passes false and so never enters this branch, which limits the
            // recursion to one level however the text is nested.
            out += MaskElements(text.substr(bodyStart, bodyEnd - bodyStart), false);
            copied = bodyEnd;
            // An unterminated section reaches to the end of the text. Its body has just been
            // masked and copied is the text's size, so the final append adds nothing.
            if (after == std::string::npos)
                break;
            pos = after;
            continue;
        }
        size_t name = 0;
        size_t p = pos + 1;
        for (; name < 2; ++name) {
            const std::string& candidate = kNames[name];
            const size_t end = pos + 1 + candidate.size();
            // The character behind the name decides: "<session-id>" matches, while
            // "<session-identity>" does not because an 'e' follows. The size test comes first so
            // that text[end] is not read past the text.
            if (!unclosed[name] && text.compare(pos + 1, candidate.size(), candidate) == 0 && end < text.size() &&
                (text[end] == '>' || text[end] == '/' || IsXmlSpace(text[end]))) {
                p = end;
                break;
            }
        }
        if (name == 2) {
            ++pos; // other markup, or a longer name that starts with a session name
            continue;
        }
        const std::string close = "</" + kNames[name];
        // Tracks the open quote so that a '>' within an attribute value, as in <session-id
        // a="x>y">, is not taken for the end of the tag.
        char quote = 0;
        for (; p < text.size() && text[p] != '<'; ++p) {
            const char c = text[p];
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        // The scan stops at any '<', so getting here means none is left and nothing further can
        // need masking.
        if (p >= text.size())
            break;
        if (text[p] == '<') { // an attribute value holds no '<': not a start tag
            // Resumes on that '<' itself, since it may begin a session element of its own.
            pos = p;
            continue;
        }
        if (text[p - 1] == '/') {
            pos = p + 1;
            continue;
        }
        const size_t valueStart = p + 1;
        size_t valueEnd = std::string::npos;
        for (size_t q = valueStart; (q = text.find('<', q)) != std::string::npos;) {
            // With markup, an end tag inside a comment or CDATA section is content and must not
            // end the value early, or the rest of the value would stay readable.
            const size_t skipped = markup ? SkipSection(text, q) : q;
            if (skipped == std::string::npos)
                break;
            if (skipped != q) {
                q = skipped;
                continue;
            }
            if (text.compare(q, close.size(), close) == 0) {
                size_t r = q + close.size();
                // White space may stand between the name and '>', as in "</session-id >". A longer
                // name such as "</session-idx>" fails the test below and the search goes on.
                while (r < text.size() && IsXmlSpace(text[r]))
                    ++r;
                if (r < text.size() && text[r] == '>') {
                    valueEnd = q;
                    break;
                }
            }
            ++q;
        }
        if (valueEnd == std::string::npos) {
            // A failed search may have read all the remaining text. The flag makes that happen at
            // most once per name in a call, so many unclosed start tags do not cost a full scan
            // each.
            unclosed[name] = true;
            // Goes on directly behind the start tag, because the text there can still hold an
            // element of the other name.
            pos = valueStart;
            continue;
        }
        // Copies up to and including the start tag, then resumes at the end tag:
        // <session-id>42</session-id> becomes <session-id>****</session-id>. The mask has a fixed
        // length, so it does not show how long the value was, and elements nested in the value
        // vanish with it.
        out.append(text, copied, valueStart - copied);
        out += "****";
        copied = valueEnd;
        pos = valueEnd;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace

AggAuth::AggAuth() : m_opaque("opaque"), m_config(""), m_authElement("") {}

AggAuth::~AggAuth() { m_authElement.Clear(); }

// Every error return comes before the first assignment to a member, which is what keeps the state
// intact on failure. Keep that order when adding checks. The parser may hold a new tree even then.
long AggAuth::processXML(const std::string& text, XmlAggAuthMgr& parser, bool stripPostTunnel)
{
    if (text.empty())
        return AGGAUTH_ERROR_EMPTY_RESPONSE;
    // Untrimmed: values are taken exactly as the gateway sent them.
    XmlParser xmlParser(&parser, false);
    const long rc = xmlParser.parseXml(text);
    if (rc != 0) {
        HVX_LOG_RC('E', "XmlParser::parseXml", rc, "Unable to process response from Gateway.");
        return AGGAUTH_ERROR_PARSE_FAILED;
    }
    const XmlHierarchicalElement* root = parser.getRoot();
    if (root == nullptr) {
        HVX_LOG_DEBUG('E', "Missing root element in the xml document");
        return AGGAUTH_ERROR_NO_ROOT_ELEMENT;
    }
    const std::string type = root->getAttribute("type");
    if (root->getElementName() != "config-auth" || type.empty()) {
        HVX_LOG_DEBUG('E', "Received unknown xml document format");
        return AGGAUTH_ERROR_UNKNOWN_FORMAT;
    }
    // Both are valid replies that carry nothing to save.
    if (type == "hello" || type == "auth-pending")
        return 0;
    if (type == "auth-request") {
        const XmlHierarchicalElement* opaque = parser.getChild("opaque", "", "");
        // An opaque element meant for anyone else is ignored, and the one saved earlier stays in
        // use.
        if (opaque != nullptr && opaque->getAttribute("is-for") == "sg")
            m_opaque = *opaque;
        if (const XmlHierarchicalElement* auth = parser.getAuthPart())
            m_authElement = *auth;
        return 0;
    }
    if (type != "complete") {
        HVX_LOG_DEBUG('E', "Received xml document of unsupported type: %s", type.c_str());
        return AGGAUTH_ERROR_UNSUPPORTED_TYPE;
    }

    if (const XmlHierarchicalElement* token = parser.getChild("session-token", "", "")) {
        // The plain copy has a name of its own so that it can be reset as soon as the Secret is
        // built. A reply without this element keeps the former token.
        std::string value = token->getElementValue();
        m_sessionToken = Secret(value);
        Secret::Reset(value);
    }
    if (const XmlHierarchicalElement* id = parser.getChild("session-id", "", "")) {
        std::string value = id->getElementValue();
        m_sessionId = Secret(value);
        Secret::Reset(value);
    }
    // Assigned on every complete reply, unlike the session values, which change only when their
    // element is present.
    m_pkgVersion = parser.getDescendantValue("pkgversion");
    if (XmlHierarchicalElement* config = parser.getConfigPart()) {
        // The removal works on the parser's tree before the copy below, so one deletion serves
        // both that tree and the saved configuration.
        if (stripPostTunnel) {
            XmlHierarchicalElement* opaque = config->findChildElement("opaque", "", "");
            XmlHierarchicalElement* custom =
                opaque != nullptr ? opaque->findChildElement("custom-attr", "", "") : nullptr;
            if (custom != nullptr) {
                std::list<std::string> names;
                CCustomAttributes::GetPostTunnelCustomAttributes(names);
                custom->deleteChildElements(names);
            }
        }
        m_config = *config;
    }
    return 0;
}

void AggAuth::wipeSession()
{
    // The casts are to references so that Reset works on the members themselves; a cast to a value
    // would reset a temporary and leave the secrets in place.
    Secret::Reset(static_cast<std::string&>(m_sessionToken));
    Secret::Reset(static_cast<std::string&>(m_sessionId));
}

void AggAuth::Clear()
{
    // The saved opaque element, configuration, package version and groups survive this call.
    wipeSession();
    m_authElement.Clear();
}

std::string AggAuth::getConfigStr() const
{
    XmlAggAuthWriter writer;
    writer.addElement(m_config);
    return writer.getDocument();
}

const XmlHierarchicalElement* AggAuth::getCustomPart() const
{
    // The result points into m_config, so do not keep it across a processXML call: a complete
    // reply assigns a new configuration.
    const XmlHierarchicalElement* opaque = m_config.findChildElement("opaque", "", "");
    return opaque != nullptr ? opaque->findChildElement("custom-attr", "", "") : nullptr;
}

void AggAuth::SetInitXMLParameters(const std::string& groupSelect, const std::string& groupAccess)
{
    // This group lasts only until the next auth-reply or auth-poll, where writeAfterAuth replaces
    // or empties it.
    m_groupSelect = groupSelect;
    m_groupAccess = groupAccess;
}

void AggAuth::SetPXIdexParameters(const XmlAttributeList& deviceIdAttributes,
                                  const std::map<std::string, bool>& macAddresses)
{
    XmlAggAuthWriter::sm_deviceIDAttribs = deviceIdAttributes;
    XmlAggAuthWriter::sm_macAddressMap = macAddresses;
}

void AggAuth::writeInit(XmlAggAuthWriter& writer, bool certificateFailed)
{
    writer.startDocument("vpn", "init", m_aggAuthVersion);
    writeSavedOpaque(writer);
    // The element has no content; its mere presence reports the failure.
    if (certificateFailed)
        writer.addChildlessElement("client-cert-fail", "");
    if (!m_groupSelect.empty())
        writer.addChildlessElement("group-select", m_groupSelect);
    if (!m_groupAccess.empty())
        writer.addChildlessElement("group-access", m_groupAccess);
    writer.addCapabilities(m_aggAuthVersion);
    writer.endDocument();
}

void AggAuth::writeSession(XmlAggAuthWriter& writer) const
{
    writer.addChildlessElement("session-token", m_sessionToken);
    writer.addChildlessElement("session-id", m_sessionId);
}

void AggAuth::writeSavedOpaque(XmlAggAuthWriter& writer) const
{
    // An opaque element without this mark, such as the bare one set at construction and after a
    // logout, is left out. The auth-reply and auth-poll documents do not use this test and write
    // m_opaque as it is.
    if (m_opaque.getAttribute("is-for") == "sg")
        writer.addElement(m_opaque);
}

void AggAuth::writeAfterAuth(XmlAggAuthWriter& writer, const AnswerList& answers)
{
    const std::string* group = LastAnswer(answers, "group_list");
    // Without a "group_list" answer the group is emptied, so later init documents carry no
    // group-select. The callers close "auth" first, which makes the elements written here its
    // siblings.
    m_groupSelect = group != nullptr ? *group : std::string();
    const std::string& posture = LastAnswerOrEmpty(answers, "posturon-token");
    if (!posture.empty())
        writer.addChildlessElement("posturon-token", posture);
    if (!m_groupSelect.empty())
        writer.addChildlessElement("group-select", m_groupSelect);
}

AggAuth::Document AggAuth::CreateInitXML(AGGAUTH_VERSION version)
{
    wipeSession();
    m_pkgVersion.clear();
    // Has to be set before writeInit, which reads it for the document's version and for the
    // capabilities. m_opaque is kept, so an init can still echo the one from an earlier
    // auth-request.
    m_aggAuthVersion = version;
    XmlAggAuthWriter writer;
    writeInit(writer, false);
    return writer.getDocument();
}

AggAuth::Document AggAuth::CreateInitXML(const std::string& version)
{
    return CreateInitXML(version == "2" ? AGGAUTH_VERSION_2 : AGGAUTH_VERSION_1);
}

AggAuth::Document AggAuth::CreateInitXMLusingCachedAggAuthVersion() { return CreateInitXML(m_aggAuthVersion); }

AggAuth::Document AggAuth::CreateCertFailXML()
{
    // Unlike CreateInitXML, this keeps the session values, the package version and the dialogue's
    // version.
    XmlAggAuthWriter writer;
    writeInit(writer, true);
    return writer.getDocument();
}

void AggAuth::CreateAuthReplyXML(const AnswerList& answers, Document& out,
                                 const std::vector<const CCertificateInfoTlv*>& certificateChains)
{
    // A caller may pass the same document again, and its former text can hold passwords, so it is
    // reset before the new text is assigned.
    Secret::Reset(static_cast<std::string&>(out));
    XmlAggAuthWriter writer;
    writer.startDocument("vpn", "auth-reply", m_aggAuthVersion);
    writeSession(writer);
    writer.addElement(m_opaque);
    writer.startElement("auth", nullptr);
    for (const auto& [name, value] : answers) {
        // The group and the posture token are held back here because writeAfterAuth puts them
        // outside "auth".
        if (name == "group_list" || name == "posturon-token" || IsLocalAnswer(name))
            continue;
        // Several answers can end up under the same element name: "password" followed by "answer"
        // gives two password elements in that order. The original name is passed along for the log
        // message.
        WriteAnswer(writer, IsPasswordAnswer(name) ? "password" : name, name, value);
    }
    writer.addClientCertChain(certificateChains, m_aggAuthVersion);
    writer.endElement("auth");
    writeAfterAuth(writer, answers);
    writer.endDocument();
    out = writer.getDocument();
}

AggAuth::Document AggAuth::CreateAuthPollXML(const std::string& ssoSession, const std::string& ssoSessionHash,
                                             const std::string& hashMethod, const AnswerList& answers)
{
    XmlAggAuthWriter writer;
    writer.startDocument("vpn", "auth-poll", m_aggAuthVersion);
    writeSession(writer);
    writer.addElement(m_opaque);
    writer.startElement("auth", nullptr);
    writer.addChildlessElement("sso-session", ssoSession);
    writer.addChildlessElement("sso-session-hash", ssoSessionHash);
    writer.addChildlessElement("sso-hash-method", hashMethod);
    for (const auto& [name, value] : answers) {
        // Answers keep their own names in this document. The two left out are handled by
        // writeAfterAuth once "auth" is closed.
        if (name != "group_list" && name != "posturon-token")
            WriteAnswer(writer, name, name, value);
    }
    writer.endElement("auth");
    writeAfterAuth(writer, answers);
    writer.endDocument();
    return writer.getDocument();
}

AggAuth::Document AggAuth::CreateLogoutXML(const std::string& reason)
{
    XmlAggAuthWriter writer;
    writer.startDocument("vpn", "logout", m_aggAuthVersion);
    writer.addChildlessElement("logout-reason", reason);
    // The token decides for both values: without one, the id is not written either.
    if (m_sessionToken.length() != 0)
        writeSession(writer);
    writeSavedOpaque(writer);
    writer.endDocument();
    // Must come after writeSession, which still needs the values. The writer already holds the
    // text by now, so the wipe does not alter the returned document.
    wipeSession();
    m_pkgVersion.clear();
    m_opaque = XmlHierarchicalElement("opaque");
    return writer.getDocument();
}

AggAuth::Document AggAuth::CreateConfigRequestXML(const std::string& sessionToken, const std::string& sessionId)
{
    // The values replace the members rather than serving this document alone, so a later logout or
    // auth-reply carries them too.
    m_sessionToken = Secret(sessionToken);
    m_sessionId = Secret(sessionId);
    XmlAggAuthWriter writer;
    writer.startDocument("vpn", "config-request", m_aggAuthVersion);
    writeSession(writer);
    writer.endDocument();
    return writer.getDocument();
}

AggAuth::Document AggAuth::CreateAckXML()
{
    XmlAggAuthWriter writer;
    writer.startDocument("vpn", "ack", m_aggAuthVersion);
    writer.endDocument();
    return writer.getDocument();
}

long AggAuth::verifyCredentials(const AnswerList& answers) const
{
    // The form's id selects the rules: two password forms, the PIN form, and for any other id no
    // check at all. Within a form the confirmation is compared first, so a mismatch is reported
    // even when the value is also too short.
    const std::string id = m_authElement.getAttribute("id");
    if (id == "password_new" || id == "password_expiring") {
        const std::string& password = LastAnswerOrEmpty(answers, "new_password");
        const std::string& confirmation = LastAnswerOrEmpty(answers, "verify_password");
        const std::string& minimum = LastAnswerOrEmpty(answers, "password_min");
        // Changing an expiring password is optional.
        if (id == "password_expiring" && password.empty() && confirmation.empty())
            return 0;
        if (password != confirmation) {
            HVX_LOG_DEBUG('E', "Passwords do not match.");
            return AGGAUTH_ERROR_PASSWORD_MISMATCH;
        }
        // Counts bytes, not characters. With a minimum of "8", seven bytes are refused and eight
        // pass; a minimum without leading digits reads as 0 and refuses nothing.
        if (!minimum.empty() && password.size() < LeadingDecimal(minimum)) {
            HVX_LOG_DEBUG('E', "The new password is too short");
            return AGGAUTH_ERROR_PASSWORD_TOO_SHORT;
        }
        return 0;
    }
    if (id != "userpin")
        return 0;

    const std::string& pin = LastAnswerOrEmpty(answers, "pin");
    const std::string& confirmation = LastAnswerOrEmpty(answers, "verify_pin");
    if (pin != confirmation) {
        HVX_LOG_DEBUG('E', "Pins do not match.");
        return AGGAUTH_ERROR_PIN_MISMATCH;
    }
    // A missing "pin_min" reads as 0, which sets no lower limit.
    if (pin.size() < LeadingDecimal(LastAnswerOrEmpty(answers, "pin_min"))) {
        HVX_LOG_DEBUG('E', "The new pin is too short");
        return AGGAUTH_ERROR_PIN_TOO_SHORT;
    }
    // A form without an upper limit sets none.
    const std::string& maximum = LastAnswerOrEmpty(answers, "pin_max");
    // Without the test for empty, a missing limit would read as 0 and refuse every PIN of one
    // character or more.
    if (!maximum.empty() && pin.size() > LeadingDecimal(maximum)) {
        HVX_LOG_DEBUG('E', "The new pin is too long");
        return AGGAUTH_ERROR_PIN_TOO_LONG;
    }
    // A missing type reads as 0 and therefore means digits only. Type 1 also admits ASCII letters,
    // so "12ab" fails under 0 and passes under 1; from 2 on, no characters are checked.
    const size_t type = LeadingDecimal(LastAnswerOrEmpty(answers, "pin_type"));
    if (type == 0) {
        for (const char c : pin) {
            if (!IsAsciiDigit(c)) {
                HVX_LOG_DEBUG('E', "The pin can contain digits only.");
                return AGGAUTH_ERROR_PIN_INVALID_CHARACTERS;
            }
        }
    } else if (type == 1) {
        for (const char c : pin) {
            if (!IsAsciiAlnum(c)) {
                HVX_LOG_DEBUG('E', "The pin can contain only digits and letters.");
                return AGGAUTH_ERROR_PIN_INVALID_CHARACTERS;
            }
        }
    }
    return 0;
}

std::string AggAuth::Mask(const std::string& text)
{
    // The text as a whole is read as a document; only the insides of sections are read as
    // fragments.
    return MaskElements(text, true);
}

void ElemToFlatList(const XmlHierarchicalElement& element, XmlMgr& sink)
{
    sink.addElement(element.getElementName());
    // A sink must copy what it wants to keep, because this string is reset right after the call.
    std::string text = element.getElementValue();
    sink.setElementValue(text);
    Secret::Reset(text);
    std::list<std::pair<std::string, std::string>> attributes;
    element.getAttributesList(attributes);
    // Bound by reference so that Reset reaches the strings in the list and not copies of them.
    for (auto& [name, value] : attributes) {
        sink.addAttribute(name, value);
        Secret::Reset(value);
    }
    // Ending the element before the loop below is what flattens the tree: for a parent a with a
    // child b, the sink sees a end before b starts. The recursion goes as deep as the tree.
    sink.endElement(element.getElementName());
    for (const XmlHierarchicalElement* child : element.getChildElements())
        ElemToFlatList(*child, sink);
}
