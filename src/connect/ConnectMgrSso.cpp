// Single sign-on: the browser login with its session id and hash, the polls
// that wait for the gateway to see the login complete, and the logouts at the
// gateway and in the browser.
#include <openssl/crypto.h>
#include <strings.h>

#include <atomic>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "apitypes/PromptEntry.h"
#include "connect/ConnectMgr.h"
#include "crypto/COpenSSLHash.h"
#include "crypto/COpensslUtility.h"
#include "foundation/BrowserApi.h"
#include "foundation/CAppLog.h"
#include "foundation/SecureString.h"
#include "foundation/lBase64.h"
#include "gateway/ConnectIfc.h"
#include "net/CProtocolTranslator.h"
#include "net/PXUserAgent.h"

namespace {
constexpr VPNSubState kNoSubState = static_cast<VPNSubState>(0);
// With this disconnect reason handleSsoLogout opens no logout page and only clears the login's
// data.
constexpr VPNDisconnectReason kDisconnectWithoutLogout = static_cast<VPNDisconnectReason>(1);
// In this state and the next one requestLogout sends nothing, since the gateway cannot be reached.
constexpr NETENV_STATE kNetEnvNoNetwork = static_cast<NETENV_STATE>(1);
constexpr NETENV_STATE kNetEnvNoNetworkYet = static_cast<NETENV_STATE>(2);
// The mark in the gateway's login and logout URLs that gives way to the Base64 form of the session
// id's hash.
const std::string kSessionPlaceholder = "{session}";
// Room for 32 random bytes as hexadecimal text and its terminator.
constexpr unsigned kSessionIdBufferSize = 91;
// 32 bytes become 64 hexadecimal digits, 65 characters with the terminator, which fits the buffer
// size above. Raise both together.
constexpr unsigned kSessionIdBytes = 32;

#ifdef HVX_TEST_HOOKS
// Zero means no override. The value is atomic, so a test may set it while another thread starts a
// login.
std::atomic<unsigned> g_ssoPollLimitMsForTesting{0};
#endif

unsigned SsoPollLimitMs()
{
#ifdef HVX_TEST_HOOKS
    if (const unsigned ms = g_ssoPollLimitMsForTesting.load())
        return ms;
#endif
    return ConnectMgr::SSO_AUTH_POLL_LIMIT_MS;
}

// Reads a buffer in place and writes into a string reserved up front, so the
// secret text is never copied into stream buffers that are not wiped.
class InPlaceReader : public std::streambuf {
public:
    // The reader keeps a pointer to the text and no copy, so the text must outlive it.
    InPlaceReader(const char* text, size_t length)
    {
        // setg takes non-const pointers, but this class only reads through them.
        char* begin = const_cast<char*>(text);
        setg(begin, begin, begin + length);
    }
};

// No put area is set up, so each character written to the stream arrives at overflow and goes
// straight into the string. The string is held by reference and must outlive the writer.
class ReservedWriter : public std::streambuf {
public:
    explicit ReservedWriter(std::string& out) : m_out(out) {}

protected:
    int_type overflow(int_type c) override
    {
        // An end-of-file argument carries no character; not_eof reports success without adding
        // anything.
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        m_out.push_back(traits_type::to_char_type(c));
        return c;
    }

private:
    std::string& m_out;
};

// The standard Base64 of text on one line.
std::string Base64Line(const char* text, size_t length)
{
    std::string out;
    // Base64 makes 4 characters of every 3 bytes begun: 64 bytes give (64 + 2) / 3 * 4 = 88, plus
    // one spare. If the reserve were too small, push_back would reallocate and leave part of the
    // text in freed memory.
    out.reserve((length + 2) / 3 * 4 + 1);
    InPlaceReader reader(text, length);
    ReservedWriter writer(out);
    std::istream in(&reader);
    std::ostream stream(&writer);
    lBase64::Encode(in, stream, 0);
    stream.flush();
    return out;
}

std::string Base64Line(const std::string& text)
{
    return Base64Line(text.data(), text.size());
}

// The digest name of a single-sign-on hash algorithm, null for any other.
const char* DigestName(uint32_t algorithm)
{
    switch (algorithm) {
    case HASH_ALG_SHA256:
        return "sha256";
    case HASH_ALG_SHA384:
        return "sha384";
    case HASH_ALG_SHA512:
        return "sha512";
    // HASH_ALG_NONE, which cleanupSsoData sets, ends here too. Callers must be ready for null.
    default:
        return nullptr;
    }
}

// text with its first placeholder replaced; false when there is none.
bool ReplaceFirstPlaceholder(std::string& text, const std::string& value)
{
    const size_t at = text.find(kSessionPlaceholder);
    if (at == std::string::npos)
        return false;
    text.replace(at, kSessionPlaceholder.size(), value);
    return true;
}
// Sends the record's pending aggregate-auth document over the login's kind of
// connection; an unknown kind sends nothing and is not an error.
long SendPendingDocument(ConnectMgr& manager, IConnectClientCB& client, uint32_t connectionType)
{
    // The caller must have put the document into the record's m_aggAuthRequest beforehand.
    switch (connectionType) {
    case ConnectMgr::CONNECTION_TYPE_SSL: {
        // The argument true sends over the existing exchange instead of opening a connection. A
        // nonzero result means that there is no exchange object.
        const long rc = manager.doConnectIfcConnect(true);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::doConnectIfcConnect", rc);
        return rc;
    }
    case ConnectMgr::CONNECTION_TYPE_IKEV2: {
        // The agent's exchange answers the current prompt set itself.
        ConnectPromptInfo prompt = client.getConnectPromptInfo();
        manager.sendResponseIkev2(prompt);
        // Zero only says that the document was handed on; the reply is not in the record yet,
        // which is why resendAuthPollRequest stops here for IKEv2.
        return 0;
    }
    default:
        HVX_LOG_DEBUG('E', "Unknown Connection Type (%d)", static_cast<int>(connectionType));
        return 0;
    }
}
} // namespace

