// The login the agent relays while it runs an IKEv2 exchange: each request
// is answered at most once, against the request it answers, and the answer
// is sealed with the session's keys. Aggregate-auth documents go through the
// gateway reply dispatcher; EAP credential requests become a prompt.
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/UserPreferences.h"
#include "connect/ConnectMgr.h"
#include "crypto/CDataCrypt.h"
#include "foundation/CAppLog.h"
#include "foundation/MsgCatalog.h"
#include "connect/SDIMgr.h"
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CIpcMessage.h"
#include "ipc/UserAuthenticationTlv.h"

namespace {
// Serves the login requests that the agent relays during IKEv2. The process methods decode the
// request held in m_pPendingUserAuthTlv and either build an answer at once or show the user a
// prompt, leaving the request pending until sendResponseIkev2 comes back with the input. Reading
// leaves the pending request in place, while answering takes it away, so whatever is needed from a
// request must be read before it is answered. The send methods differ in the setter they run;
// building, sealing and sending are shared.
constexpr ResponseType kResponsePostureFailed = static_cast<ResponseType>(9);
constexpr ResponseType kResponseHttpsNotAllowed = static_cast<ResponseType>(16);
constexpr ResponseType kResponseServerCertUntrusted = static_cast<ResponseType>(17);
constexpr ResponseType kResponseWaitingForAuthentication = static_cast<ResponseType>(27);
const std::string kVerifyPassword = "verify_password";

// A prompt without a group list counts as too few groups, whatever the threshold. The callers pass
// 2, because a single group leaves the user nothing else to choose.
bool HasSeveralGroups(const ConnectPromptInfo& prompt, unsigned least)
{
    const PromptEntry* groups = prompt.getPromptEntry(PromptEntry::GroupList);
    return groups != nullptr && groups->GetGroupAttributesCount() >= least;
}

// A missing entry yields a static empty string, so the reference handed back for it stays valid
// after the call and callers need no null test.
const std::string& ValueOf(const ConnectPromptInfo& prompt, const std::string& name)
{
    static const std::string kNone;
    const PromptEntry* entry = prompt.getPromptEntry(name);
    return entry != nullptr ? entry->getValue() : kNone;
}
} // namespace

// ---- Answers -------------------------------------------------------------------

long ConnectMgr::answerPendingUserAuth(const char* setter, const std::function<long(UserAuthenticationTlv&)>& fill)
{
    // This is also what stops a second answer: the first one clears the pointer, so a later call
    // ends here with the not-initialized error.
    if (m_pPendingUserAuthTlv == nullptr) {
        HVX_LOG_RC('E', "ConnectMgr::answerPendingUserAuth", CONNECTMGR_ERROR_NOT_INITIALIZED,
                   "No Response Info for response");
        return CONNECTMGR_ERROR_NOT_INITIALIZED;
    }
    // Taken as a copy because the frame it comes from is destroyed next, while the answer still
    // has to be tied to this request.
    const CIpcResponseInfo request = m_pPendingUserAuthTlv->responseInfo();
    // Consumed whether or not the answer can be built: never answered twice.
    m_pPendingUserAuthTlv->destroyIpcMessage();
    m_pPendingUserAuthTlv = nullptr;

    // Starts as an error, so the answer counts as built only when the constructor reports success
    // through this variable.
    long rc = CONNECTMGR_ERROR_UNKNOWN;
    UserAuthenticationTlv answer(rc, request, CDataCrypt::CreateDataCrypt);
    if (rc != 0) {
        HVX_LOG_ERROR("UserAuthenticationTlv::UserAuthenticationTlv", rc);
        return rc;
    }
    // The callback sets the one payload that differs between the send methods. If it fails nothing
    // is sent, and the request is already gone, so the caller cannot try again with other data.
    rc = fill(answer);
    if (rc != 0) {
        HVX_LOG_ERROR(setter, rc);
        return rc;
    }
    return sendUserAuthenticationTlvToAgent(answer);
}

