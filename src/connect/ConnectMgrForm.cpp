// The gateway's login form, already flattened into an element list, becomes
// the prompt set the application shows: one entry per visible field, the
// group combo box with its per-group rules, banner, message and error. What
// later requests need of the form (action, method, single sign-on, enrollment
// CA, posture data, hidden fields) goes into the connection record.
#include <strings.h>

#include <map>
#include <memory>

#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/NVAttributes.h"
#include "config/UserPreferences.h"
#include "config/XmlElement.h"
#include "config/XmlIfcMgr.h"
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"
#include "gateway/ConnectIfc.h"
#include "connect/SDIMgr.h"
#include "net/PXUserAgent.h"
#include "net/URL.h"

namespace {
// Element and attribute names of the form; compared exactly.
const std::string FormTag = "form";
const std::string ActionTag = "action";
const std::string MethodTag = "method";
const std::string AuthTag = "auth";
const std::string IdTag = "id";
const std::string TypeTag = "type";
const std::string InputTag = "input";
const std::string NameTag = "name";
const std::string LabelTag = "label";
const std::string ValueTag = "value";
const std::string SelectTag = "select";
const std::string OptionTag = "option";
const std::string RadioTag = "radio";
const std::string TextTag = "text";
const std::string PasswordTag = "password";
const std::string SSOTokenTag = "sso";
const std::string HiddenTag = "hidden";
const std::string SubmitTag = "submit";
const std::string ContinueTag = "Continue";
const std::string ErrorTag = "error";
const std::string MessageTag = "message";
const std::string UriTag = "uri";
const std::string CaTag = "ca";
const std::string StatusTag = "status";
const std::string HrefTag = "href";
const std::string EnabledTag = "enabled";
const std::string QDKTag = "qdk";
const std::string QDKMacTag = "qdkMac";
const std::string TokenTag = "token";
const std::string TicketTag = "ticket";
const std::string StubUrlTag = "stuburl";
const std::string StartUrlTag = "starturl";
const std::string SuccessTag = "success";
const std::string SyspinTag = "syspin";
const std::string PswdExpTag = "password_expiring";
const std::string CertEnrollTag = "certenroll";
// From here to "userpin" are form ids, not element names. On such a form setPromptAttributes shows
// the message as a banner entry instead of the prompt's message line.
const std::string ChallengeTag = "challenge";
const std::string Pin = "pin";
const std::string PswdNewTag = "password_new";
const std::string NextPasscodeTag = "next_passcode";
const std::string NextTokenCodeTag = "next_tokencode";
const std::string UserPinTag = "userpin";
const std::string SsoLoginTag = "sso-login";
const std::string SsoLogoutTag = "sso-logout";
const std::string SsoHashAlgorithmTag = "sso-hash-algorithm";
const std::string SsoV2LoginTag = "sso-v2-login";
const std::string SsoV2LoginFinalTag = "sso-v2-login-final";
const std::string SsoV2LogoutTag = "sso-v2-logout";
const std::string SsoV2LogoutFinalTag = "sso-v2-logout-final";
const std::string SsoV2TokenCookieNameTag = "sso-v2-token-cookie-name";
const std::string SsoV2ErrorCookieNameTag = "sso-v2-error-cookie-name";
const std::string SsoV2BrowserModeTag = "sso-v2-browser-mode";
// The three algorithm names are the exception to exact comparison: getHashAlgorithmType ignores
// their case.
const std::string HashAlgorithmSha256Element = "sha256";
const std::string HashAlgorithmSha384Element = "sha384";
const std::string HashAlgorithmSha512Element = "sha512";
const std::string EmptyString;

std::string Translated(const char* text)
{
    std::string out;
    MsgCatalog::getMessage(text, out);
    return out;
}

// Visible text: anything but blanks, tabs, line ends and NUL.
bool HasVisibleText(const std::string& text)
{
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\0')
            return true;
    return false;
}

// The combo box being collected: a group select or radio buttons.
struct PendingCombo {
    std::string name;
    std::string label;
    // Holds a display text, that is a key of options, not the submitted value. After the element
    // loop, an empty string here means there is no combo box left to add.
    std::string selected;
    std::map<std::string, std::string> options; // display text -> submitted value
    std::map<std::string, PromptEntryBase::GroupAttributes> groups;
    // True from a select element until the first element that is not an option. Option elements
    // count only while it is set, and radio buttons leave it false.
    bool inSelect = false;