#ifdef HVX_TEST_HOOKS
void ConnectMgr::SetSsoPollLimitMsForTesting(unsigned ms)
{
    g_ssoPollLimitMsForTesting.store(ms);
}
#endif

// Gives the algorithm's name for the poll document. On an unsupported algorithm name is left
// untouched and an error comes back, so startSsoBrowserLogin can stop before a session id exists.
long ConnectMgr::getHashAlgorithmString(std::string& name)
{
    const char* digest = DigestName(m_ConnectIfcData.m_hashAlgorithm);
    if (digest == nullptr) {
        HVX_LOG_RC('E', "ConnectMgr::getHashAlgorithmString", CONNECTMGR_ERROR_UNEXPECTED,
                   "Unsupported hash algorithm (%u)", static_cast<unsigned>(m_ConnectIfcData.m_hashAlgorithm));
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    name = digest;
    return 0;
}

// Makes a new random session id and stores it in the record as text and as Base64.
// generateSsoSessionIdHash has to follow, because the URL carries the hash of this id.
long ConnectMgr::generateSsoSessionId()
{
    char buffer[kSessionIdBufferSize] = {};
    const long rc = COpensslUtility::GenerateKey(buffer, sizeof(buffer), kSessionIdBytes);
    if (rc != 0) {
        // A failed call may have written part of a key, so the buffer is wiped on this path as
        // well. OPENSSL_cleanse is used since a plain memset before a return may be optimized
        // away.
        OPENSSL_cleanse(buffer, sizeof(buffer));
        HVX_LOG_ERROR("COpensslUtility::GenerateKey", rc);
        return rc;
    }
    const size_t length = strnlen(buffer, sizeof(buffer));
    SecureString<std::string> id(buffer, length);
    m_ConnectIfcData.setSsoSessionId(id);
    // Encoded straight from the buffer, so no further plain string of the id is made on the way.
    SecureString<std::string> encoded(Base64Line(buffer, length));
    m_ConnectIfcData.setSsoSessionIdBase64(encoded);
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return 0;
}

// Hashes the id's text, stores the hash in two forms and then wipes the id. It can therefore run
// once per id: another hash needs a new generateSsoSessionId first.
long ConnectMgr::generateSsoSessionIdHash()
{
    ConnectIfcData& record = m_ConnectIfcData;
    if (!record.hasSsoSessionId())
        return CONNECTMGR_ERROR_BAD_PARAMETER;
    const char* digest = DigestName(record.m_hashAlgorithm);
    if (digest == nullptr)
        HVX_LOG_DEBUG('E', "Hash algorithm not set");

    long rc = 0;
    std::string hex;
    COpenSSLHash hash(rc, digest);
    if (rc != 0) {
        HVX_LOG_ERROR("CHash", rc);
    } else {
        // Update takes a non-const pointer, hence the cast; the id is meant to be read only at
        // this point.
        std::string& id = const_cast<std::string&>(record.getSsoSessionId());
        const unsigned int length = static_cast<unsigned int>(id.size());
        rc = hash.Update(reinterpret_cast<unsigned char*>(id.data()), length);
        if (rc != 0) {
            HVX_LOG_ERROR("CHash::Update", rc);
        } else {
            rc = hash.GetHash(hex);
            // An empty hash without an error code is turned into a failure, as it would otherwise
            // end up in the login URL as an empty session value.
            if (rc == 0 && hex.empty())
                rc = CONNECTMGR_ERROR_UNEXPECTED;
            if (rc != 0)
                HVX_LOG_ERROR("CHash::GetHash", rc);
        }
    }
    if (rc == 0) {
        record.setSsoSessionIdHash(hex);
        // It is the hexadecimal text that is encoded, not the raw digest: SHA-256 gives 64 digits
        // and so 88 Base64 characters. Whoever compares this value has to encode the same way.
        record.setSsoSessionIdHashBase64(Base64Line(hex));
    }
    // Only the Base64 forms and the hash serve from here on.
    std::string& id = const_cast<std::string&>(record.getSsoSessionId());
    // The getter returns a reference, so this wipes the record's own string in place: it keeps its
    // length but holds zeros. The wipe also happens when hashing failed.
    OPENSSL_cleanse(id.data(), id.size());
    return rc;
}

// Starts a new login session and puts its hash into the gateway's login URL. An empty result means
// failure, and launchDefaultBrowser refuses it without opening anything.
std::string ConnectMgr::getSsoLoginUrl(ConnectPromptInfo&)
{
    // The order matters: the hash needs the new id, and || skips it when no id could be made. The
    // cleanup then drops the half-made session together with the gateway's URLs.
    if (generateSsoSessionId() != 0 || generateSsoSessionIdHash() != 0) {
        cleanupSsoData();
        return {};
    }
    std::string url = m_ConnectIfcData.m_ssoLoginURL;
    // A login URL without the placeholder could not tie the browser's login to this session, so it
    // is rejected.
    if (!ReplaceFirstPlaceholder(url, m_ConnectIfcData.getSsoSessionIdHashBase64())) {
        HVX_LOG_DEBUG('E', "Invalid format of the single sign-on login url.");
        return {};
    }
    return url;
}

// Unlike the login URL, a logout URL without a placeholder is accepted as it is. Call this before
// cleanupSsoData, which clears both the URL and the hash.
std::string ConnectMgr::getSsoLogoutUrl()
{
    std::string url = m_ConnectIfcData.m_ssoLogoutURL;
    ReplaceFirstPlaceholder(url, m_ConnectIfcData.getSsoSessionIdHashBase64());
    return url;
}

namespace {
// The login page takes the user's credentials: never over plain HTTP (what
// is no web URL at all the opener refuses).
bool IsClearTextUrl(const std::string& url)
{
    static constexpr std::string_view kHttp = "http://";
    return strncasecmp(url.c_str(), kHttp.data(), kHttp.size()) == 0;
}
} // namespace

long ConnectMgr::launchDefaultBrowser(const std::string& url)
{
    // Covers the empty string by which getSsoLoginUrl reports its own failures.
    if (url.empty())
        return CONNECTMGR_ERROR_INVALID_SSO_LOGIN_URL;
    if (IsClearTextUrl(url)) {
        HVX_LOG_RC('E', "ConnectMgr::launchDefaultBrowser", CONNECTMGR_ERROR_INVALID_SSO_LOGIN_URL,
                   "only an https URL is opened for single sign-on");
        return CONNECTMGR_ERROR_INVALID_SSO_LOGIN_URL;
    }
    // The separate error code tells startSsoBrowserLogin that the user has already been given the
    // reason, so it adds no message about a failed launch.
    if (m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON)) {
        const std::string text = "Web browser is needed for SSO logon but cannot be launched on logon screen. "
                                 "Please select a different tunnel group.";
        errorNotice(text, false, "");
        m_ClientCallsCB.notice(text, MSGTYPE_INFO);
        return CONNECTMGR_ERROR_BROWSER_NOT_ALLOWED_AT_LOGON_SCREEN;
    }
    return BrowserApiLaunchDefault(false, "", nullptr, url.c_str());
}