// Decodes the pending request and lets the callback copy out what it needs. The request is not
// consumed, so it can be read again or answered afterwards. Results travel through variables the
// callback captures, and they are meaningful only when the return value is 0.
long ConnectMgr::readPendingUserAuth(const char* getter,
                                     const std::function<long(const UserAuthenticationTlv&)>& read)
{
    if (m_pPendingUserAuthTlv == nullptr) {
        HVX_LOG_ERROR(getter, CONNECTMGR_ERROR_NOT_INITIALIZED);
        return CONNECTMGR_ERROR_NOT_INITIALIZED;
    }
    long rc = 0;
    const UserAuthenticationTlv request(rc, *m_pPendingUserAuthTlv, CDataCrypt::CreateDataCrypt);
    // The callback runs only on a request that decoded. A failure of either step is logged once,
    // under the getter's name.
    if (rc == 0)
        rc = read(request);
    if (rc != 0)
        HVX_LOG_ERROR(getter, rc);
    return rc;
}

// Turns the finished answer into an IPC frame and hands it to the agent. The frame belongs to this
// method from getIpcMessage on and is destroyed here, whether or not sending worked.
long ConnectMgr::sendUserAuthenticationTlvToAgent(UserAuthenticationTlv& answer)
{
    CIpcMessage* frame = nullptr;
    long rc = answer.getIpcMessage(frame);
    if (rc != 0) {
        HVX_LOG_ERROR("UserAuthenticationTlv::getIpcMessage", rc);
        return rc;
    }
    // A success code with no frame is treated as an error of its own, since the frame is
    // dereferenced just below.
    if (frame == nullptr) {
        HVX_LOG_RC('E', "UserAuthenticationTlv::getIpcMessage", CONNECTMGR_ERROR_NULL_POINTER,
                   "UserAuthenticationTlv::getIpcMessage return pIpcMessage equal to NULL");
        return CONNECTMGR_ERROR_NULL_POINTER;
    }
    rc = m_AgentIfc.SendIpcMessageToAgent(*frame);
    // Released before the send result is looked at, so that the failure path does not leak the
    // frame.
    frame->destroyIpcMessage();
    if (rc != 0)
        HVX_LOG_ERROR("AgentIfc::sendIpcMessageToAgent", rc);
    return rc;
}

// Answers with an aggregate-auth document. Capturing by reference is sound here because
// answerPendingUserAuth runs the callback before it returns and does not keep it.
long ConnectMgr::sendAggAuthResponseToAgent(const std::string& document, bool withClientCert, bool bannerAccepted,
                                            bool withSecondCert)
{
    return answerPendingUserAuth("UserAuthenticationTlv::SetAggAuthResponse", [&](UserAuthenticationTlv& answer) {
        return answer.SetAggAuthResponse(document, withClientCert, bannerAccepted, withSecondCert);
    });
}

long ConnectMgr::sendEapCredentialsResponseToAgent(const std::string& identity, const std::string& password)
{
    return answerPendingUserAuth("UserAuthenticationTlv::SetEapCredentialsResponse",
                                 [&](UserAuthenticationTlv& answer) {
                                     return answer.SetEapCredentialsResponse(identity, password);
                                 });
}

// Answers with the chosen certificate's details, then remembers its thumbprint in the preferences.
// The flag secondCert selects both the setter and the name used in the log, so the two choices
// must be kept in step.
long ConnectMgr::sendCertThumbprintResponseToAgent(const CCertificateInfoTlv& info, bool secondCert)
{
    long rc = answerPendingUserAuth(secondCert ? "UserAuthenticationTlv::SetAggAuthCertThumbprintResponse"
                                               : "UserAuthenticationTlv::SetCertThumbprintResponse",
                                    [&](UserAuthenticationTlv& answer) {
                                        return secondCert ? answer.SetAggAuthCertThumbprintResponse(info)
                                                          : answer.SetCertThumbprintResponse(info);
                                    });
    // The thumbprint is remembered only when the answer went out, so a certificate the agent was
    // never told about does not become the stored one.
    if (rc != 0)
        return rc;
    std::string thumbprint;
    // An error from here on comes after the answer was sent. A non-zero return therefore does not
    // mean that the request is still open.
    rc = info.GetThumbprint(thumbprint);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::GetThumbprint", rc);
        return rc;
    }
    // Only the first certificate is stored. The preference holds one client thumbprint, and the
    // second certificate's would replace it.
    if (!secondCert) {
        if (std::shared_ptr<UserPreferences> user = getUserPreferences())
            user->setClientCertThumbprint(thumbprint);
    }
    return 0;
}

