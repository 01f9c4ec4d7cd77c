// The user's answer to a login form goes back to the gateway: remembered
// names, token passcodes, the credentials of a plain form or the
// aggregate-auth reply, then the next exchange and its reply.
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/UserPreferences.h"
#include "connect/ConnectMgr.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/SecureString.h"
#include "gateway/ConnectIfc.h"
#include "connect/SDIMgr.h"
#include "proxy/ProxyIfc.h"
#include "net/URL.h"

namespace {
// Carries a submitted prompt to the gateway and acts on the reply. sendResponse drives it all:
// generateResponse copies the entries into the record's credentials, these are checked and made
// into a reply, and the reply goes through the agent for IKEv2 or over the gateway connection
// otherwise. m_ConnectIfcData is shared by every step and holds the credentials only for the
// exchange, which is why the exits clear it. A proxy set from another thread waits under the lock
// until sendResponse picks it up.
constexpr VPNSubState kNoSubState = static_cast<VPNSubState>(0);
// Compared with the scanner's text in sendResponse, so that this general advice is not shown as if
// it were scan progress.
const char* const kPosturonDefaultText = "Contact your IT administrator for more assistance.";

// Whether the group list offers more than one group: only then is the user asked again.
bool OffersSeveralGroups(const ConnectPromptInfo& prompt)
{
    // A prompt without a group list counts as offering no choice.
    const PromptEntry* group = prompt.getPromptEntry(PromptEntry::GroupList);
    return group != nullptr && group->GetGroupAttributesCount() > 1;
}

// Shows the application's current prompt set again with an error, or cancels
// the request when there is no other group to choose.
void AskAgainOrCancel(IConnectClientCB& client, ConnectMgr& manager, ConnectIfcData& record, int error,
                      const std::string& message, bool dropSingleSignOn)
{
    // A copy of what the application shows. The changes below reach the user only through
    // setUserPrompt at the end.
    ConnectPromptInfo current = client.getConnectPromptInfo();
    if (!OffersSeveralGroups(current)) {
        client.cancel();
        return;
    }
    // Both go together: the single sign-on entry leaves the form, and the data collected for it is
    // dropped.
    if (dropSingleSignOn) {
        current.removeMatchingPromptEntry(PROMPT_SSO);
        manager.cleanupSsoData();
    }
    current.setAuthenticationError(error);
    current.setAuthenticationErrorMessage(message);
    // Reset because sendResponse refuses an answer that carries a response error; left in place,
    // it could make the next answer fail the same way.
    current.setResponseError(USER_RESPONSE_ERROR_NONE);
    record.setUserPromptDisplayed();
    client.setUserPrompt(current);
}
} // namespace