// Runs the login from the algorithm check to the first poll: the browser is opened, the poll
// document is prepared and the poll event is activated. Every failure on the way cancels the
// attempt, and no poll is started.
void ConnectMgr::startSsoBrowserLogin(const CredentialList& answers)
{
    ConnectIfcData& record = m_ConnectIfcData;
    std::string algorithm;
    long rc = getHashAlgorithmString(algorithm);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::getHashAlgorithmString", rc);
        m_ClientCallsCB.notice("Authentication Failure (Secure Algorithm selection failure). Please contact your "
                               "administrator.",
                               MSGTYPE_INFO);
        m_ClientCallsCB.cancel();
        return;
    }
    ConnectPromptInfo prompt = m_ClientCallsCB.getConnectPromptInfo();
    const std::string url = getSsoLoginUrl(prompt);
    rc = launchDefaultBrowser(url);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::launchDefaultBrowser", rc);
        // The browser was never asked: the gateway's page is what failed.
        if (IsClearTextUrl(url))
            m_ClientCallsCB.notice("The secure gateway offered a single sign-on login page over an unencrypted "
                                   "(http) connection; it was not opened. Please contact your administrator.",
                                   MSGTYPE_ERROR);
        else if (rc != CONNECTMGR_ERROR_BROWSER_NOT_ALLOWED_AT_LOGON_SCREEN)
            m_ClientCallsCB.notice("Browser required for authentication failed to launch properly. Restart or "
                                   "change default browser.",
                                   MSGTYPE_INFO);
        m_ClientCallsCB.cancel();
        return;
    }
    // The time limit starts once the browser has been launched, and it is set before the event
    // that leads to the first poll, because resendAuthPollRequest checks it first.
    record.setSsoAuthPollExpireTime(SsoPollLimitMs());
    // The poll carries the Base64 id and the hash; the plain id has already been wiped by
    // getSsoLoginUrl.
    const AggAuth::Document poll = m_AggAuth.CreateAuthPollXML(
        record.getSsoSessionIdBase64(), record.getSsoSessionIdHashBase64(), algorithm, answers);
    // The document waits in the record, and resendAuthPollRequest sends what this field holds
    // without building a new one. Overwriting it during a login would change what is polled.
    record.m_aggAuthRequest = static_cast<const std::string&>(poll);
    activateConnectEvent(ConnectEventSsoPoll);
    m_ClientCallsCB.setState(VPNSTATE_SSO_POLLING, m_ClientCallsCB.getCurrentVPNState(), kNoSubState, true, false);
}