// Tells the agent that no certificate can be offered. The status travels in place of the
// certificate details, through the setter that matches the kind of request.
long ConnectMgr::sendCertThumbprintFailureResponseToAgent(long status, bool secondCert)
{
    return answerPendingUserAuth(secondCert ? "UserAuthenticationTlv::SetAggAuthCertThumbprintFailureResponse"
                                            : "UserAuthenticationTlv::SetCertThumbprintFailureResponse",
                                 [&](UserAuthenticationTlv& answer) {
                                     return secondCert ? answer.SetAggAuthCertThumbprintFailureResponse(status)
                                                       : answer.SetCertThumbprintFailureResponse(status);
                                 });
}

long ConnectMgr::sendCertSigningResponseToAgent(const std::vector<unsigned char>& signature,
                                                const CCertificateInfoTlv& info)
{
    return answerPendingUserAuth("UserAuthenticationTlv::SetCertSigningResponse", [&](UserAuthenticationTlv& answer) {
        return answer.SetCertSigningResponse(signature, info);
    });
}

long ConnectMgr::sendCertSigningFailureResponseToAgent(long status)
{
    return answerPendingUserAuth("UserAuthenticationTlv::SetCertSigningFailureResponse",
                                 [&](UserAuthenticationTlv& answer) {
                                     return answer.SetCertSigningFailureResponse(status);
                                 });
}

long ConnectMgr::sendAuthCompleteResponseToAgent(long status)
{
    return answerPendingUserAuth("UserAuthenticationTlv::SetAuthCompleteResponse", [&](UserAuthenticationTlv& answer) {
        return answer.SetAuthCompleteResponse(status);
    });
}

long ConnectMgr::sendServerCertResponseToAgent(long status)
{
    return answerPendingUserAuth("UserAuthenticationTlv::SetServerCertResponse", [&](UserAuthenticationTlv& answer) {
        return answer.SetServerCertResponse(status);
    });
}

// Fails the pending request whatever its kind. It takes two passes: the type is read while the
// request still exists, then the answer is built, which consumes the request. When a new request
// arrives early, processUserAuthenticationIpcMessage calls this before storing the new one, so the
// failure goes to the older request.
long ConnectMgr::sendUserAuthFailureResponseToAgent(long status)
{
    UserAuthenticationTlv::USERAUTHTYPE type{};
    const long rc = readPendingUserAuth("UserAuthenticationTlv::getUserAuthType",
                                        [&](const UserAuthenticationTlv& request) {
                                            return request.getUserAuthType(type);
                                        });
    // With nothing pending the pointer is null, and the dropping code below would dereference it.
    if (rc == CONNECTMGR_ERROR_NOT_INITIALIZED)
        return rc;
    if (rc != 0) {
        // Without its type the request cannot be answered; it is dropped.
        m_pPendingUserAuthTlv->destroyIpcMessage();
        m_pPendingUserAuthTlv = nullptr;
        return rc;
    }
    // Every kind's failure answer is its type and the status code.
    return answerPendingUserAuth("UserAuthenticationTlv::setStatusCode", [&](UserAuthenticationTlv& answer) {
        // The type goes in first, and the status is set only if the type was accepted; otherwise
        // the type's error is returned and nothing is sent.
        const long typeRc = answer.setUserAuthType(type);
        return typeRc != 0 ? typeRc : answer.setStatusCode(status);
    });
}

// ---- Relayed aggregate-auth documents --------------------------------------------

long ConnectMgr::processAggAuthRequest()
{
    setIkeAttemptState(3);
    // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wrestrict"
    #endif
    // processEapCredentials clears this marker again, so it follows whichever of the two kinds of
    // request was handled last.
    m_AggAuth.m_aggAuthMarker = "1";
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic pop
    #endif
    std::string document;
    long rc = readPendingUserAuth("UserAuthenticationTlv::GetAggAuthRequest",
                                  [&](const UserAuthenticationTlv& request) {
                                      return request.GetAggAuthRequest(document);
                                  });
    if (rc != 0)
        return rc;
    std::string answer;
    bool withClientCert = false;
    // Starts as accepted, so a login without a banner is reported that way. Only a banner that was
    // refused or could not be shown turns it to false.
    bool bannerAccepted = true;
    bool withSecondCert = false;
    rc = processResponseStringFromSGIkev2(document, answer, withClientCert, bannerAccepted, withSecondCert);
    // Cleared before the result is tested, so the document does not linger on the failure path
    // either.
    SecureString<std::string>::Reset(document);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::processResponseStringFromSGIkev2", rc);
        return rc;
    }
    // Empty has two meanings here: a form is waiting for the user and the request is still
    // pending, or sendResponse was called on the way and has dealt with the answer itself. In
    // neither case is there anything to send from this method.
    if (answer.empty())
        return 0; // answered once the user has submitted
    rc = sendAggAuthResponseToAgent(answer, withClientCert, bannerAccepted, withSecondCert);
    SecureString<std::string>::Reset(answer);
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::sendAggAuthResponseToAgent", rc);
    return rc;
}