// Sends one answer and processes what comes back. With automatic set, the token steps that need
// user input are skipped. The flag failed makes the later stages fall through to the common
// ending, which clears the credentials and reports the disconnected state; the early returns are
// for cases where the login goes on or is handled elsewhere.
void ConnectMgr::sendResponse(ConnectPromptInfo& answer, bool automatic)
{
    ConnectIfcData& record = m_ConnectIfcData;
    // Done first, so a proxy entered meanwhile is in the record before any exchange below uses it.
    takePendingProxy();
    if (std::shared_ptr<UserPreferences> user = getUserPreferences())
        setAutomaticPreferences(*user, answer);

    // A certificate password never goes to the gateway: the key takes it and
    // the login starts again on a new connection that presents it.
    if (takeCertPasswordAnswer(answer)) {
        setLastConnectType(answer.getConnectPromptType());
        if (getConnectionType() == CONNECTION_TYPE_IKEV2 && m_pCertSignRequestCert != nullptr) {
            // The agent's signing request waited for this password.
            const long rc = handleCertSigningRequest();
            if (rc != 0)
                HVX_LOG_ERROR("ConnectMgr::handleCertSigningRequest", rc);
            return;
        }
        // No signing request is waiting, and under IKEv2 the agent relays this login, so a
        // password here answers nothing. The connection is reset instead of being opened again.
        if (isAggAuthEnabled() && getConnectionType() == CONNECTION_TYPE_IKEV2) {
            HVX_LOG_DEBUG('E', "Unexpected cert pin response");
            resetConnection(true);
            return;
        }
        // The old connection goes first, because the certificate has to be presented on a new one.
        dropConnectIfc();
        if (connect(URL(record.getURL()).getHostFragment(), false, AGGAUTH_VERSION_1))
            return;
        HVX_LOG_DEBUG('E', "ConnectMgr::connect failed");
        m_ClientCallsCB.setState(VPNSTATE_DISCONNECTED, m_ClientCallsCB.getCurrentVPNState(), kNoSubState, true,
                                 false);
        return;
    }

    bool failed = false;
    // Set when an IKEv2 login is given up for a plain SSL fetch. It later makes
    // doConnectIfcConnect get false, as a proxy answer does, so a new connection is made.
    bool leftIkev2 = false;
    if (answer.useEnrollmentCA()) {
        if (!record.hasEnrollmentCAHref()) {
            HVX_LOG_DEBUG('E', "CA Enrollment URL is not available as expected.");
        } else {
            // The certificate is fetched by a plain GET of the CA's reference,
            // outside the aggregate-auth login.
            if (isAggAuthEnabled()) {
                if (getConnectionType() == CONNECTION_TYPE_IKEV2) {
                    const long rc = Disconnect(static_cast<VPNDisconnectReason>(0));
                    if (rc != 0)
                        HVX_LOG_RC('W', "ConnectMgr::Disconnect", rc, nullptr);
                    // Must happen before the type is read again further down; otherwise the
                    // certificate request would be sent to the agent as a login answer.
                    setConnectionType(CONNECTION_TYPE_SSL);
                    leftIkev2 = true;
                } else {
                    const long rc = sendAggAuthLogout("Local CA in use.");
                    if (rc != 0)
                        HVX_LOG_RC('W', "ConnectMgr::sendAggAuthLogout", rc, nullptr);
                }
            }
            // The login's document and markers are cleared so that the GET below is not taken for
            // part of the aggregate-auth exchange.
            SecureString<std::string>::Reset(record.m_aggAuthRequest);
            record.m_aggAuthFlag.clear();
            m_AggAuth.m_aggAuthMarker.clear();
            record.setLocation(record.getEnrollmentCAHref());
            record.setOpcode(OPERATION_GET);
            setLocalRequest(std::make_unique<LocalRequest>(LocalRequest::REQUEST_ENROLLMENT_IMPORT));
        }
    } else {
        // An automatic answer comes from the token manager's own auto-respond, so it is not fed
        // back as user input.
        if (!automatic && m_pSDIMgr != nullptr) {
            // The chosen group is applied before asking whether token handling is active, since
            // UpdateSDIState may change that for the new group.
            if (const PromptEntry* group = answer.getPromptEntry(PromptEntry::GroupList)) {
                const long rc = m_pSDIMgr->UpdateSDIState(*group);
                if (rc != 0)
                    HVX_LOG_ERROR("SDIMgr::updateSDIState", rc);
            }
            if (m_pSDIMgr->IsSDIActive()) {
                // Each of these entries may be absent from the form, in which case a null pointer
                // is passed.
                const long rc = m_pSDIMgr->ProcessInputData(answer.getPromptEntry(PromptEntry::Password),
                                                            answer.getPromptEntry(PromptEntry::Pin),
                                                            answer.getPromptEntry(PromptEntry::Username));
                if (rc != 0) {
                    HVX_LOG_ERROR("SDIMgr::ProcessInputData", rc);
                    m_ClientCallsCB.notice("Passcode processing failure.", MSGTYPE_INFO);
                    failed = true;
                }
            }
        }
        if (!failed) {
            // Comes after the token step, so a passcode that could not be processed never gets
            // into the credentials.
            generateResponse(record, answer);
            if (m_pSDIMgr != nullptr)
                m_pSDIMgr->resetAutoRespond();
        }
    }

    // An import waiting for its password goes straight back to the reply it has.
    const bool toGateway = !m_pLocalRequest || m_pLocalRequest->m_bNoPasswordPrompt;
    // Recorded before the checks below, whose isLastConnectType tests are about this very answer.
    if (!failed)
        setLastConnectType(answer.getConnectPromptType());
    if (!failed && toGateway) {
        // A proxy answer is meant for the proxy, not the gateway, so it skips validation, the
        // reply document and the agent relay.
        const bool proxyAnswer = isLastConnectType(CONNECT_PROMPT_PROXY);
        if (!proxyAnswer) {
            if (isAggAuthEnabled() && !record.m_bMultiCertAuthRequired) {
                CredentialList list;
                {
                    // Lives only long enough to fill the list, then is cleared so that one copy of
                    // the credentials fewer remains in memory.
                    ConnectIfcData::CredentialMap copy;
                    record.getCredentialMapCopy(copy);
                    for (const auto& [name, value] : copy)
                        list.emplace_back(name, static_cast<const std::string&>(value));
                    ConnectIfcData::clearCredentialsMap(copy);
                }
                // Refused input never leaves the client: the credentials are dropped and the
                // current form is shown again, with the connection left as it is.
                if (!userInputValid(list)) {
                    HVX_LOG_DEBUG('E', "Invalid user input.");
                    record.clearCredentialsMap();
                    ConnectPromptInfo current = m_ClientCallsCB.getConnectPromptInfo();
                    m_ClientCallsCB.setUserPrompt(current);
                    return;
                }
                // A token the gateway has not yet confirmed is checked before it goes into the
                // reply.
                if (record.hasQDKToken() && !record.isQDKTokenVerified()) {
                    HVX_LOG_DEBUG('I', "Validating QDK Token");
                    const std::string scanner = record.getPosturonText();
                    if (record.getQDKApiState() == QDK_API_STATE_SCANNING && scanner != kPosturonDefaultText) {
                        m_ClientCallsCB.notice(scanner, MSGTYPE_INFO);
                        HVX_LOG_DEBUG('I', "Posturon still in progress after authentication");
                    } else {
                        HVX_LOG_DEBUG('I', "Posturon already complete after authentication");
                    }
                    ConnectIfc* exchange = getConnectIfc();
                    // Without a gateway connection the check counts as failed, with an error code
                    // of its own.
                    const long rc =
                        exchange != nullptr ? exchange->checkQDKTokenValidity(record) : CONNECTMGR_ERROR_NULL_POINTER;
                    // Both are needed: the call may succeed without the token having been marked
                    // as verified.
                    if (rc != 0 || !record.isQDKTokenVerified()) {
                        HVX_LOG_RC('E', "ConnectIfc::checkQDKTokenValidity", rc, "QDK Token Validation failed.");
                        m_ClientCallsCB.notice("An error has occurred while running Posturon. Please attempt to "
                                               "connect again.",
                                               MSGTYPE_ERROR, true);
                        record.setResponseType(RESPONSE_QDK_FAILED);
                        record.clearQDKData();
                        record.clearCredentialsMap();
                        failed = true;
                    } else {
                        HVX_LOG_DEBUG('I', "QDK Token validated successfully");
                    }
                }
                if (!failed) {
                    // Added after userInputValid has run, so the token is not examined as if the
                    // user had typed it.
                    if (record.getProcessedQDKData() != 0)
                        list.emplace_back("posturon-token", record.m_qdkToken);
                    // The application reports that its side of the login failed, so no reply is
                    // built. For example, a single sign-on cookie error gives id 1006 and its
                    // message, then the form again if there are several groups, or a cancel if
                    // not.
                    if (answer.getResponseError() != USER_RESPONSE_ERROR_NONE) {
                        std::string message;
                        int id = 0;
                        getAuthErrInfoFromUserResponseError(answer.getResponseError(), message, id);
                        m_ClientCallsCB.notice(message, MSGTYPE_ERROR, true);
                        record.clearCredentialsMap();
                        AskAgainOrCancel(m_ClientCallsCB, *this, record, id, message,
                                         isLastConnectType(CONNECT_PROMPT_SSO_FORM));
                        return;
                    }
                    const bool sbl = m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON);
                    // The same refusal that processResponseStringFromSGIkev2 makes when the form
                    // arrives, here for a form that was answered. The codes 1002 and 1003 match,
                    // and the single sign-on entry is dropped in either case.
                    if (isLastConnectType(CONNECT_PROMPT_SSO_FORM) &&
                        (sbl || m_ClientCallsCB.isOperatingMode(OM_CLI))) {
                        const std::string message =
                            sbl ? "The requested authentication type is not supported during Start Before Logon."
                                : "The requested authentication type is not supported in Pellion CLI.";
                        errorNotice(message, false, "");
                        record.clearCredentialsMap();
                        AskAgainOrCancel(m_ClientCallsCB, *this, record, sbl ? 1002 : 1003, message, true);
                        return;
                    }
                    if (isLastConnectType(CONNECT_PROMPT_SSO_AUTO_LOGIN)) {
                        // The login goes on in the browser from here. The list already holds what
                        // it needs, so the record's credentials can be cleared, and no reply is
                        // sent on this path.
                        startSsoBrowserLogin(list);
                        record.clearCredentialsMap();
                        return;
                    }
                    AggAuth::Document reply;
                    m_AggAuth.CreateAuthReplyXML(list, reply);
                    // The record's copy is what the exchange sends; for IKEv2, sendResponseIkev2
                    // reads it from there.
                    record.m_aggAuthRequest = static_cast<const std::string&>(reply);
                }
            } else if (!record.m_bMultiCertAuthRequired) {
                // Without aggregate auth the credentials go out as they are, and a document left
                // from an earlier exchange must not go with them.
                SecureString<std::string>::Reset(record.m_aggAuthRequest);
            } else {
                HVX_LOG_DEBUG('I', "[MCA] Received request for Multiple Certificate Authentication from secure gateway");
                CertObj* certificate = record.getAggAuthClientCert();
                bool ready = false;
                // Tries certificates until one signs. If the first fails with an ordinary error
                // and the second succeeds, the loop ends with the second one's reply; if the list
                // runs out, certificate is null and ready stays false. A bad password ends the
                // attempts early, because the user is being asked for it.
                while (certificate != nullptr && !ready) {
                    std::string reply;
                    const long rc = createMultiCertAuthReplyXML(certificate, reply);
                    if (rc == 0) {
                        record.m_aggAuthRequest = reply;
                        SecureString<std::string>::Reset(reply);
                        HVX_LOG_DEBUG('I', "[MCA] Multiple Certificate Authentication response ready to send to "
                                           "secure gateway");
                        ready = true;
                    } else if (rc == CERTIFICATE_ERROR_BAD_PASSWORD) {
                        // The password prompt is out; its answer signs with this certificate.
                        record.clearCredentialsMap();
                        return;
                    } else {
                        certificate = getNextAggAuthClientCert();
                    }
                }
                if (!ready) {
                    HVX_LOG_DEBUG('I', "[MCA] No more users certificates found.  Multiple Certificate "
                                       "Authentication has failed.");
                    record.clearMultiClientCertRequestInfo();
                    std::string ignored;
                    certAuthHasFailed(answer, ignored);
                }
            }
            // Read here and not earlier, because the enrollment branch may have switched the login
            // from IKEv2 to SSL.
            const uint32_t connectionType = getConnectionType();
            if (!failed && connectionType == CONNECTION_TYPE_IKEV2) {
                // The agent relays the login: the answer goes back through it.
                sendResponseIkev2(answer);
                record.clearAggAuthData();
                record.clearCredentialsMap();
                answer.clearPasswordData();
                return;
            }
            // An unknown type is only logged; the answer then takes the same path as SSL.
            if (!failed && connectionType != CONNECTION_TYPE_SSL) {
                HVX_LOG_DEBUG('E', "Unknown Connection Type (%d)", static_cast<int>(connectionType));
            }
        }
        // Checked right before sending, as validation, signing or the token check may have taken
        // long enough for the user to cancel.
        if (!failed && isAuthCancelled()) {
            HVX_LOG_DEBUG('I', "The connect attempt was cancelled; the answer is not sent.");
            record.clearCredentialsMap();
            record.clearAggAuthData();
            answer.clearPasswordData();
            return;
        }
        if (!failed) {
            // A proxy answer needs a new connection through the proxy.
            const long rc = doConnectIfcConnect(!proxyAnswer && !leftIkev2);
            if (rc != 0) {
                HVX_LOG_ERROR("ConnectMgr::doConnectIfcConnect", rc);
                record.clearCredentialsMap();
                answer.clearPasswordData();
                return;
            }
        }
    }

    if (!failed) {
        // Cleared before the reply is processed, so the secrets of this form do not remain while
        // the next one is set up.
        record.clearCredentialsMap();
        record.clearAggAuthData();
        answer.clearPasswordData();
        if (processIfcData()) {
            // The reply was handled. Unless it asks for another connection, for example to a
            // different host, this answer is finished.
            if (!record.m_bNewConnectionNeeded)
                return;
            dropConnectIfc();
            // The user is told only if the connect host is not the current one and the last
            // exchange found the host unreachable.
            const bool notify = getConnectHost() != GetConnectHostCurrent() &&
                                record.getResponseType() == RESPONSE_HOST_UNREACHABLE;
            if (connect(URL(record.getURL()).getHostFragment(), notify, AGGAUTH_VERSION_1))
                return;
            HVX_LOG_DEBUG('E', "ConnectMgr::connect failed");
        } else if (isAuthCancelled()) {
            // The cancel's own handling logs the session out and tells the agent.
            return;
        } else {
            const long rc = HandleConnectFailures(record.getURL());
            if (rc != 0)
                HVX_LOG_RC('W', "ConnectMgr::HandleConnectFailures", rc, nullptr);
            // The failed connection is reset and the next attempt starts again with the primary
            // address.
            resetConnection(false);
            m_bUsePrimaryAddress = true;
            HVX_LOG_DEBUG('E', "ConnectMgr::processIfcData failed");
        }
    }

    // Common ending for a failed step, a failed exchange and a connection that could not be opened
    // again. Clearing twice does no harm, and a failure before the exchange has not cleared
    // anything yet.
    record.clearCredentialsMap();
    answer.clearPasswordData();
    m_ClientCallsCB.setState(VPNSTATE_DISCONNECTED, m_ClientCallsCB.getCurrentVPNState(), kNoSubState, true, false);
    // Only an IKEv2 login runs through the agent, so only then does the agent have an attempt to
    // end.
    if (getConnectionType() == CONNECTION_TYPE_IKEV2)
        m_AgentIfc.disconnect();
}