// One round of polling: check the deadline, send the pending document, then read the reply. A
// timeout also returns 0, as the user has been told and the attempt cancelled by then.
long ConnectMgr::resendAuthPollRequest()
{
    ConnectIfcData& record = m_ConnectIfcData;
    if (record.isSsoAuthPollTimeExpired()) {
        m_ClientCallsCB.notice("Your browser authentication was not completed in the required time. Please try to "
                               "connect again.",
                               MSGTYPE_WARN, true);
        m_ClientCallsCB.cancel();
        return 0;
    }
    m_ClientCallsCB.notice("Checking status of browser based authentication...", MSGTYPE_INFO, true, true);
    const uint32_t connectionType = getConnectionType();
    if (const long rc = SendPendingDocument(*this, m_ClientCallsCB, connectionType); rc != 0)
        return rc;
    // Over IKEv2 there is no reply to process in this call.
    if (connectionType == CONNECTION_TYPE_IKEV2)
        return 0;
    if (processIfcData())
        return 0;
    // The reply asked for another poll.
    if (isAuthPollTimerRunning())
        return 0;
    // Reached when the reply could not be processed and no further poll is due. The failure is
    // handled while the record still has its URL, and the connection is reset only after that.
    const long rc = HandleConnectFailures(record.getURL());
    if (rc != 0)
        HVX_LOG_RC('W', "ConnectMgr::HandleConnectFailures", rc, nullptr);
    resetConnection(true);
    HVX_LOG_DEBUG('E', "ConnectMgr::processIfcData failed");
    m_ClientCallsCB.cancel();
    return rc;
}