// Works through one relayed document and decides what happens next. A return of 0 with text in
// answer means send it now; 0 with an empty answer means nothing is to be sent by the caller. The
// cases are tried in order: processing failed, login finished with a session token, token passcode
// answered automatically, and last a form for the user.
long ConnectMgr::processResponseStringFromSGIkev2(const std::string& document, std::string& answer,
                                                  bool& withClientCert, bool& bannerAccepted, bool& withSecondCert)
{
    ConnectIfcData& record = m_ConnectIfcData;
    // The braces matter: with parentheses this line would declare a function instead of a prompt
    // with an empty title.
    ConnectPromptInfo prompt{std::string()};
    if (!processResponseStringFromSG(document, prompt, answer, withClientCert, withSecondCert)) {
        HVX_LOG_ERROR("ConnectMgr::processResponseStringFromSG", CONNECTMGR_ERROR_UNABLE_TO_PROCESS_AGGAUTH);
        // The record's response type tells why processing failed. Three types get their own
        // message or log line and then a reset of the manager; every other type returns the same
        // error without the reset.
        const ResponseType type = record.getResponseType();
        if (type == kResponsePostureFailed) {
            m_ClientCallsCB.notice(logAndRetreiveQDKOrPosturonErrorText(), MSGTYPE_ERROR, true);
        } else if (type == kResponseHttpsNotAllowed) {
            HVX_LOG_DEBUG('E', "HTTPS access to the gateway is not allowed due to gateway policy; the client services "
                               "port is disabled.  QDK cannot run.");
            m_ClientCallsCB.notice("A VPN connection is not allowed due to administrative policy.  HTTPS access to "
                                   "the secure gateway is not allowed during IPsec connections.  This prevents file "
                                   "downloads and does not allow Veltrane Posturon to run.",
                                   MSGTYPE_ERROR, true);
            HVX_LOG_DEBUG('E', "%s", logAndRetreiveQDKOrPosturonErrorText().c_str());
        } else if (type == kResponseServerCertUntrusted) {
            HVX_LOG_DEBUG('E', "HTTPS access to the gateway is not allowed because the server certificate is not "
                               "trusted.");
        } else {
            return CONNECTMGR_ERROR_UNABLE_TO_PROCESS_AGGAUTH;
        }
        resetConnectMgr();
        return CONNECTMGR_ERROR_UNABLE_TO_PROCESS_AGGAUTH;
    }

    // A session token means the gateway has accepted the login, so what remains is the banner and
    // the preferences.
    if (m_AggAuth.getSessionToken().length() != 0) {
        if (isLastConnectType(CONNECT_PROMPT_SSO_AUTO_LOGIN))
            m_ClientCallsCB.setWMHint(static_cast<WMHint>(6), static_cast<WMHintReason>(6));
        if (!m_bannerText.empty()) {
            m_ClientCallsCB.notice("Please respond to banner.", MSGTYPE_INFO);
            // Doubles as the verdict: it stays empty when the user accepts, and any text in it is
            // both the refusal and the reason given in the logout document.
            std::string reason;
            const long rc = bannerRequest(m_bannerText, false);
            if (rc != 0) {
                HVX_LOG_ERROR("ConnectMgr::bannerRequest", rc);
                reason = "Failed to display the post-authentication banner.";
            } else if (!m_ClientCallsCB.getUserResponse()) {
                reason = "User rejected the post-authentication banner.";
            }
            bannerAccepted = reason.empty();
            if (!bannerAccepted) {
                // A refused banner is still a successful return. For example, a user who declines
                // leaves bannerAccepted false and a logout document in answer, and
                // processAggAuthRequest sends both to the agent.
                answer = static_cast<const std::string&>(m_AggAuth.CreateLogoutXML(reason));
                return 0;
            }
        }
        // Reached only with no banner or an accepted one, so a login the user turned down does not
        // store preferences.
        if (std::shared_ptr<UserPreferences> user = getUserPreferences())
            user->storeAutomaticPreferences();
        return 0;
    }

    // The passcode is answered without the user. Passing true makes sendResponse skip the token
    // input steps, and it resets the automatic answer after building the response, so the flag
    // does not carry over to the next form.
    if (m_pSDIMgr != nullptr && m_pSDIMgr->isAutoRespond()) {
        sendResponse(prompt, true);
        return 0;
    }
    // Ending the attempt is put off until the prompt has been handed over, so the user gets to see
    // why it ended.
    bool endAttempt = false;
    const bool sbl = m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON);
    // Single sign-on is refused in these two modes. If both apply, the Start Before Logon text and
    // code 1002 win over the command line's 1003.
    if (prompt.getConnectPromptType() == CONNECT_PROMPT_SSO_FORM && (sbl || m_ClientCallsCB.isOperatingMode(OM_CLI))) {
        const std::string message = sbl
                                        ? "The requested authentication type is not supported during Start Before Logon."
                                        : "The requested authentication type is not supported in Pellion CLI.";
        errorNotice(message, false, "");
        // With two or more groups the user can pick one that logs in another way, so the form
        // stays and only the single sign-on data is dropped. With one group or none the prompt
        // becomes a plain message and the attempt ends.
        if (HasSeveralGroups(prompt, 2)) {
            cleanupSsoData();
        } else {
            prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
            endAttempt = true;
        }
        prompt.removeMatchingPromptEntry(PROMPT_SSO);
        prompt.setAuthenticationErrorMessage(message);
        prompt.setAuthenticationError(sbl ? 1002 : 1003);
        prompt.setResponseError(USER_RESPONSE_ERROR_NONE);
        record.setUserPromptDisplayed();
        m_ClientCallsCB.setUserPrompt(prompt);
    } else if (!prompt.getListPromptEntry().empty() || prompt.hasAuthenticationError()) {
        const int error = prompt.getAuthenticationError();
        const bool ssoFormAnswered = isLastConnectType(CONNECT_PROMPT_SSO_FORM);
        // These two errors leave nothing to retry: the form becomes a message and the attempt ends
        // once it is shown.
        if (error == 9 || error == 112) {
            prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
            endAttempt = true;
        } else if (error == 86) {
            updateConnectPromptForManualSCEP(m_ClientCallsCB.getDefaultHostName(), prompt);
        } else if (error != 0 && (ssoFormAnswered || error == 108)) {
            // The form survives only if another group can be chosen. Error 108 with one group
            // gives a message to confirm, with three groups the same form again; neither ends the
            // attempt here.
            if (!HasSeveralGroups(prompt, 2))
                prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
            if (ssoFormAnswered)
                prompt.removeMatchingPromptEntry(PROMPT_SSO);
        }
        if (prompt.getConnectPromptType() == CONNECT_PROMPT_SSO_AUTO_LOGIN)
            prompt.setAutoSubmit(true);
        record.setUserPromptDisplayed();
        m_ClientCallsCB.setUserPrompt(prompt);
    } else if (prompt.getConnectPromptType() == CONNECT_PROMPT_SSO_AUTO_LOGIN) {
        // Reached only when the prompt has no entries and no error. There is nothing to fill in,
        // so it is answered without waiting for the user.
        m_ClientCallsCB.notice(prompt.getMessage(), MSGTYPE_INFO);
        record.setVerifyQDKTokenOnly();
        sendResponse(prompt, false);
        // Tested after sendResponse, because the exchange it runs can change the response type.
        // Polling starts only while the gateway still waits for the authentication.
        if (record.getResponseType() == kResponseWaitingForAuthentication)
            startAuthPollTimer();
    }
    if (endAttempt) {
        handleSsoLogout();
        // Without a connect thread the cancel runs here and now.
        cancelUserAuth(m_ClientCallsCB.isUsingEventModel());
    }
    return 0;
}

