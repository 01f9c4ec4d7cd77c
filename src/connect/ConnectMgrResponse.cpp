// After every gateway exchange of an SSL connection: what the reply in the
// connection record means for the attempt (resend, another address or host,
// an error, the banner and the tunnel, a certificate, posture, a prompt).
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/UserPreferences.h"
#include "connect/CScriptingMgr.h"
#include "connect/ConnectMgr.h"
#include "connect/SDIMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"
#include "gateway/CertObj.h"
#include "gateway/ConnectIfc.h"
#include "gateway/XmlAggAuthMgr.h"
#include "http/CTransport.h"

namespace {
constexpr VPNSubState kNoSubState = static_cast<VPNSubState>(0);
constexpr NETENV_STATE kNetEnvWebAuthRequired = static_cast<NETENV_STATE>(8);
constexpr ConnectPromptType kSsoLogin = CONNECT_PROMPT_SSO_AUTO_LOGIN;
// Result of initiateTunnel() for a wait that was broken off. processIfcData() tests it ahead of
// the general failure branch, so an interrupted wait gives no failure notice and no logout request
// there.
constexpr long kTunnelWaitInterrupted = static_cast<long>(0xFE2B002C);
const char* const kAttemptFailed = "Connection attempt has failed.";

// The cast lets plain numbers stand as case labels. A type in this list sends processIfcData()
// through the failover steps: second address, then backup server, then the "Unable to contact"
// notice. Adding a number here therefore also makes that reply eligible for a resend to another
// host.
bool IsUnreachable(ResponseType type)
{
    switch (static_cast<unsigned>(type)) {
    case 13: case 19: case 20: case 21: case 22: case 23: case 24: case 26: case 30: case 32:
        return true;
    default:
        return false;
    }
}

bool IsFailed(ResponseType type)
{
    return type == RESPONSE_FAILED || static_cast<unsigned>(type) == 31;
}

// The notice and the logout reason of a failed tunnel initiation.
struct TunnelFailureText {
    // Both members point at string literals, which live as long as the program, so the struct can
    // be returned by value and its pointers kept without copying the text.
    const char* notice;
    const char* logoutReason;
};

// Maps the result of initiateTunnel() to two texts: the notice for the user and the reason that
// goes into the logout request. The labels are unsigned long, and the codes have bit 31 set, so a
// signed 32-bit result is negative and matches only after the cast. An unlisted code gets the
// general pair.
TunnelFailureText TunnelFailure(long result)
{
    switch (static_cast<unsigned long>(result)) {
    case 0xFE360011UL:
    case 0xFE3D0018UL:
        return {"The Veltrane Halvex package on the secure gateway could not be located. You may be experiencing "
                "network connectivity issues. Please try connecting again.",
                "Pellion package on the secure gateway could not be located."};
    case 0xFE360019UL:
        return {"Failed accessing Veltrane Halvex package.\nThis may be due to IE security settings that are set too "
                "high.",
                "Failed to access Pellion package."};
    case 0xFE3D000AUL:
        return {"Automatic profile updates are disabled and the local VPN profile does not match the secure gateway "
                "VPN profile. Contact your system administrator.",
                "Automatic profile updates are disabled and the local VPN profile does not match the secure gateway "
                "VPN profile."};
    case 0xFE3D0012UL:
        return {"Failed to download the Pellion profile. Please retry.", ""};
    default:
        return {"Veltrane Halvex was not able to establish a connection to the specified secure gateway. Please try "
                "connecting again.",
                "Unable to establish VPN."};
    }
}

// Whether the "group_list" entry offers two or more groups.
bool OffersGroupChoice(const ConnectPromptInfo& prompt)
{
    // The first entry named "group_list" decides and later ones are not looked at. Two options
    // give true; one option, none, or no such entry gives false. finishResponse() uses this to
    // keep an attempt open when the user could still pick another group.
    for (const PromptEntry* entry : prompt.getListPromptEntry()) {
        if (entry != nullptr && entry->getPromptName() == "group_list")
            return entry->getValueOptions().size() >= 2;
    }
    return false;
}
} // namespace