// Tells the gateway that the session ends, by one of three ways: an aggregate-auth document
// through the agent for protocols other than SSL, the same document over the exchange for SSL, or
// the exchange's plain logout without aggregate auth. With no network or no exchange it returns 0,
// since there is nobody to tell.
long ConnectMgr::requestLogout(const std::string& reason)
{
    const NETENV_STATE environment = m_ClientCallsCB.getCurrentNetEnvState();
    if (environment == kNetEnvNoNetwork || environment == kNetEnvNoNetworkYet) {
        HVX_LOG_DEBUG('I', "No network connectivity, skipping logout request.");
        return 0;
    }
    ConnectIfcData& record = m_ConnectIfcData;
    long rc = 0;
    if (isAggAuthEnabled()) {
        const AggAuth::Document logout = m_AggAuth.CreateLogoutXML(reason);
        if (record.m_protocolType != PROTOCOL_TYPE_SSL) {
            rc = sendAggAuthResponseToAgent(logout, false, true, false);
            if (rc != 0)
                HVX_LOG_ERROR("ConnectMgr::sendAggAuthResponseToAgent", rc);
            return rc;
        }
        // The atomic pointer is loaded once, so the null check and the send use the same value.
        ConnectIfc* gateway = m_pConnectIfc.load();
        if (gateway == nullptr)
            return 0;
        record.m_aggAuthRequest = static_cast<const std::string&>(logout);
        rc = gateway->send(record);
        // The logout document is wiped from the record before the result is looked at, so it is
        // gone after a failed send too.
        SecureString<std::string>::Reset(record.m_aggAuthRequest);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectIfc::send", rc);
        return rc;
    }
    ConnectIfc* gateway = m_pConnectIfc.load();
    if (gateway == nullptr)
        return 0;
    rc = gateway->requestLogout(record);
    if (rc != 0)
        HVX_LOG_ERROR("ConnectIfc::requestLogout", rc);
    return rc;
}

// Sends the logout over the kind of connection the login used. Unlike requestLogout it does not
// look at the network state, and for an unknown connection kind it sends nothing and returns 0.
long ConnectMgr::sendAggAuthLogout(const std::string& reason)
{
    const AggAuth::Document logout = m_AggAuth.CreateLogoutXML(reason);
    m_ConnectIfcData.m_aggAuthRequest = static_cast<const std::string&>(logout);
    return SendPendingDocument(*this, m_ClientCallsCB, getConnectionType());
}