    PromptEntry* makeEntry() const { return new PromptEntry(name, label, PROMPT_COMBO, selected, options); }
    // Name and label stay, since the next select or radio element overwrites them. Clearing the
    // selection keeps the step after the element loop from adding the same combo box again.
    void clearValues()
    {
        selected.clear();
        options.clear();
    }
};
} // namespace

std::string ConnectMgr::translateElement(XmlElement* element)
{
    MsgWithArg message;
    return translateElement(element, message);
}

// Builds a catalogue message from the element's text and its numbered parameters, then returns the
// translation. The message is also left filled for the caller, which can look it up again; for a
// null element it stays untouched.
std::string ConnectMgr::translateElement(XmlElement* element, MsgWithArg& message)
{
    if (element == nullptr)
        return {};
    std::string text = element->getElementValue();
    if (!text.empty()) {
        static const std::string kBreak = "<BR>";
        // The search restarts from the beginning each time, and ends because the replacement
        // contains no "<". "a<BR>b" becomes "a\rb"; a lower-case "<br>" is left alone.
        for (size_t at = text.find(kBreak); at != std::string::npos; at = text.find(kBreak)) {
            // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic push
            #pragma GCC diagnostic ignored "-Wrestrict"
            #endif
            text.replace(at, kBreak.size(), "\r");
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic pop
            #endif
        }
        // Removes a single trailing line end, before the text is used to look up the catalogue.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
    }
    message.setMessage(text.c_str());
    NVAttributes* attributes = element->getElementAttributes();
    const size_t count = attributes->numAttributes();
    // Parameters are numbered from 1 and looked for up to one less than the attribute count, which
    // presumes at least one other attribute. With id, param1 and param2 the count is 3, so i takes
    // 1 and 2. A missing number is skipped, not filled with a blank.
    for (size_t i = 1; count > 1 && i < count; ++i) {
        const std::string name = "param" + std::to_string(i);
        if (attributes->hasAttribute(name))
            message.addArgument(attributes->getAttributeValue(name));
    }
    std::string out;
    MsgCatalog::getMessage(message, out, true);
    return out;
}

// A missing attribute empties the output, so nothing from an earlier element survives in a reused
// string. The returned reference is the output argument itself.
std::string& ConnectMgr::getAttribute(NVAttributes& attributes, XmlElement*, std::string& out,
                                      const std::string& name)
{
    out = attributes.hasAttribute(name) ? attributes.getAttributeValue(name) : EmptyString;
    return out;
}

void ConnectMgr::getNameAttribute(NVAttributes& attributes, XmlElement* element, std::string& out)
{
    getAttribute(attributes, element, out, NameTag);
}

// The label shown is chosen by the element's name through m_promptLabelMap and then translated;
// the gateway's own label attribute only reaches the log. An unknown name gives an empty label,
// which makes setPromptAttributes reject the form. A new kind of field therefore needs an entry in
// that map first.
void ConnectMgr::getLabelAttribute(NVAttributes& attributes, XmlElement* element, std::string& out)
{
    std::string name;
    getAttribute(attributes, element, name, NameTag);
    const auto found = m_promptLabelMap.find(name);
    if (found == m_promptLabelMap.end()) {
        HVX_LOG_RC('E', "ConnectMgr::getLabelAttribute", GLOBAL_ERROR_UNEXPECTED,
                   "authentication name not found.  label value =  %s, label name = %s",
                   attributes.getAttributeValue(LabelTag).c_str(), name.c_str());
        out.clear();
        return;
    }
    out = Translated(found->second.c_str());
}