// Last step of sendResponse for IKEv2. With aggregate auth the reply document is already in the
// record and is sent with no client certificate and the banner accepted; otherwise the EAP
// credentials are checked and sent.
void ConnectMgr::sendResponseIkev2(ConnectPromptInfo& answer)
{
    if (isAggAuthEnabled()) {
        const long rc = sendAggAuthResponseToAgent(m_ConnectIfcData.m_aggAuthRequest, false, true, false);
        // The credentials are cleared whether or not sending worked. The error is only logged, as
        // the method has no way to return it.
        m_ConnectIfcData.clearCredentialsMap();
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::sendAggAuthResponseToAgent", rc);
        return;
    }
    // When the passwords differ the form is shown again and the request stays pending, so the
    // corrected input can still answer it.
    if (userInputValidEap(answer))
        generateResponseIkev2(answer);
}

// ---- EAP credentials ---------------------------------------------------------------

long ConnectMgr::processEapCredentials()
{
    std::string title;
    MsgCatalog::getMessage("Connect", title);
    ConnectPromptInfo prompt(title);
    m_AggAuth.m_aggAuthMarker.clear();
    std::string message;
    std::string identityLabel;
    std::string passwordLabel;
    std::string verifyLabel;
    const long rc = readPendingUserAuth("UserAuthenticationTlv::GetEapCredentialsRequest",
                                        [&](const UserAuthenticationTlv& request) {
                                            return request.GetEapCredentialsRequest(message, identityLabel,
                                                                                    passwordLabel, verifyLabel);
                                        });
    if (rc != 0)
        return rc;
    // Labels become prompt entries, and the prompt goes to the user. The answer returns later
    // through sendResponse, so the request is left pending here.
    setPromptAttributeEap(message, identityLabel, passwordLabel, verifyLabel, prompt);
    m_ClientCallsCB.setUserPrompt(prompt);
    return 0;
}