// Clears the error-suppressed mode at the end of a call that set it.
class ConnectMgr::SuppressionScope {
public:
    // Holds a reference, so the client must outlive the scope. Construction changes nothing: the
    // mode is set by begin().
    explicit SuppressionScope(IConnectClientCB& client) : m_client(client) {}
    ~SuppressionScope() { end(); }
    void begin()
    {
        // Takes the mode over only if nobody has set it yet. If it was already on, m_set stays
        // false and end() leaves it on for whoever set it.
        if (!m_client.isOperatingMode(OM_ERROR_NOTICES_SUPPRESSED)) {
            m_client.setOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
            m_set = true;
        }
    }
    void end()
    {
        if (m_set)
            m_client.unsetOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
        // Makes a second end() do nothing. processIfcData() ends the suppression early once
        // authentication has succeeded, and the destructor then calls end() again on the way out.
        m_set = false;
    }

private:
    IConnectClientCB& m_client;
    bool m_set = false;
};

// Works through the reply in stages: parse it, sort out transport and gateway errors, use an auth
// cookie if there is one, otherwise act on the response type, then posture, then finishResponse().
// Three locals carry the outcome: proceed says whether the attempt may go on, pass is the result
// when no prompt is left to show, and skipPrompt suppresses the prompt. A resend is asked for by
// setting m_bNewConnectionNeeded and returning true.
bool ConnectMgr::processIfcData()
{
    ConnectIfcData& record = m_ConnectIfcData;
    // Cleared first because the flag lives in the record and may still be set from the previous
    // exchange. A stale true would send the request again and make finishResponse() drop the
    // prompt.
    record.m_bNewConnectionNeeded = false;
    // A stop or cancel ended the exchange, or came while its reply was on its
    // way: no further step of this attempt starts (no retry, no backup host,
    // nothing from the reply). The gateway's marker is kept for the logout.
    if (isAttemptEnded()) {
        if (record.m_contentType == CONTENT_XML) {
            m_AggAuth.m_aggAuthMarker = record.m_aggAuthFlag;
            // A session the reply opened after a cancel is named in the
            // cancel's logout; nothing else of the reply is used.
            if (isAuthCancelled() && !record.getResponseString().empty()) {
                XmlAggAuthMgr tree;
                m_AggAuth.processXML(record.getResponseString(), tree, true);
            }
        }
        HVX_LOG_DEBUG('I', "The connect attempt was stopped or cancelled; its reply is not processed.");
        return false;
    }
    std::string connectLabel;
    MsgCatalog::getMessage("Connect", connectLabel);
    // Filled by the parser and by the certificate helpers further down, then judged and shown by
    // finishResponse(). It is local, so a return before that point discards whatever was
    // collected.
    ConnectPromptInfo prompt(connectLabel);
    std::string errorText;
    bool critical = false;
    bool skipPrompt = false;
    bool proceed = true;

    if (record.m_contentType == CONTENT_XML) {
        m_AggAuth.m_aggAuthMarker = record.m_aggAuthFlag;
        if (!record.getResponseString().empty()) {
            std::string reply;
            bool ignored = false;
            // The two trailing output flags share one variable because their values are not used
            // here.
            proceed = processResponseStringFromSG(record.getResponseString(), prompt, reply, ignored, ignored);
            if (!proceed) {
                if (record.getResponseType() == RESPONSE_CONNECTED && record.isCertAuthTimedOut())
                    m_ClientCallsCB.notice("Connection attempt timed out. Please try again.", MSGTYPE_WARN);
                else
                    errorNotice(kAttemptFailed, true, "");
                HVX_LOG_DEBUG('E', "ConnectMgr::processResponseStringFromSG failed");
                // The parse failure is not returned at once. Its text goes into errorText, which
                // is shown after the response type has been examined, and a later stage may
                // replace it, as the single sign-on retry does.
                if (m_ClientCallsCB.getCurrentNetEnvState() == kNetEnvWebAuthRequired) {
                    errorText = m_ClientCallsCB.getCaptivePortalDetectedMsg();
                    critical = true;
                } else {
                    errorText = kAttemptFailed;
                }
            }
        }
    } else if (record.m_contentType == CONTENT_PKCS12) {
        // Only the certificate asked of the gateway's enrolment CA comes this
        // way: on its way, or back for another try with the user's password.
        if (!m_pLocalRequest || m_pLocalRequest->m_type != LocalRequest::REQUEST_ENROLLMENT_IMPORT) {
            HVX_LOG_DEBUG('E', "Unexpected PKCS12 Cert received.");
            proceed = false;
        } else {
            // get() leaves the record as owner of the buffer. The request borrows the pointer, so
            // the record's blob must stay in place until processCertImport() has finished with it.
            m_pLocalRequest->m_pCertificate = record.m_pResponseBlob.get();
            m_pLocalRequest->m_certificateLength = record.m_responseBlobLength;
            // Nothing else in this reply: the import ends it, or a prompt or a
            // new connect request carries the attempt on.
            return processCertImport(false);
        }
    }

    // Error 98 on an otherwise good reply means that the gateway could not parse the request, so
    // it is rebuilt in version 1 form and sent again. The version test keeps this from looping:
    // with version 1 already in use, a second 98 falls through to the normal error handling.
    if (record.getResponseType() == RESPONSE_CONNECTED && prompt.getAuthenticationError() == 98 &&
        m_AggAuth.GetAggAuthVersion() != AGGAUTH_VERSION_1) {
        std::string group;
        std::string groupUrl;
        getGroupInfo(group, groupUrl, true);
        m_AggAuth.SetInitXMLParameters(group, groupUrl);
        HVX_LOG_DEBUG('I', "Encountered ServerRequestParseError, Fall back to using AggAuth version 1");
        // The version must be set before the request is created, since the creating call works
        // from the cached version.
        m_AggAuth.SetAggAuthVersion(AGGAUTH_VERSION_1);
        record.m_aggAuthRequest = m_AggAuth.CreateInitXMLusingCachedAggAuthVersion();
        record.m_bNewConnectionNeeded = true;
        return true;
    }

    // These function-level variables are declared ahead of the first goto on purpose. C++ forbids
    // jumping over an initialised declaration, so a new one placed between here and the labels,
    // outside an inner block, would not compile.
    const bool sso = isLastConnectType(kSsoLogin);
    SuppressionScope suppression(m_ClientCallsCB);
    if (sso)
        suppression.begin();

    bool pass = false;
    const ResponseType response = record.getResponseType();
    // An empty reply has no usable content type either, but it is let through so that the failure
    // branch below can resend the request.
    if (record.m_contentType != CONTENT_XML && record.m_contentType != CONTENT_PKCS12 &&
        record.m_lastErrorCode != CTRANSPORT_ERROR_EMPTY_REPLY) {
        // A request for the certificate password is not a bad reply. The jump skips the error
        // handling and lets the switch on the response type raise the password prompt.
        if (response == RESPONSE_REQUEST_CLIENT_CERT_PIN) {
            proceed = true;
            goto ssoRetry;
        }
        errorNotice(kAttemptFailed, true, "");
        HVX_LOG_DEBUG('E', "Content type (%s) received.\nResponse type (%s) from %s:\n%s",
                      ConnectIfcData::GetContentTypeString(record.m_contentType).c_str(),
                      ConnectIfcData::GetResponseTypeString(response).c_str(), record.getHost().c_str(),
                      maskedReply(record.getResponseString()).c_str());
        // There is no return here, because the response type may still rescue the attempt. An
        // unreachable primary address, for example, gets proceed set back to true when the
        // secondary one is tried.
        proceed = false;
    }

    if (response == RESPONSE_QDK_FAILED) {
        m_connectFailureKind = CONNECT_FAILURE_KIND_GATEWAY;
        m_ClientCallsCB.notice(logAndRetreiveQDKOrPosturonErrorText(), MSGTYPE_ERROR, true);
        // The jump passes over the reset of skipPrompt further down, so finishResponse() returns
        // false without putting a prompt on top of the notice just given.
        skipPrompt = true;
        proceed = false;
        goto ssoRetry;
    }
    if (response == RESPONSE_SERVER_CERT_ERROR || response == RESPONSE_CAPTIVE_PORTAL) {
        m_connectFailureKind = CONNECT_FAILURE_KIND_GATEWAY;
        // If m_lastError is empty, errorText stays empty and no error is shown. Control then goes
        // on to the cookie and response type stages with proceed false. The rejected peer
        // certificate below takes that same route, as it sets no text.
        errorText = record.m_lastError;
        critical = record.m_bLastErrorCaptivePortal;
        proceed = false;
    } else if (response == RESPONSE_PEER_CERT_REJECTED) {
        m_connectFailureKind = CONNECT_FAILURE_KIND_USER;
        proceed = false;
    } else if (IsUnreachable(response)) {
        // While single sign-on polling is under way, an unreachable host leads to another poll,
        // not to a change of address or server.
        if (sso) {
            proceed = false;
            goto ssoRetry;
        }
        const ProxyIfc* proxy = record.getProxy();
        // Moves from the primary to the secondary address of the same host at most once. If the
        // secondary then fails too, m_bUsePeerPrimaryAddr is already false, this test fails, and
        // the next step is a backup server.
        if (response == RESPONSE_HOST_UNREACHABLE &&
            (proxy == nullptr || proxy->getProxyType() == static_cast<ProxyType>(3)) && record.m_bUsePeerPrimaryAddr &&
            !record.getPeerSecondaryAddr().isZero()) {
            HVX_LOG_DEBUG('W', "Connection to primary address %s has failed, will try the secondary address %s",
                          record.getPeerPrimaryAddr().getIPAddrStr(),
                          record.getPeerSecondaryAddr().getIPAddrStr());
            // The record and the manager each keep this flag, and both must change together. The
            // backup server branch sets both back to true, so the new host starts with its primary
            // address.
            record.m_bUsePeerPrimaryAddr = false;
            m_bUsePrimaryAddress = false;
            record.m_bNewConnectionNeeded = true;
            proceed = true;
            goto ssoRetry;
        }
        // Without a network another server would be no easier to reach, so the backup list is not
        // used up in that case.
        if (response != RESPONSE_NO_NETWORK && hasBackupServers()) {
            const std::string next = getNextBackupServer();
            showBackupServerAttemptMsg(record.getHost(), next);
            // The host is replaced before getURL() and getGroupInfo() are called, so the new
            // request is put together after the switch and not from the server that failed.
            record.setHost(next);
            setConnectHostCurrent(next);
            record.m_bUsePeerPrimaryAddr = true;
            m_bUsePrimaryAddress = true;
            record.clearProxy();
            m_AggAuth.SetInitXMLParameters("", record.getURL());
            // A fall back to version 1 was made for the server just left, so the next one is tried
            // with version 2 again. This has to come before the request is created.
            m_AggAuth.SetAggAuthVersion(AGGAUTH_VERSION_2);
            std::string group;
            std::string groupUrl;
            getGroupInfo(group, groupUrl, true);
            m_AggAuth.SetInitXMLParameters(group, groupUrl);
            record.m_aggAuthRequest = m_AggAuth.CreateInitXMLusingCachedAggAuthVersion();
            record.m_bNewConnectionNeeded = true;
            proceed = true;
            goto ssoRetry;
        }
        m_connectFailureKind = CONNECT_FAILURE_KIND_GATEWAY;
        MsgWithArg unable("Unable to contact %1$s.");
        unable.addArgument(record.getHost());
        m_ClientCallsCB.notice(unable, MSGTYPE_WARN);
        HVX_LOG_DEBUG('E', "Unable to contact %s\n%s", record.getHost().c_str(),
                      maskedReply(record.getResponseString()).c_str());
        errorText = record.m_lastError;
        critical = record.m_bLastErrorCaptivePortal;
        proceed = false;
    } else if (IsFailed(response)) {
        HVX_LOG_RC('I', "ConnectMgr::processIfcData", record.m_lastErrorCode, "%s", record.m_lastError.c_str());
        if (sso) {
            proceed = false;
        } else if (record.hasClientAuthCert()) {
            // The request goes again without a certificate.
            record.clearClientAuthCert();
            record.m_bNewConnectionNeeded = true;
            // The switch below reads the type from the record again, so this change leads it to
            // getCertForSslProtocol() before the resend. The local response still holds the old
            // type, which is why later tests call getResponseType() instead.
            record.setResponseType(RESPONSE_REQUEST_CLIENT_CERT);
            proceed = true;
        } else if (record.m_lastErrorCode == CTRANSPORT_ERROR_EMPTY_REPLY) {
            record.m_bNewConnectionNeeded = true;
            proceed = true;
        } else {
            if (record.m_lastErrorCode == CONNECTIFC_ERROR_CAPTIVE_PORTAL_REDIRECT) {
                if (m_ClientCallsCB.getCurrentNetEnvState() == kNetEnvWebAuthRequired) {
                    errorText = m_ClientCallsCB.getCaptivePortalDetectedMsg();
                    critical = true;
                } else {
                    errorText = kAttemptFailed;
                }
            } else if (!record.m_lastError.empty()) {
                errorText = record.m_lastError;
                critical = record.m_bLastErrorCaptivePortal;
            } else {
                errorText = kAttemptFailed;
            }
            m_connectFailureKind = CONNECT_FAILURE_KIND_GATEWAY;
            proceed = false;
        }
    }
    if (record.getResponseType() == RESPONSE_REQUEST_PROXY_AUTH) {
        if (record.getProxy() == nullptr) {
            HVX_LOG_DEBUG('E', "Proxy Authentication signaled with no Proxy object set.");
            errorText = "Programming Error: Proxy Authentication failed.";
            critical = false;
            proceed = false;
        } else {
            // No error text is set on this path. The proxy prompts are handed to the client
            // callback and the rest of the function runs on.
            m_ClientCallsCB.setProxyAuthPrompts(record.getProxy(), record.m_lastError);
        }
    }
    skipPrompt = false;

ssoRetry:
    // Any failure during single sign-on polling ends up here, whatever text it had. The message is
    // replaced by a non-critical retry notice and the timer is started for the next status check.
    if (sso && !proceed) {
        errorText = "Authentication status check failed, retrying...";
        startAuthPollTimer();
        critical = false;
    }

    if (!errorText.empty()) {
        showConnectError(errorText, critical);
        // With an error shown, the cookie and the response type are not acted on. pass has no
        // effect on the result while proceed is false, since finishResponse() returns true from
        // its last line only when both are true.
        pass = true;
        goto posture;
    }

    // The cookie is the sign that a session exists on the gateway. From here on a failure or a
    // rejection has to be followed by a logout request, or by the cancel's own handling, so that
    // the session does not stay open.
    if (record.hasAuthCookie()) {
        HVX_LOG_DEBUG('I', "Authentication succeeded");
        cancelAuthIdleTimer();
        if (sso) {
            // Ended before the banner and the tunnel start, because errors from those steps must
            // reach the user. Suppression was meant for the polling alone.
            suppression.end();
            m_ClientCallsCB.setWMHint(static_cast<WMHint>(6), static_cast<WMHintReason>(6));
        }
        long result = 0;
        std::string logoutReason;
        bool bannerFailed = false;
        if (!m_bannerText.empty()) {
            m_ClientCallsCB.notice("Please respond to banner.", MSGTYPE_INFO);
            const long rc = bannerRequest(m_bannerText, false);
            if (rc != 0) {
                HVX_LOG_ERROR("ConnectMgr::bannerRequest", rc);
                logoutReason = "Failed to display the post-authentication banner.";
                bannerFailed = true;
            } else if (!m_ClientCallsCB.getUserResponse() || isAuthCancelled()) {
                // A cancel that woke the wait counts as a rejection.
                m_connectFailureKind = CONNECT_FAILURE_KIND_USER;
                logoutReason = "User rejected the post-authentication banner.";
                bannerFailed = true;
            }
            if (bannerFailed) {
                m_ClientCallsCB.notice("Connection attempt terminated.", MSGTYPE_INFO);
                // A non-zero result is what triggers the logout request below, so a rejected or
                // failed banner closes the session although no tunnel was tried.
                result = GLOBAL_ERROR_UNEXPECTED;
            } else {
                // Cleared once accepted, so the same text is not asked about again when a later
                // reply brings a cookie. The prompts are emptied too, as their answers have served
                // their purpose.
                m_bannerText.clear();
                prompt.reset();
                m_ConnectPromptInfo.reset();
            }
        }
        // The user may have stopped the attempt while the banner was open. This is the last check
        // before the state changes to connecting and preferences are written.
        if (!bannerFailed && isAttemptEnded()) {
            HVX_LOG_DEBUG('I', "The connect attempt was stopped or cancelled; the tunnel is not started.");
            return false;
        }
        if (!bannerFailed) {
            m_ClientCallsCB.setState(VPNSTATE_CONNECTING, m_ClientCallsCB.getCurrentVPNState(), kNoSubState, true,
                                     false);
            const std::string hash = getClientAuthCertHash();
            std::shared_ptr<UserPreferences> user = getUserPreferences();
            // A thumbprint is saved with the preferences only when a client certificate was really
            // used. Without one the record's certificate is dropped, which also keeps the expiry
            // warning below from speaking of it.
            if (!hash.empty()) {
                if (user)
                    user->setClientCertThumbprint(hash);
            } else {
                record.clearClientAuthCert();
            }
            if (user)
                user->storeAutomaticPreferences();
            cleanAfterConnect();

            // Read before the tunnel wait, so that endRequestOfWork() names the request this
            // tunnel belongs to even if a newer one was issued in the meantime.
            const uint64_t request = connectRequestSerial();
            result = initiateTunnel();
            if (result == 0) {
                if (record.hasClientAuthCert() && !m_bCertAuthFailed)
                    warnClientCertExpiry(record.getClientAuthCert());
                CInstanceSmartPtr<CScriptingMgr> scripts(CScriptingMgr::acquireInstance());
                if (scripts.get() != nullptr) {
                    scripts->SetSCEPAutoEnrollment(ShouldAutoSCEPEnroll(false));
                    scripts->PreferencesReloaded();
                } else {
                    // A scripting manager that cannot be had is only logged. The tunnel is already
                    // up, so the connection still counts as successful.
                    HVX_LOG_ERROR("CInstanceSmartPtr<ispScriptingMgr>", static_cast<long>(0xFE39000A));
                }
                m_ClientCallsCB.refreshOperatingModeForCurrentNetStates();
            }
            endRequestOfWork(request);
            if (result == kTunnelWaitInterrupted && isAuthCancelled()) {
                // The cancel's own handling logs the session out (its cookies kept for that) and tells the agent.
                return false;
            }
            // Interrupted by something other than a cancel. Both cookies are dropped so that a
            // later pass does not take the old session for a fresh login, and the function returns
            // without an error or a logout request.
            if (result == kTunnelWaitInterrupted) {
                record.clearAuthCookie();
                record.clearConfigCookie();
                return true;
            }
            if (result != 0) {
                // A downloader that failed after it got its arguments, or a start the agent never reported on.
                m_AgentIfc.endAttempt(true);
                const TunnelFailureText texts = TunnelFailure(result);
                // A refused downloader is told as what it is.
                const std::string notice = m_downloaderRefusal.empty() ? texts.notice : m_downloaderRefusal;
                if (m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON)) {
                    m_ClientCallsCB.ExitNotice(notice, 100000);
                } else {
                    errorNotice(notice, false, kAttemptFailed);
                    HVX_LOG_ERROR("ConnectMgr::initiateTunnel", result);
                }
                logoutReason = texts.logoutReason;
                // pass is set to true below even after a failed tunnel, so this is what makes the
                // final result false. A tunnel failure thus ends with proceed false and pass true,
                // and finishResponse() yields false.
                proceed = false;
            }
        }
        // Reached with a non-zero result after a failed banner or a failed tunnel start. An error
        // from the logout request is logged and the clean-up goes on, so the connection is reset
        // either way.
        if (result != 0) {
            const long rc = requestLogout(logoutReason);
            if (rc != 0)
                HVX_LOG_ERROR("ConnectMgr::requestLogout", rc);
            handleSsoLogout();
        }
        resetConnection(result == 0);
        pass = !bannerFailed;
        if (bannerFailed)
            return false;
        goto posture;
    }

    // Without a cookie the response type decides. Cases that break leave pass false, so if they
    // produce no prompt and no resend, finishResponse() normally returns false.
    switch (static_cast<unsigned>(record.getResponseType())) {
    case 15:
        m_ClientCallsCB.notice("Error processing data received from secure gateway.", MSGTYPE_ERROR);
        return false;
    case 27:
        startAuthPollTimer();
        break;
    case 28:
        handleSecondCertificateRequest(prompt);
        break;
    case RESPONSE_CONNECTED:
        if (record.isCertAuthTimedOut()) {
            resetConnection(true);
            return false;
        }
        if (displayGetCertFromExpirationThreshold() || m_bCertAuthFailed) {
            std::string host;
            // Without user preferences the host stays empty and the prompt is still updated.
            if (std::shared_ptr<UserPreferences> user = getUserPreferences())
                host = user->getDefaultHostName();
            updateConnectPromptForManualSCEP(host, prompt);
        }
        break;
    case RESPONSE_REQUEST_CLIENT_CERT:
        getCertForSslProtocol(prompt);
        break;
    case RESPONSE_REQUEST_CLIENT_CERT_PIN:
        // A management tunnel has no user to ask for the password, so the certificate is dropped
        // and the request goes out again without it.
        if (m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL)) {
            HVX_LOG_DEBUG('I', "Management tunnel connection, skip certificate requiring password prompt");
            record.clearClientAuthCert();
            record.m_bNewConnectionNeeded = true;
        } else {
            promptForCertPassword();
            record.m_bNewConnectionNeeded = false;
        }
        // Returns directly, because the password prompt has its own path and finishResponse()
        // would judge the unrelated local prompt.
        return proceed;
    default:
        break;
    }