// Logs the user out in the browser. A final logout URL leads to a prompt, a plain logout URL alone
// to the default browser. The login's data is cleared at the end on every path, even when no page
// was opened.
void ConnectMgr::handleSsoLogout()
{
    ConnectIfcData& record = m_ConnectIfcData;
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "handleSsoLogout %p %s", static_cast<void*>(&record),
                    record.m_ssoLogoutURL.c_str());
    const bool shouldHandleLogout = getVpnDisconnectReason() != kDisconnectWithoutLogout;
    if (shouldHandleLogout && !record.m_ssoLogoutFinalURL.empty()) {
        // With a final URL set but another kind of last login nothing is opened; the default
        // browser below is not a fallback for this case.
        const bool singleSignOn = isLastConnectType(CONNECT_PROMPT_SSO_FORM);
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "has logoutUrl shouldHandleLogout=%i isLastConnectTypeSingleSignOn=%i",
                        1, singleSignOn ? 1 : 0);
        if (singleSignOn) {
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "invoking sendSSoLogoutPrompt");
            ConnectPromptInfo prompt("");
            prompt.setConnectPromptType(CONNECT_PROMPT_SSO_LOGOUT);
            auto* entry = new PromptEntry("sso-token", "Single Sign-on Token:", PROMPT_SSO, "", {});
            PromptEntryBase::SingleAttributes single;
            single.bSecondAuth = false;
            // The prompt has no fields of its own for a logout, so the login fields carry the
            // logout addresses.
            single.ssoLoginURL = record.m_ssoLogoutURL;
            single.ssoLoginFinalURL = record.m_ssoLogoutFinalURL;
            single.ssoTokenCookieName = record.m_ssoTokenCookieName;
            single.ssoErrorCookieName = record.m_ssoErrorCookieName;
            single.kind = 5;
            single.userAgent = PXUserAgent::GenerateUserAgent(PX_USERAGENT_SINGLE_SIGN_ON);
            single.bExternalBrowser = record.isSsoBrowserModeExternal();
            entry->setSingleAttributes(single);
            prompt.addPromptEntry(entry);
            m_ClientCallsCB.sendSSoLogoutPrompt(prompt);
            // Waiting here keeps cleanupSsoData from clearing the record before the user's
            // response has arrived or the wait has failed.
            const long rc = waitForUserResponse();
            if (rc != 0)
                HVX_LOG_ERROR("ConnectMgr::waitForUserResponse", rc);
        }
    } else if (shouldHandleLogout && !record.m_ssoLogoutURL.empty()) {
        // The URL is built here, while the session hash is still in the record.
        const long rc = launchDefaultBrowser(getSsoLogoutUrl());
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::launchDefaultBrowser", rc);
    }
    cleanupSsoData();
}

// Returns the record to its state without a login. Both a failed session setup and handleSsoLogout
// end here, so the next login needs new URLs and a hash algorithm first.
void ConnectMgr::cleanupSsoData()
{
    ConnectIfcData& record = m_ConnectIfcData;
    record.m_ssoLoginURL.clear();
    record.m_ssoLoginFinalURL.clear();
    record.m_ssoLogoutURL.clear();
    record.m_ssoLogoutFinalURL.clear();
    record.m_ssoTokenCookieName.clear();
    record.m_ssoErrorCookieName.clear();
    record.m_ssoBrowserMode.clear();
    // Until an algorithm is set again, getHashAlgorithmString fails and no browser login can
    // start.
    record.m_hashAlgorithm = HASH_ALG_NONE;
    record.clearSsoSessionId();
    record.clearSsoSessionIdBase64();
    record.clearSsoSessionIdHash();
    record.clearSsoSessionIdHashBase64();
}

// Prepares the record so that a later handleSsoLogout works for a login whose logout URL comes
// from the agent.
void ConnectMgr::setExternalSSOLogoutUrlFromAgent(const std::string& url)
{
    ConnectIfcData& record = m_ConnectIfcData;
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "setExternalSSOLogoutUrlFromAgent %s data=%p", url.c_str(),
                    static_cast<void*>(&record));
    record.m_ssoLogoutURL = url;
    // The final URL is set as well because handleSsoLogout tests it first and then takes the
    // prompt path.
    record.m_ssoLogoutFinalURL = url;
    record.m_ssoBrowserMode = "external";
    // Without this type handleSsoLogout would find the final URL but send no prompt.
    setLastConnectType(CONNECT_PROMPT_SSO_FORM);
}