// The output is set on every path: an unknown name yields HASH_ALG_NONE together with a nonzero
// result, so the caller must check the result before using it.
long ConnectMgr::getHashAlgorithmType(const std::string& text, eHashAlg& algorithm)
{
    if (strcasecmp(text.c_str(), HashAlgorithmSha256Element.c_str()) == 0) {
        algorithm = HASH_ALG_SHA256;
    } else if (strcasecmp(text.c_str(), HashAlgorithmSha384Element.c_str()) == 0) {
        algorithm = HASH_ALG_SHA384;
    } else if (strcasecmp(text.c_str(), HashAlgorithmSha512Element.c_str()) == 0) {
        algorithm = HASH_ALG_SHA512;
    } else {
        algorithm = HASH_ALG_NONE;
        HVX_LOG_DEBUG('E', "Unsupported algorithm type %s", text.c_str());
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    return 0;
}

// Copies field values by name between two prompt sets. With addMissing the target gains the fields
// it lacks; without it only fields the target already has are filled. The password is never
// copied, and of the types other than input and combo only the secondary password is.
void ConnectMgr::copySDIAttributes(ConnectPromptInfo& from, ConnectPromptInfo& to, bool addMissing)
{
    std::list<std::string> names;
    from.getListPromptNames(names);
    for (const std::string& name : names) {
        if (name == PromptEntry::Password)
            continue;
        const PromptEntry* source = from.getPromptEntry(name);
        if (source == nullptr)
            continue;
        const PromptType type = source->getPromptType();
        if (type != PROMPT_INPUT && type != PROMPT_COMBO && name != PromptEntry::SecondaryPassword)
            continue;
        if (PromptEntry* target = to.getPromptEntry(name)) {
            target->setValue(source->getValue());
        } else if (addMissing) {
            // The name doubles as the label and a combo's options are not carried over, so an
            // entry made here serves to hold a value, not to be displayed.
            to.addPromptEntry(new PromptEntry(name, name, type, source->getValue(), {}));
        }
    }
}

// Makes one pass over the elements in document order, then adds an unfinished combo box, applies
// remembered values, handles the error and lets the SDI manager adjust the result. Later elements
// depend on state left by earlier ones, and each closing step on the one before, so neither order
// can be changed freely. A false return in mid-loop leaves the prompt and the connection record
// partly filled.
bool ConnectMgr::setPromptAttributes(XmlIfcMgr& form, ConnectPromptInfo& prompt)
{
    ConnectIfcData& record = m_ConnectIfcData;
    prompt.reset();
    prompt.setSubmitButtonName(Translated("Connect"));

    // What a page that token software answers by itself must not lose.
    ConnectPromptInfo scratch{std::string()};
    if (m_pSDIMgr != nullptr && m_pSDIMgr->IsRSATokenSoftwareAvailable())
        copySDIAttributes(prompt, scratch, true);

    // This member collects the form's hidden fields. It is emptied first, with the banner text and
    // the enrollment CA, so that a form lacking them does not inherit those of the previous one.
    m_ConnectPromptInfo.reset();
    m_bannerText.clear();
    record.setEnrollmentCAHref("");
    record.setUseEnrollmentCA(false);

    std::string formId;
    std::string authType;
    // These four flags stay set once any auth element has carried the matching id, whereas formId
    // holds only the latest one. After "success" followed by another id, success is still true.
    bool success = false;
    bool systemPin = false;
    bool passwordExpiring = false;
    bool certEnroll = false;
    PendingCombo combo;
    // The text id picks the case in processAuthError. It stays "-1" for an error without an id,
    // although the prompt then receives the number 24.
    std::string errorId = "-1";
    std::string errorMessage;
    std::string errorUri;
    bool tokenRejected = false;
    std::shared_ptr<UserPreferences> user = getUserPreferences();
    const bool aggAuth = isAggAuthEnabled();
    ConnectIfc* exchange = getConnectIfc();
    // Without a connection interface, plain HTTP counts as allowed.
    const bool httpNotAllowed = exchange != nullptr && exchange->isHttpNotAllowed();

    const std::list<XmlElement*> elements = form.getElementList();
    for (XmlElement* element : elements) {
        if (element == nullptr)
            continue;
        const std::string name = element->getElementName();
        NVAttributes& attributes = *element->getElementAttributes();
        const auto has = [&attributes](const std::string& key) { return attributes.hasAttribute(key); };
        const auto value = [&attributes](const std::string& key) { return attributes.getAttributeValue(key); };

        // The title depends on flags set by auth elements, so the auth element has to come before
        // the banner to influence it. On a system PIN form the text becomes the prompt's message,
        // and no banner entry is made.
        if (name == "banner" && !element->getElementValue().empty()) {
            const std::string text = translateElement(element);
            if (systemPin) {
                prompt.setMessage(text);
            } else {
                const char* label = passwordExpiring ? "Change Password"
                                    : certEnroll     ? "Certificate Enrollment"
                                                     : "Connection Banner";
                prompt.addPromptEntry(new PromptEntry(PromptEntry::Banner, Translated(label), PROMPT_BANNER, text, {}));
            }
        }

        if (name == QDKTag) {
            // Once the token is verified, the event has fired or the API is in use, the stored
            // token and ticket must not be replaced by those of a later form. The element below is
            // held back by verification alone.
            if (record.isQDKTokenVerified() || record.hasQDKEventFired() || record.getUseQdkApi())
                continue;
            if (has(TokenTag))
                record.m_qdkToken = value(TokenTag);
            if (has(TicketTag))
                record.m_qdkTicket = value(TicketTag);
        } else if (name == QDKMacTag) {
            if (record.isQDKTokenVerified())
                continue;
            if (has(StubUrlTag))
                record.m_qdkStubURL = value(StubUrlTag);
            if (has(StartUrlTag))
                record.m_qdkStartURL = value(StartUrlTag);
        } else if (name == AuthTag) {
            if (has(IdTag)) {
                formId = value(IdTag);
                success = success || formId == SuccessTag;
                systemPin = systemPin || formId == SyspinTag;
                passwordExpiring = passwordExpiring || formId == PswdExpTag;
                certEnroll = certEnroll || formId == CertEnrollTag;
            }
            if (has(TypeTag))
                authType = value(TypeTag);
        } else if (name == InputTag) {
            if (value(TypeTag) == SubmitTag && value(NameTag) == ContinueTag && has(TypeTag) && has(NameTag))
                prompt.setSubmitButtonName(Translated("Continue"));
        } else if (name == FormTag) {
            if (has(ActionTag))
                record.setLocation(value(ActionTag));
            // Only lower-case "post" and "get" are accepted, and anything else rejects the whole
            // form. A form without a method leaves the opcode as it was.
            if (has(MethodTag)) {
                const std::string method = value(MethodTag);
                if (method == "post") {
                    record.setOpcode(OPERATION_POST);
                } else if (method == "get") {
                    record.setOpcode(OPERATION_GET);
                } else {
                    HVX_LOG_DEBUG('E', "Invalid method received.");
                    return false;
                }
            }
        }

        // Runs in addition to the banner handling above: on a success form the text is also kept
        // in m_bannerText. Of several banners the last one that is not empty remains.
        if (success && name == "banner") {
            const std::string text = translateElement(element);
            if (!text.empty())
                m_bannerText = text;
        }

        if (name == CaTag) {
            if (has(StatusTag) && has(HrefTag)) {
                // The CA is offered only if its status is exactly "enabled" and the connection
                // interface does not rule out plain HTTP. Otherwise the address cleared at the
                // start stays empty.
                if (value(StatusTag) == EnabledTag && !httpNotAllowed) {
                    HVX_LOG_DEBUG('I', "The certificate authority is enabled on the secure gateway.");
                    prompt.setHasEnrollmentCA(true);
                    record.setEnrollmentCAHref(value(HrefTag));
                } else {
                    HVX_LOG_DEBUG('I', "The certificate authority is disabled on the secure gateway.");
                }
            } else {
                HVX_LOG_DEBUG('W', "Secure Gateway Local CA missing status or href tags");
            }
        }

        const std::string raw = element->getElementValue();
        if (name == SsoLoginTag || name == SsoV2LoginTag) {
            record.m_ssoLoginURL = raw;
            // Only the older element requests automatic login. A text, password or sso input
            // further on sets the prompt type again, so this holds only for a form without such
            // fields after it.
            if (name == SsoLoginTag)
                prompt.setConnectPromptType(CONNECT_PROMPT_SSO_AUTO_LOGIN);
        } else if (name == SsoLogoutTag || name == SsoV2LogoutTag) {
            record.m_ssoLogoutURL = raw;
        } else if (name == SsoV2LoginFinalTag) {
            record.m_ssoLoginFinalURL = raw;
        } else if (name == SsoV2LogoutFinalTag) {
            record.m_ssoLogoutFinalURL = raw;
        } else if (name == SsoV2TokenCookieNameTag) {
            record.m_ssoTokenCookieName = raw;
        } else if (name == SsoV2ErrorCookieNameTag) {
            record.m_ssoErrorCookieName = raw;
        } else if (name == SsoV2BrowserModeTag) {
            record.m_ssoBrowserMode = raw;
        } else if (name == SsoHashAlgorithmTag) {
            eHashAlg algorithm = HASH_ALG_NONE;
            // Keeps the highest value seen, so the order in which the gateway lists its algorithms
            // does not matter. This relies on the enumerators of eHashAlg rising with preference.
            // An unsupported name leaves the record unchanged.
            if (getHashAlgorithmType(raw, algorithm) == 0 && algorithm > record.m_hashAlgorithm)
                record.m_hashAlgorithm = algorithm;
        }

        // The first error wins: once it is recorded, later error and message elements are ignored.
        // A message that came before the error can still be replaced by it.
        if ((name == ErrorTag || name == MessageTag) && !prompt.hasAuthenticationError()) {
            MsgWithArg message;
            const std::string text = translateElement(element, message);
            if (HasVisibleText(text)) {
                // If a banner entry already exists, the text goes to the message line even on the
                // challenge forms, so a second banner is not added.
                if (prompt.getPromptEntry(PromptEntry::Banner) != nullptr) {
                    prompt.setMessage(text);
                } else if (formId == ChallengeTag || formId == Pin || formId == PswdNewTag ||
                           formId == NextPasscodeTag || formId == NextTokenCodeTag || formId == UserPinTag) {
                    prompt.addPromptEntry(new PromptEntry(PromptEntry::Banner, Translated("Authentication Message"),
                                                          PROMPT_BANNER, text, {}));
                    prompt.setMessage(" ");
                } else {
                    prompt.setMessage(text);
                }
            }
            if (name == ErrorTag) {
                std::string id = "24";
                if (record.hasQDKToken() && record.getProcessedQDKData() == 0)
                    record.setVerifyQDKTokenOnly();
                if (has(IdTag)) {
                    id = value(IdTag);
                    MsgCatalog::getMessage(message, errorMessage, true);
                    errorId = id;
                }
                if (has(UriTag)) {
                    // The link stays on the gateway: a path, never another host.
                    std::string path = value(UriTag);
                    // A uri of "help" becomes "/help" and an empty one becomes "/", so the host
                    // part of the URL is always ended before the gateway's text begins.
                    if (path.empty() || path.front() != '/')
                        path.insert(path.begin(), '/');
                    errorUri = record.getHostURL() + path;
                }
                // atoi gives 0 for an id that does not start with a number. The number is what the
                // check for 98 further down reads, while processAuthError works from the text.
                prompt.setAuthenticationError(std::atoi(id.c_str()));
                prompt.setAuthenticationErrorMessage(text);
                CAppLog::LogMessage(MID_QRNAPI_I_ERROR_MESSAGE_RECEIVED_FROM_SG, text.c_str());
            }
        }

        if (combo.inSelect && name == OptionTag) {
            const std::string display = raw;
            // The first option with a display text is the provisional choice, so the combo box has
            // a selection even if none is marked.
            if (combo.selected.empty())
                combo.selected = display;
            PromptEntryBase::GroupAttributes group;
            if (has(ValueTag)) {
                combo.options[display] = value(ValueTag);
            } else {
                combo.options[display] = display;
                if (has("selected")) {
                    combo.selected = display;
                    // getAutomaticPreferences later writes the default group into this combo box.
                    // Storing the gateway's choice as that default keeps the remembered group from
                    // overriding it.
                    if (user)
                        user->setDefaultGroup(display);
                    group.bSDIAuth = SDIMgr::IsAuthTypeSDI(authType);
                }
            }
            // Each rule is touched only if its attribute is present, and otherwise keeps the
            // default of GroupAttributes. The flags read differently: "noaaa" must be "0" for
            // authentication to be required, the editable ones are true for anything but "false",
            // and "second-auth" only for "1". An auth-type here overrides the one taken from the
            // form.
            if (has("noaaa"))
                group.bAuthRequired = value("noaaa") == "0";
            if (has("auth-type"))
                group.bSDIAuth = SDIMgr::IsAuthTypeSDI(value("auth-type"));
            if (has("username"))
                group.username = value("username");
            if (has("username_editable"))
                group.bUsernameEditable = value("username_editable") != "false";
            if (has("second-auth"))
                group.bSecondAuth = value("second-auth") == "1";
            if (has("secondary_username"))
                group.secondaryUsername = value("secondary_username");
            if (has("secondary_username_editable"))
                group.bSecondaryUsernameEditable = value("secondary_username_editable") != "false";
            // Uses the same key as the options map, so the rules can be found by the text the user
            // picks. Two options with equal text share one entry, and the later one wins.
            combo.groups[display] = group;
            continue;
        }
        // The first element that is not an option closes the select. The group entry goes in
        // before this element is handled further, and since there is no continue, an input that
        // ends the list still becomes a field below.
        if (combo.inSelect) {
            PromptEntry* entry = combo.makeEntry();
            entry->setGroupAttributesMap(combo.groups);
            entry->setEntryGroup(true);
            prompt.insertPromptEntry(entry);
            combo.clearValues();
            combo.inSelect = false;
        } else if (name == SelectTag) {
            if (!combo.selected.empty())
                HVX_LOG_DEBUG('E', "Multiple selection object (i.e. combox) not currently supported.");
            getAttribute(attributes, element, combo.name, NameTag);
            getLabelAttribute(attributes, element, combo.label);
            combo.inSelect = true;
            if (combo.label.empty()) {
                HVX_LOG_DEBUG('E', "Empty or invalid label received.");
                return false;
            }
        }

        // The select element itself stops here even if it has a type, because inSelect was set
        // just above.
        if (!has(TypeTag) || combo.inSelect)
            continue;
        const std::string type = value(TypeTag);
        if (type == TextTag || type == SSOTokenTag || type == PasswordTag) {
            std::string entryName;
            std::string label;
            getAttribute(attributes, element, entryName, NameTag);
            getLabelAttribute(attributes, element, label);
            if (label.empty()) {
                HVX_LOG_DEBUG('E', "Empty or invalid label received.");
                return false;
            }
            PromptEntryBase::SingleAttributes single;
            single.bSecondAuth = value("second-auth") == "1";
            PromptType promptType = type == PasswordTag ? PROMPT_PASSWORD : PROMPT_INPUT;
            // The addresses and cookie names come from the connection record, so the sso elements
            // must precede this input in the form. An element the form leaves out keeps the value
            // the record already held.
            if (type == SSOTokenTag) {
                promptType = PROMPT_SSO;
                single.ssoLoginURL = record.m_ssoLoginURL;
                single.ssoLoginFinalURL = record.m_ssoLoginFinalURL;
                single.ssoTokenCookieName = record.m_ssoTokenCookieName;
                single.ssoErrorCookieName = record.m_ssoErrorCookieName;
                single.bExternalBrowser = record.isSsoBrowserModeExternal();
                // The login may visit only the hosts of the login page, of the final page and of
                // the gateway. The set merges equal hosts.
                single.allowedHosts.insert(URL(record.m_ssoLoginURL).getHostFragment());
                single.allowedHosts.insert(URL(record.m_ssoLoginFinalURL).getHostFragment());
                single.allowedHosts.insert(record.getHost());
                single.userAgent = PXUserAgent::GenerateUserAgent(PX_USERAGENT_SINGLE_SIGN_ON);
                HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "browser mode: %s", record.m_ssoBrowserMode.c_str());
                // Checked before the entry is allocated, so this early return leaves nothing
                // behind to free.
                if (record.m_ssoLoginURL.empty()) {
                    HVX_LOG_DEBUG('E', "got sso input but no sso login url element.");
                    return false;
                }
            }
            auto* entry = new PromptEntry(entryName, label, promptType, raw, {});
            // With aggregate authentication the form says whether a field is disabled. Without it,
            // a field that arrives with a value is taken as fixed and only an empty one can be
            // edited. Disabled fields are also skipped when remembered values are filled in.
            entry->setEnabled(aggAuth ? value("disabled") != "true" : raw.empty());
            entry->setSingleAttributes(single);
            // Set for each such input, so the last one decides. It depends on the login address in
            // the record, not on this field's own type: a password field next to a single sign-on
            // address also yields the SSO form.
            prompt.setConnectPromptType(record.m_ssoLoginURL.empty() ? CONNECT_PROMPT_CREDENTIALS
                                                                     : CONNECT_PROMPT_SSO_FORM);
            if (promptType == PROMPT_SSO)
                entry->setVisible(false);
            prompt.addPromptEntry(entry);
        } else if (type == HiddenTag) {
            std::string entryName;
            getAttribute(attributes, element, entryName, NameTag);
            // Hidden fields are kept out of the set the application shows. The SDI manager
            // receives this collection as well, in the ProcessPromptData calls below.
            m_ConnectPromptInfo.addPromptEntry(
                new PromptEntry(entryName, entryName, PROMPT_HIDDEN, value(ValueTag), {}));
        } else if (type == RadioTag) {
            // Every radio button adds one option to a shared combo box, whose name and label come
            // from the last button read. A button lacking a value or a label adds no option, and
            // the first label that is not empty becomes the selection.
            getAttribute(attributes, element, combo.name, NameTag);
            getLabelAttribute(attributes, element, combo.label);
            if (combo.label.empty()) {
                HVX_LOG_DEBUG('E', "Empty or invalid label received.");
                return false;
            }
            if (has(ValueTag) && has(LabelTag)) {
                const std::string optionLabel = value(LabelTag);
                combo.options[optionLabel] = value(ValueTag);
                if (combo.selected.empty() && !optionLabel.empty())
                    combo.selected = optionLabel;
            }
        }
    }

    // Adds what is still pending: a select that was the last thing in the form, or the collected
    // radio buttons. The flag tells them apart, as only a select is a group list with rules per
    // group. A select closed earlier has cleared its selection and is not added twice.
    if (!combo.selected.empty()) {
        PromptEntry* entry = combo.makeEntry();
        if (combo.inSelect) {
            entry->setEntryGroup(true);
            entry->setGroupAttributesMap(combo.groups);
            prompt.insertPromptEntry(entry);
        } else {
            prompt.addPromptEntry(entry);
        }
        combo.clearValues();
    }

    // Has to follow the step above, or a group list at the end of the form would miss its
    // remembered value. It also has to precede the tunnel group below, which is read from the
    // entry's final value.
    if (user)
        getAutomaticPreferences(*user, prompt);

    // Each pointer is null if the form has no such field. They are looked up only now, when all
    // the form's entries have been added.
    PromptEntry* groupEntry = prompt.getPromptEntry(PromptEntry::GroupList);
    PromptEntry* usernameEntry = prompt.getPromptEntry(PromptEntry::Username);
    PromptEntry* passwordEntry = prompt.getPromptEntry(PromptEntry::Password);
    if (!aggAuth && groupEntry != nullptr)
        prompt.setTunnelGroup(groupEntry->getValue());

    // Must run before the SDI step, because it sets the tokenRejected flag passed on there.
    if (prompt.hasAuthenticationError())
        processAuthError(errorId, errorMessage, errorUri, tokenRejected, prompt);

    if (prompt.getAuthenticationError() != 98 && m_pSDIMgr != nullptr) {
        const std::string before = prompt.getMessage();
        std::string message = before;
        long rc = 0;
        // A group list brings its own authentication rules, so its entry is passed on; without
        // one, the form's id and authentication type take its place. A nonzero result is only
        // logged, and the prompt is used as it stands.
        if (groupEntry != nullptr) {
            rc = m_pSDIMgr->ProcessPromptData(tokenRejected, *groupEntry, usernameEntry, passwordEntry, message,
                                              m_ConnectPromptInfo);
            if (rc != 0)
                HVX_LOG_RC('E', "SDIMgr::processPromptData", rc, "Group List");
        } else {
            rc = m_pSDIMgr->ProcessPromptData(tokenRejected, formId, authType, usernameEntry, passwordEntry, message,
                                              m_ConnectPromptInfo);
            if (rc != 0)
                HVX_LOG_RC('E', "SDIMgr::processPromptData", rc, "Group URL");
        }
        // The SDI manager works on a copy of the message. A changed text is taken over only when
        // there is no authentication error, so it cannot replace the error the user has to see.
        if (!prompt.hasAuthenticationError() && message != before)
            prompt.setMessage(message);
        // Passing false fills only fields this form has, so the automatic answer does not add
        // fields the gateway did not ask for.
        if (m_pSDIMgr->isAutoRespond())
            copySDIAttributes(scratch, prompt, false);
    }
    return prompt.valid();
}