// Posture runs when there is data that has not been processed and no resend is already planned.
// Marking the data as processed afterwards makes the same test fail on the next reply, so the
// assessment is done once and the request is then repeated.
posture:
    if (!record.m_bNewConnectionNeeded && !record.isQDKTokenVerified() && !record.hasQDKEventFired() &&
        !record.getUseQdkApi() && record.hasQDKData() && record.getProcessedQDKData() == 0 &&
        record.getResponseType() != RESPONSE_QDK_FAILED) {
        const ProxyIfc* proxy = record.getProxy();
        if (proxy != nullptr && (!proxy->getEncryptedProxyUserBlob().empty() || !proxy->getEncryptedProxyPswdBlob().empty())) {
            errorNotice("Posture assessment with authenticating proxy is not implemented.", false, "");
            return false;
        }
        if (!processQDKData()) {
            HVX_LOG_DEBUG('E', "Posturon Processing Failed");
            record.clearUseQdkApi();
            return false;
        }
        record.setProcessedQDKData();
        record.m_bNewConnectionNeeded = true;
        proceed = true;
    }
    return finishResponse(prompt, proceed, pass, skipPrompt);
}

// Decides what the user gets to see, in order of precedence: nothing when a resend is due or the
// prompt is suppressed, an automatic token answer, a prompt, or the silent single sign-on step.
// The order matters, because a resend must not leave a prompt on screen that belongs to the old
// exchange.
bool ConnectMgr::finishResponse(ConnectPromptInfo& prompt, bool proceed, bool pass, bool skipPrompt)
{
    ConnectIfcData& record = m_ConnectIfcData;
    if (record.m_bNewConnectionNeeded || skipPrompt)
        return proceed;
    if (m_pSDIMgr != nullptr && m_pSDIMgr->isAutoRespond()) {
        sendResponse(prompt, true);
        return proceed;
    }
    const bool hasEntries = !prompt.getListPromptEntry().empty();
    if (hasEntries || prompt.hasAuthenticationError()) {
        if (m_ClientCallsCB.isOperatingMode(OM_ALWAYS_ON))
            m_ClientCallsCB.insertStateToConnectPrompt(prompt);
        // The error and the group choice are read before entries are removed and the error number
        // is replaced below, so the decisions rest on what the gateway sent.
        const int error = prompt.getAuthenticationError();
        const bool groupChoice = OffersGroupChoice(prompt);
        if (error == 91)
            m_ClientCallsCB.setLastVpnError(static_cast<VPNError>(101));
        // These errors leave nothing to fill in. The prompt becomes a plain message to confirm and
        // the attempt ends.
        if (error == 9 || error == 112) {
            prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
            proceed = false;
        } else if (isLastConnectType(CONNECT_PROMPT_SSO_FORM)) {
            const std::string message = prompt.getAuthenticationErrorMessage();
            if (message.empty())
                errorNotice("Authentication failed due to unexpected error.", false, "");
            else if (!hasEntries)
                errorNotice(message, false, "");
            // With two or more groups the attempt stays open, since another group may use a
            // different way to log in.
            if (!groupChoice)
                proceed = false;
            prompt.removeMatchingPromptEntry(PROMPT_SSO);
            prompt.setAuthenticationErrorMessage(message);
            prompt.setResponseError(USER_RESPONSE_ERROR_NONE);
        } else if (prompt.getListPromptEntry().size() == 1 &&
                   prompt.getListPromptEntry().front()->getPromptName() != "password") {
            if (!groupChoice && (m_ClientCallsCB.isOperatingMode(OM_ALWAYS_ON) || !prompt.hasEnrollmentCA())) {
                prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
                proceed = false;
            }
        } else if (!hasEntries && !(prompt.hasEnrollmentCA() && error == 86)) {
            prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
            proceed = false;
        }

        // The type is read again because the branches above may have turned the prompt into a
        // message. Such a prompt is neither submitted automatically nor treated as a sign-on form.
        if (prompt.getConnectPromptType() == kSsoLogin) {
            prompt.setAutoSubmit(true);
        } else if (prompt.getConnectPromptType() == CONNECT_PROMPT_SSO_FORM &&
                   (m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON) ||
                    m_ClientCallsCB.isOperatingMode(OM_CLI))) {
            // If both modes are set, the Start Before Logon text and error 1002 win over the CLI
            // text and 1003.
            const bool sbl = m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON);
            const std::string message = sbl ? "The requested authentication type is not supported during Start "
                                              "Before Logon."
                                            : "The requested authentication type is not supported in Pellion CLI.";
            errorNotice(message, false, "");
            if (!groupChoice) {
                prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
                proceed = false;
            }
            prompt.removeMatchingPromptEntry(PROMPT_SSO);
            prompt.setMessage(message);
            prompt.setAuthenticationError(sbl ? 1002 : 1003);
            prompt.setResponseError(USER_RESPONSE_ERROR_NONE);
        }
        record.setUserPromptDisplayed();
        m_ClientCallsCB.setUserPrompt(prompt);
        return proceed;
    }
    // Reached with no entries and no authentication error. The sign-on step needs no input, so the
    // answer is sent at once, marked as a token check only, and the result is true whatever
    // proceed says.
    if (prompt.getConnectPromptType() == kSsoLogin) {
        m_ClientCallsCB.notice(prompt.getMessage(), MSGTYPE_INFO);
        record.setVerifyQDKTokenOnly();
        sendResponse(prompt, false);
        return true;
    }
    return proceed ? pass : false;
}