// Moves the answer's entries to where the exchange will look for them: the record's credentials
// for a login form, the proxy object for a proxy prompt, or the local request for the passwords of
// a certificate import.
void ConnectMgr::generateResponse(ConnectIfcData& record, ConnectPromptInfo& answer)
{
    const ConnectPromptType kind = answer.getConnectPromptType();
    const bool post = record.getOpcode() == OPERATION_POST;
    if (kind == CONNECT_PROMPT_CREDENTIALS || kind == CONNECT_PROMPT_CERT_IMPORT_PASSWORD ||
        kind == CONNECT_PROMPT_SSO_FORM) {
        // With GET the exchange sends the credentials as the query of that one
        // request (encoded, joined by "&"); the record's location never takes
        // them, so they are neither kept nor logged with it.
        for (const PromptEntry* entry : answer.getListPromptEntry()) {
            // The banner is text for the user to read, not something to send back.
            if (entry == nullptr || entry->getPromptName() == PromptEntry::Banner)
                continue;
            // The passwords of an enrolled certificate's import stay with its request.
            if (m_pLocalRequest && m_pLocalRequest->m_type == LocalRequest::REQUEST_ENROLLMENT_IMPORT) {
                // Leaving the loop body early keeps the password out of the credentials, which
                // would otherwise be sent to the gateway.
                if (entry->getPromptName() == PromptEntry::Password) {
                    m_pLocalRequest->m_certPassword = SecureString<std::string>(entry->getTrueValue());
                    continue;
                }
                if (entry->getPromptName() == "certstorepswd") {
                    m_pLocalRequest->m_certStorePassword = SecureString<std::string>(entry->getTrueValue());
                    continue;
                }
            }
            record.addCredential(entry->getPromptName(), entry->getTrueValue());
        }
    } else if (kind == CONNECT_PROMPT_PROXY) {
        if (ProxyIfc* proxy = record.getProxy()) {
            // The record's proxy takes the answer first, and the agent is then given that same
            // updated object.
            proxy->transferFromConnectPromptInfo(answer);
            m_AgentIfc.setProxy(proxy);
        } else {
            HVX_LOG_RC('E', "ConnectMgr::generateResponse", GLOBAL_ERROR_UNEXPECTED,
                       "Gateway error: prompt type set as proxy when interface has not requested it.  Interface "
                       "may have been reset.");
        }
    }
    // The choice counts only if the record has a CA reference and the form offered it; otherwise
    // the record keeps its earlier setting.
    if (record.hasEnrollmentCAHref() && answer.hasEnrollmentCA())
        record.setUseEnrollmentCA(answer.useEnrollmentCA());
    // With POST the entries of the manager's own prompt are added too, after those of the answer.
    if (post)
        for (const PromptEntry* entry : m_ConnectPromptInfo.getListPromptEntry())
            if (entry != nullptr)
                record.addCredential(entry->getPromptName(), entry->getTrueValue());
}