void ConnectMgr::setPromptAttributeEap(const std::string& message, const std::string& identityLabel,
                                       const std::string& passwordLabel, const std::string& verifyPasswordLabel,
                                       ConnectPromptInfo& prompt)
{
    prompt.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
    if (!message.empty())
        prompt.setMessage(message);
    // Holds references only, to the caller's labels and to the entry names, so the table must not
    // outlive this call. Its order is the order in which the entries are added.
    const struct {
        const std::string& label;
        const std::string& name;
        PromptType type;
    } kEntries[] = {
        {identityLabel, PromptEntry::Username, PROMPT_INPUT},
        {passwordLabel, PromptEntry::Password, PROMPT_PASSWORD},
        {verifyPasswordLabel, kVerifyPassword, PROMPT_PASSWORD},
    };
    for (const auto& entry : kEntries) {
        // An empty label means the request does not ask for that entry. Labels for identity and
        // password with none for verification give two entries, and userInputValidEap then has
        // nothing to compare.
        if (entry.label.empty())
            continue;
        // A label that names a known prompt shows that prompt's own text.
        std::string label = entry.label;
        const auto known = m_promptLabelMap.find(entry.label);
        if (known != m_promptLabelMap.end())
            MsgCatalog::getMessage(known->second.c_str(), label);
        prompt.addPromptEntry(new PromptEntry(entry.name, label, entry.type, "", {}));
    }
    // Done last, so the saved preferences meet the complete set of entries.
    if (std::shared_ptr<UserPreferences> user = getUserPreferences())
        getAutomaticPreferences(*user, prompt);
}

bool ConnectMgr::userInputValidEap(ConnectPromptInfo& prompt)
{
    PromptEntry* password = prompt.getPromptEntry(PromptEntry::Password);
    PromptEntry* verify = prompt.getPromptEntry(kVerifyPassword);
    // Only a form with both password entries can fail. A plain login without the verification
    // entry passes unchecked.
    if (password == nullptr || verify == nullptr || password->getValue() == verify->getValue())
        return true;
    HVX_LOG_DEBUG('E', "Invalid user input.");
    errorNotice("Passwords do not match.", false, "");
    m_ConnectIfcData.clearCredentialsMap();
    // Both entries are emptied, so the form comes back without the passwords that did not match.
    password->setValue("");
    verify->setValue("");
    m_ClientCallsCB.setUserPrompt(prompt);
    return false;
}

void ConnectMgr::generateResponseIkev2(ConnectPromptInfo& prompt)
{
    // Only a credentials prompt can answer an EAP request. Any other kind is logged and leaves the
    // request pending.
    if (prompt.getConnectPromptType() != CONNECT_PROMPT_CREDENTIALS) {
        HVX_LOG_DEBUG('E', "Invalid prompt type [%d] when credentials returned",
                      static_cast<int>(prompt.getConnectPromptType()));
        return;
    }
    // An entry the prompt does not have is sent as an empty string rather than stopping the
    // answer.
    const long rc = sendEapCredentialsResponseToAgent(ValueOf(prompt, PromptEntry::Username),
                                                      ValueOf(prompt, PromptEntry::Password));
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::sendEapCredentialsResponseToAgent", rc);
}