// Serves a gateway that wants a second client certificate. It either sends one at once through
// userResponse() or reports the failure through the prompt.
void ConnectMgr::handleSecondCertificateRequest(ConnectPromptInfo& prompt)
{
    ConnectIfcData& record = m_ConnectIfcData;
    // Until a first certificate is held and accepted, the request is treated as one for that first
    // certificate.
    if (!record.hasClientAuthCert() || !record.isClientAuthCertAccepted()) {
        getCertForSslProtocol(prompt);
        return;
    }
    // A second certificate that has not authenticated is dropped, so the test below has to search
    // for the next candidate and does not offer the same one again. One that has authenticated is
    // kept and reused without a search.
    if (!record.m_bMultiCertAuthenticated)
        record.clearAggAuthClientCert();
    if (record.hasAggAuthClientCert() || getNextAggAuthClientCert() != nullptr) {
        HVX_LOG_DEBUG('I', "[MCA] Second certificate for Multiple Certificate Authentication found - now sending 2nd "
                           "certificate to secure gateway.");
        // userResponse() carries the attempt on from here, so a resend by the caller would send a
        // second request alongside it.
        record.m_bNewConnectionNeeded = false;
        userResponse(m_ClientCallsCB.isUsingEventModel());
        return;
    }
    HVX_LOG_DEBUG('I', "[MCA] No more users certificates found. Multiple Certificate Authentication has failed.");
    record.clearMultiClientCertRequestInfo();
    std::string ignored;
    certAuthHasFailed(prompt, ignored);
}

// Masking comes before cutting. The other way round, a session value split at the limit might no
// longer be recognised and its first part would reach the log.
std::string ConnectMgr::maskedReply(const std::string& text)
{
    // Gateway text in a log record: session values hidden, length bounded.
    std::string masked = AggAuth::Mask(text);
    if (masked.size() > LOGGED_REPLY_LIMIT)
        masked.resize(LOGGED_REPLY_LIMIT);
    return masked;
}