// Checks new passwords and PINs before a reply is built. On failure the user gets a message for
// the specific code; showing the form again is left to the caller.
bool ConnectMgr::userInputValid(const std::list<std::pair<std::string, std::string>>& credentials)
{
    const long rc = m_AggAuth.verifyCredentials(credentials);
    if (rc == 0)
        return true;
    const char* message = nullptr;
    switch (rc) {
    case AGGAUTH_ERROR_PASSWORD_MISMATCH:
        message = "Passwords do not match.";
        break;
    case AGGAUTH_ERROR_PASSWORD_TOO_SHORT:
        message = "The new password is too short.";
        break;
    case AGGAUTH_ERROR_PIN_MISMATCH:
        message = "The PINs do not match.";
        break;
    case AGGAUTH_ERROR_PIN_TOO_SHORT:
        message = "The new PIN is too short.";
        break;
    case AGGAUTH_ERROR_PIN_TOO_LONG:
        message = "The new PIN is too long.";
        break;
    case AGGAUTH_ERROR_PIN_INVALID_CHARACTERS:
        message = "The new PIN contains invalid characters.";
        break;
    // An unknown code still refuses the input. The number goes to the log, and the user sees a
    // general message.
    default:
        HVX_LOG_RC('E', "mo_AggAuth.verifyCredentials", rc, "Unexpected error code.");
        message = "Failed to verify user credentials.";
        break;
    }
    errorNotice(message, false, "");
    return false;
}

// Maps an application-side error to the id and text shown with the form. The ids 1002 and 1003 do
// not come from here; sendResponse sets them itself for the modes without single sign-on.
void ConnectMgr::getAuthErrInfoFromUserResponseError(UserResponseError error, std::string& message, int& id)
{
    switch (error) {
    case USER_RESPONSE_ERROR_NONE:
        id = 0;
        message = "No error";
        return;
    case USER_RESPONSE_ERROR_SERVER_CERT:
        id = 1004;
        message = "Authentication failed due to problem verifying server certificate.";
        return;
    case USER_RESPONSE_ERROR_SSO_NAVIGATION:
        id = 1005;
        message = "Authentication failed due to problem navigating to the single sign-on URL.";
        return;
    case USER_RESPONSE_ERROR_SSO_COOKIE:
        id = 1006;
        message = "Authentication failed due to problem retrieving the single sign-on cookie.";
        return;
    case USER_RESPONSE_ERROR_NAVIGATION_TIMEOUT:
        id = 1007;
        message = "Authentication failed due to navigation timeout.";
        return;
    case USER_RESPONSE_ERROR_MISSING_LIBRARIES:
        id = 1008;
        message = "You are missing the required libraries for the authentication method you requested.";
        return;
    case USER_RESPONSE_ERROR_CLIENT_CERT:
        id = 1010;
        message = "Authentication failed due to problem retrieving the client certificate.";
        return;
    case USER_RESPONSE_ERROR_ABORTED_CONNECTION:
        id = 1011;
        message = "Authentication failed due to aborted connection.";
        return;
    // Any value without a case of its own becomes 1001, so message and id are set on every path.
    default:
        id = 1001;
        message = "Authentication failed due to unexpected error.";
        return;
    }
}

// Stores a copy of the proxy for the login to pick up, because the record belongs to the thread
// running the login and the caller may be on another one. In the event model sendResponse collects
// it later.
void ConnectMgr::setProxyCredentials(const ProxyIfc& proxy)
{
    // Copied before the lock is taken, so the lock covers just the exchange of the pointer.
    auto copy = std::make_unique<ProxyIfc>(proxy);
    {
        CManualLockGuard guard(m_connectMgrLock);
        // A second proxy set before the first was picked up replaces it, and the first is freed.
        m_pPendingProxy = std::move(copy);
    }
    // Without a connect thread the caller's thread is the login's own.
    if (!m_ClientCallsCB.isUsingEventModel())
        takePendingProxy();
}

void ConnectMgr::takePendingProxy()
{
    std::unique_ptr<ProxyIfc> proxy;
    {
        CManualLockGuard guard(m_connectMgrLock);
        // Moving empties the slot, so each stored proxy is applied once and a further call finds
        // nothing.
        proxy = std::move(m_pPendingProxy);
    }
    // Runs outside the lock, on a pointer no other thread can reach any more. With nothing pending
    // the record keeps the proxy it has.
    if (proxy)
        m_ConnectIfcData.setProxy(proxy.release());
}
