/*
 * Carries the target, cookies, credentials, certificates and proxy into a gateway request, and the
 * response type, text and error back out. Simple values are kept behind inline accessors, while
 * fields that several classes fill in are public and written directly. The URL is split in two:
 * m_url holds what may be shown and m_urlQuery holds the query, which joins it only for a request.
 * Certificates are borrowed pointers, whereas the proxy and the posture event belong to the
 * record. The populate pair moves the record through a TLV message, and one static lock serves the
 * posture fields that other threads reach.
 */
#pragma once
// The per-connection request and response record of the gateway exchange.
// The connection manager keeps one for a whole connect attempt; the agent
// interface keeps a copy that travels to the agent and back as one
// connect-interface message.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "foundation/CManualLock.h"
#include "foundation/CTimeVal.h"
#include "foundation/SecureString.h"
#include "ipc/IpcMessageIds.h"
#include "net/CIPAddr.h"
#include "net/CProtocolTranslator.h"
#include "proxy/ProxyIfc.h"
#include "net/URL.h"

// Forward declarations are enough here because the header only uses pointers and references to
// these classes. The enum can be declared this way because its underlying type is fixed, which
// gives it a known size.
class CCEvent;
class CConnectIfcDataTLV;
class CertObj;
enum eHashAlg : uint32_t;

// Kind of the last gateway response; the values travel to the agent.
enum ResponseType : uint32_t {
    RESPONSE_FAILED = 0,
    RESPONSE_CONNECTED = 1,
    RESPONSE_REQUEST_CLIENT_CERT = 2,
    RESPONSE_REQUEST_CLIENT_CERT_PIN = 3,
    RESPONSE_REQUEST_PROXY_AUTH = 4,
    RESPONSE_USER_AUTHENTICATED = 5,
    RESPONSE_DOWNLOADER_SUCCESS = 6,
    RESPONSE_UPDATE_FILE_SUCCESS = 7,
    RESPONSE_QDK_STUB_SUCCESS = 8,
    RESPONSE_QDK_FAILED = 9,
    RESPONSE_QDK_TOKEN_VALID = 10,
    RESPONSE_QDK_EVENT_FIRED = 11,
    RESPONSE_QDK_BYPASS_SUCCESS = 12,
    RESPONSE_HOST_UNREACHABLE = 13,
    RESPONSE_SERVER_CERT_ERROR = 14,
    // The numbering has gaps, here from 14 to 18 and later from 27 to 30 and from 31 to 33.
    // Because the numbers are exchanged with the agent, a new entry needs an unused value of its
    // own and must not shift the existing ones.
    RESPONSE_PEER_CERT_REJECTED = 18,
    RESPONSE_NOT_SUPPORTED_BY_PROFILE = 19,
    RESPONSE_DNS_RESOLUTION_FAILED = 20,
    RESPONSE_NO_SOURCE_ADDRESS = 21,
    RESPONSE_IPV6_NOT_SUPPORTED = 22,
    RESPONSE_NO_NETWORK = 23,
    RESPONSE_INTERNAL_ERROR = 24,
    RESPONSE_CAPTIVE_PORTAL = 25,
    RESPONSE_LOCAL_PROXY_NOT_ALLOWED = 26,
    RESPONSE_WAITING_FOR_AUTHENTICATION = 27,
    RESPONSE_TLS_HANDSHAKE_FAILED = 30,
    RESPONSE_CLIENT_CERT_SIGNING_FAILED = 31,
    RESPONSE_CONNECT_ALREADY_PENDING = 33,
};

// CONTENT_XML is 0, so a zeroed value reads as XML and not as unknown. That is why m_contentType
// is explicitly started at CONTENT_UNKNOWN.
enum ContentType : uint32_t {
    CONTENT_XML = 0,
    CONTENT_HTML = 1,
    CONTENT_PKCS12 = 2,
    CONTENT_TEXT = 3,
    CONTENT_UNKNOWN = 4,
};

// The values start at 1, so a zero is neither operation and can be told apart from a real one.
enum Operation : uint32_t {
    OPERATION_GET = 1,
    OPERATION_POST = 2,
};

enum QDKApiStateType : uint32_t {
    QDK_API_STATE_NONE = 0,
    QDK_API_STATE_SCANNING = 1,
    QDK_API_STATE_SCAN_FINISHED = 2,
};

class ConnectIfcData {
public:
    using Secret = SecureString<std::string>;
    using CredentialMap = std::map<std::string, Secret>;

    ConnectIfcData();
    // Copying has to be written by hand, because the unique_ptr and atomic members rule out the
    // copy the language would generate. A newly added field is therefore not copied on its own: it
    // has to be added to the copying code, or copies will silently carry its default.
    ConnectIfcData(const ConnectIfcData& other);
    ConnectIfcData& operator=(const ConnectIfcData& other);
    // Defined outside the header because m_pQDKEvent points to CCEvent, which is only declared
    // here. Deleting the event needs the full class, so an inline or defaulted destructor in this
    // place would not compile.
    virtual ~ConnectIfcData();

    // Back to the start of a new response; the fields that outlive a
    // response (original URL, thumbprints, single-sign-on logout data) stay.
    void reset();

    // The agent channel: the caller adds the request type after writing.
    long populateTlvFromData(CConnectIfcDataTLV& message);
    long populateDataFromTlv(CConnectIfcDataTLV& message);

    static std::string GetResponseTypeString(ResponseType type);
    static std::string GetContentTypeString(ContentType type);

    // Errors.
    void setLastError(const char* text, long code, bool captivePortal);

    // Cookies and response.
    void setConfigCookie(const std::string& value) { m_configCookie = value; }
    const std::string& getConfigCookie() const { return m_configCookie; }
    // Presence is judged by content here and in the similar has methods for strings, so setting an
    // empty value has the same effect as clearing it.
    bool hasConfigCookie() const { return !m_configCookie.empty(); }
    void clearConfigCookie() { m_configCookie.clear(); }
    void setGroupURLCookie(const std::string& value) { m_groupURLCookie = value; }
    const std::string& getGroupURLCookie() const { return m_groupURLCookie; }
    bool hasGroupURLCookie() const { return !m_groupURLCookie.empty(); }
    void setAuthCookie(const std::string& value);
    const std::string& getAuthCookie() const { return m_authCookie; }
    bool hasAuthCookie() const { return m_authCookie.length() != 0; }
    // The cast passes the value to Reset as a plain std::string, the same type the session id is
    // passed as further down. The cookies kept as ordinary strings use clear() instead.
    void clearAuthCookie() { Secret::Reset(static_cast<std::string&>(m_authCookie)); }
    void setAvailableVersion(const std::string& value) { m_availableVersion = value; }
    const std::string& getAvailableVersion() const { return m_availableVersion; }
    bool hasAvailableVersion() const { return !m_availableVersion.empty(); }
    void clearAvailableVersion() { m_availableVersion.clear(); }
    void setResponseString(const std::string& text);
    // Returns a reference into the record, so a caller that needs the text after the next
    // setResponseString or clearResponseString has to copy it first.
    const std::string& getResponseString() const { return m_responseString; }
    void clearResponseString() { Secret::Reset(static_cast<std::string&>(m_responseString)); }
    void setCertMatchPattern(const std::string& value) { m_certMatchPattern = value; }
    const std::string& getCertMatchPattern() const { return m_certMatchPattern; }
    void setEnrollmentCAHref(const std::string& value) { m_enrollmentCAHref = value; }
    const std::string& getEnrollmentCAHref() const { return m_enrollmentCAHref; }
    bool hasEnrollmentCAHref() const { return !m_enrollmentCAHref.empty(); }
    // The downloads set RESPONSE_FAILED before their first check and a success value only at the
    // end, so an early return leaves the failure in place.
    void setResponseType(ResponseType type) { m_responseType = type; }
    ResponseType getResponseType() const { return m_responseType; }
    // Only GET and POST are accepted.
    bool setOpcode(Operation opcode);
    Operation getOpcode() const { return m_opcode; }
    void setServerCertThumbprint(const std::string& value) { m_serverCertThumbprint = value; }
    const std::string& getServerCertThumbprint() const { return m_serverCertThumbprint; }
    // Looks at the same field as getServerCertThumbprint: hash and thumbprint are one value under
    // two names.
    bool hasServerCertHash() const { return !m_serverCertThumbprint.empty(); }
    void clearServerCertHash() { m_serverCertThumbprint.clear(); }

    // Client certificates (not owned).
    void setClientAuthCertAccepted() { m_bClientAuthCertAccepted = true; }
    void clearClientAuthCertAccepted() { m_bClientAuthCertAccepted = false; }
    bool isClientAuthCertAccepted() const { return m_bClientAuthCertAccepted; }
    // Only the pointer is stored, so the certificate must stay alive for as long as the record or
    // a user of getClientAuthCert may still reach it. Clearing or replacing it deletes nothing.
    void setClientAuthCert(CertObj* certificate) { m_pClientAuthCert = certificate; }
    CertObj* getClientAuthCert() const { return m_pClientAuthCert; }
    bool hasClientAuthCert() const { return m_pClientAuthCert != nullptr; }
    void clearClientAuthCert() { m_pClientAuthCert = nullptr; }
    void setAggAuthClientCert(CertObj* certificate) { m_pAggAuthClientCert = certificate; }
    CertObj* getAggAuthClientCert() const { return m_pAggAuthClientCert; }
    bool hasAggAuthClientCert() const { return m_pAggAuthClientCert != nullptr; }
    void clearAggAuthClientCert() { m_pAggAuthClientCert = nullptr; }

    // Proxy: the record owns it; setProxy takes over the given one.
    void setProxy(ProxyIfc* proxy) { m_pProxy.reset(proxy); }
    // The pointer remains the record's property. It becomes invalid with the next setProxy or
    // clearProxy, so callers must neither delete it nor keep it across those calls.
    ProxyIfc* getProxy() const { return m_pProxy.get(); }
    bool hasProxy() const { return m_pProxy != nullptr; }
    void clearProxy() { m_pProxy.reset(); }
    void setCachedProxyString(const std::string& value) { m_cachedProxyString = value; }
    const std::string& getCachedProxyString() const { return m_cachedProxyString; }
    void clearCachedProxyString() { m_cachedProxyString.clear(); }
    void setDetermineProxy(bool value) { m_bDetermineProxy = value; }
    bool getDetermineProxy() const { return m_bDetermineProxy; }

    // Gateway URL; a "#qdktoken=" fragment of the text is the posture token.
    void setHost(const std::string& text);
    void setURL(const std::string& text);
    // A URL the gateway sent the client to: its query stays with the record
    // for the requests (getRequestURL) but out of getURL and getLocation,
    // which are logged, stored and handed on.
    void setRequestURL(const std::string& text);
    // The same for a Location resolved against the record's URL.
    void setRequestLocation(const std::string& location);
    std::string getRequestURL() const;
    // Changes the port alone; host, location and the stored query stay as they were.
    void setPort(const std::string& port) { m_url.m_port = port; }
    void setLocation(const std::string& location)
    {
        // The query belongs to the location it arrived with, so it has to go before a new location
        // is set. After a request URL ending in "/a?x=1", setLocation("/b") leaves no "x=1" behind
        // to be sent along with "/b".
        Secret::Reset(static_cast<std::string&>(m_urlQuery));
        m_url.setLocation(location);
    }
    // The URL parts are returned as copies, so they stay valid when the record moves on to another
    // URL.
    std::string getHost() const { return m_url.m_host; }
    bool hasHost() const { return !m_url.m_host.empty(); }
    std::string getPort() const { return m_url.m_port; }
    bool hasPort() const { return !m_url.m_port.empty(); }
    std::string getLocation() const { return m_url.m_location; }
    // Built from m_url alone with HTTPS as the protocol. The query in m_urlQuery is not part of
    // it, so code that must send the query has to use getRequestURL.
    std::string getURL() const { return m_url.getURL(URL::PROTOCOL_HTTPS); }
    std::string getHostURL() const { return m_url.getHostURL(URL::PROTOCOL_HTTPS); }
    // Takes a snapshot: later changes to m_url do not reach it. The query is not included, since
    // it is kept outside m_url.
    void setOrigURL() { m_origURL = m_url; }
    void setOrigURL(const std::string& text);
    std::string getOrigURL() const { return m_origURL.getURL(URL::PROTOCOL_HTTPS); }
    std::string getOrigLocation() const { return m_origURL.m_location; }
    long updateHostAddresses(const std::string& primary, const std::string& secondary);
    const CIPAddr& getPeerPrimaryAddr() const { return m_peerPrimaryAddr; }
    const CIPAddr& getPeerSecondaryAddr() const { return m_peerSecondaryAddr; }

    // Credentials of the login, in ascending name order.
    void addCredential(const std::string& name, const std::string& value);
    bool hasCredentials() const { return !m_credentials.empty(); }
    void getCredentialNames(std::list<std::string>& names) const;
    const std::string& getCredentialValue(const std::string& name) const;
    void getCredentialMapCopy(CredentialMap& copy) const;
    void clearCredentialsMap() { m_credentials.clear(); }
    // For a map the caller owns, such as one filled by getCredentialMapCopy. Clearing the record's
    // own credentials does not touch such copies, so whoever made one has to empty it separately.
    static void clearCredentialsMap(CredentialMap& map) { map.clear(); }

    void setUseEnrollmentCA(bool value) { m_bUseEnrollmentCA = value; }
    bool useEnrollmentCA() const { return m_bUseEnrollmentCA; }
    void clearResponseBlob();
    // Needed by the downloads that write to a file, getDownloader and getQDKStub, which refuse to
    // start while it is empty. The fetches that keep their answer in the record do not need it.
    void setDestFilePath(const std::string& value) { m_destFilePath = value; }
    const std::string& getDestFilePath() const { return m_destFilePath; }

    // Posture module.
    bool hasQDKToken() const { return !m_qdkToken.empty(); }
    // Not a substitute for hasQDKToken: the posture downloads test the token in addition to this,
    // because they send it as a cookie.
    bool hasQDKData() const;
    void clearQDKData();
    std::string getQDKWaitUrl() const;
    void setQdkErrorText(const std::string& text);
    void resetQdkErrorText();
    // Returned by value, so the caller's text is not affected when another thread replaces the
    // stored one.
    std::string getQdkErrorText() const;
    void setPosturonText(const std::string& text);
    void resetPosturonText();
    std::string getPosturonText() const;
    void setQDKTokenVerified() { m_qdkTokenVerified = 1; }
    void clearQDKTokenVerified() { m_qdkTokenVerified = 0; }
    bool isQDKTokenVerified() const { return m_qdkTokenVerified != 0; }
    void setProcessedQDKData() { m_processedQDKData = 1; }
    void clearProcessedQDKData() { m_processedQDKData = 0; }
    // Returned as the stored int, which the set and clear methods keep at 1 or 0. The neighbouring
    // isQDKTokenVerified turns the same kind of flag into a bool.
    int getProcessedQDKData() const { return m_processedQDKData; }
    void setVerifyQDKTokenOnly() { m_verifyQDKTokenOnly = 1; }
    void clearVerifyQDKTokenOnly() { m_verifyQDKTokenOnly = 0; }
    int getVerifyQDKTokenOnly() const { return m_verifyQDKTokenOnly; }
    void setUseQdkApi();
    void clearUseQdkApi();
    bool getUseQdkApi() const;
    void setQdkApiInitialized();
    void clearQdkApiInitialized();
    bool isQdkApiInitialized() const;
    void setUserPromptDisplayed() { m_bUserPromptDisplayed = true; }
    void clearUserPromptDisplayed() { m_bUserPromptDisplayed = false; }
    bool getUserPromptDisplayed() const { return m_bUserPromptDisplayed; }
    void setQDKApiState(QDKApiStateType state);
    void resetQDKApiState();
    QDKApiStateType getQDKApiState() const;
    // "Local\" and the upper-case SHA-1 of the posture token followed by
    // sm_qdkEventGuid; empty without a token. The posture module opens the
    // event by this name.
    std::string getQDKEventName() const;
    // Part of a name that two programs have to build identically, so changing it here alone would
    // keep the posture module from finding the event. The full name has 84 characters: 6 for the
    // prefix, 40 hexadecimal digits for the SHA-1 and 38 for this text with its braces.
    static constexpr char sm_qdkEventGuid[] = "{6F1B2E4C-9A3D-4E57-8C21-5B7D0A9E3F68}";
    // Toggles: destroys an existing event (false), else creates one (true).
    bool createQDKEvent();
    // Null while no event exists. The pointer must not be kept across removeQDKEvent or another
    // createQDKEvent, since the second call in a row destroys the event and does not renew it.
    CCEvent* getQDKEvent() const { return m_pQDKEvent.get(); }
    void removeQDKEvent();
    // The flag is separate from the event object: these two methods neither signal the event nor
    // reset it.
    void setQDKEventFired() { m_qdkEventFired = 1; }
    void clearQDKEventFired() { m_qdkEventFired = 0; }
    bool hasQDKEventFired() const { return m_qdkEventFired != 0; }

    void setGUI(bool value) { m_bIsGUI = value; }
    bool isGUI() const { return m_bIsGUI; }
    void setCertAuthTimedOut(bool value);
    bool isCertAuthTimedOut() const;
    void clearAggAuthData();

    // Single sign-on.
    void setSsoSessionId(const std::string& value) { m_ssoSessionId = value; }
    const std::string& getSsoSessionId() const { return m_ssoSessionId; }
    bool hasSsoSessionId() const { return !m_ssoSessionId.empty(); }
    void clearSsoSessionId() { Secret::Reset(m_ssoSessionId); }
    void setSsoSessionIdBase64(const std::string& value) { m_ssoSessionIdBase64 = value; }
    const std::string& getSsoSessionIdBase64() const { return m_ssoSessionIdBase64; }
    bool hasSsoSessionIdBase64() const { return !m_ssoSessionIdBase64.empty(); }
    void clearSsoSessionIdBase64() { Secret::Reset(m_ssoSessionIdBase64); }
    void setSsoSessionIdHash(const std::string& value) { m_ssoSessionIdHash = value; }
    const std::string& getSsoSessionIdHash() const { return m_ssoSessionIdHash; }
    bool hasSsoSessionIdHash() const { return !m_ssoSessionIdHash.empty(); }
    // The hash fields are emptied with a plain clear(), while the session id and its Base64 form
    // go through Secret::Reset.
    void clearSsoSessionIdHash() { m_ssoSessionIdHash.clear(); }
    void setSsoSessionIdHashBase64(const std::string& value) { m_ssoSessionIdHashBase64 = value; }
    const std::string& getSsoSessionIdHashBase64() const { return m_ssoSessionIdHashBase64; }
    bool hasSsoSessionIdHashBase64() const { return !m_ssoSessionIdHashBase64.empty(); }
    void clearSsoSessionIdHashBase64() { m_ssoSessionIdHashBase64.clear(); }
    void setSsoAuthPollExpireTime(unsigned milliseconds);
    bool isSsoAuthPollTimeExpired() const;
    // An exact, case-sensitive comparison: an empty mode, or one written "External", does not
    // count as external.
    bool isSsoBrowserModeExternal() const { return m_ssoBrowserMode == "external"; }

    void clearMultiClientCertRequestInfo();
    // Signs the gateway's multiple-certificate request data with certificate
    // by m_hashAlgorithm; signature receives it in Base64 lines of 64
    // characters. GLOBAL_ERROR_BAD_PARAMETER when the certificate, the data
    // or the algorithm is missing; otherwise the signing's result.
    long HashAndSignMultiCertRequestData(CertObj* certificate, std::string& signature) const;

    // Fields the gateway exchange, the agent interface and the connection
    // manager write directly.
    std::string m_lastError;
    bool m_bClientAuthCertNeeded = false;
    // Read by the IPC thread when the agent reports Connected (the enrolment check).
    std::atomic<bool> m_bClientCertAuthFailed{false};
    bool m_bMultiCertReplySent = false;
    std::string m_clientCertThumbprint;
    bool m_bUsePeerPrimaryAddr = true;
    VPN_TUNNEL_SCOPE m_tunnelScope = VPN_TUNNEL_SCOPE_UNDEFINED;
    bool m_bNewConnectionNeeded = false;
    ContentType m_contentType = CONTENT_UNKNOWN;
    std::unique_ptr<unsigned char[]> m_pResponseBlob;
    // The array does not know its own size, so this length has to change together with
    // m_pResponseBlob and be 0 when there is no blob. A stale length would make readers run past
    // the end.
    unsigned m_responseBlobLength = 0;
    // Sent as the cookie value of the posture downloads, so a token with a line break, NUL or ';'
    // makes them stop before the request.
    std::string m_qdkToken;
    std::string m_qdkTicket;
    // Serves two downloads: getQDKStub fetches this URL itself, and getQDKUpdateFileContent swaps
    // its last part for the version file's name. Both require it to lie on the gateway's server.
    std::string m_qdkStubURL;
    std::string m_qdkStartURL;
    std::string m_qdkWaitURL;
    long m_connectMessageResult = 0;
    // Has no default here, unlike the fields around it, so every constructor has to give it a
    // value.
    long m_lastErrorCode;
    bool m_bLastErrorCaptivePortal = false;
    bool m_bAgentResponseReceived = false;
    int m_pid = 0;
    // Decides which state getQDKStub demands: STATE_CONNECTED for SSL, STATE_IDLE for IPsec.
    ConnectProtocolType m_protocolType = PROTOCOL_TYPE_SSL;
    ProtocolVersion m_protocolVersion = PROTOCOL_VERSION_UNKNOWN;
    USER_AUTH_METHOD m_ikeAuthMethod = USER_AUTH_METHOD_UNKNOWN;
    std::string m_ikeIdentity;
    std::string m_aggAuthRequest;
    // Any text counts as set. checkPackageDownload then asks for no configuration cookie and skips
    // its comparison of peer and gateway.
    std::string m_aggAuthFlag;
    std::string m_basePackageURI;
    bool m_bIsSBL = false;
    bool m_bProxyNotAllowedWithAlwaysOn = false;
    bool m_bProxyMayBeRequired = false;
    std::string m_ssoLoginURL;
    std::string m_ssoLogoutURL;
    std::string m_ssoLoginFinalURL;
    std::string m_ssoLogoutFinalURL;
    std::string m_ssoTokenCookieName;
    std::string m_ssoErrorCookieName;
    std::string m_ssoBrowserMode;
    // Written as a cast of 0 because the enumerators of eHashAlg are not visible in this header.
    eHashAlg m_hashAlgorithm = static_cast<eHashAlg>(0);
    std::string m_hashAlgorithmName;
    std::string m_multiCertRequestData;
    bool m_bMultiCertRequested = false;
    bool m_bMultiCertAuthRequired = false;
    bool m_bMultiCertAuthenticated = false;
    std::list<std::string> m_certificatePins;
    unsigned m_authIdleTimeout = 0;
    std::string m_strapPubKey;
    std::string m_strapDHPubKey;
    std::string m_sgFriendlyHostName;

    // One lock for every record: the posture module's callbacks reach the
    // fields it guards from their own threads.
    static CManualLock sm_ConnectIfcDataLock;

private:
    void copyFrom(const ConnectIfcData& other);
    long writeProxy(CConnectIfcDataTLV& message) const;
    long readProxy(CConnectIfcDataTLV& message);
    long readAddress(CConnectIfcDataTLV& message, bool primary);

    std::string m_configCookie;
    std::string m_groupURLCookie;
    Secret m_authCookie;
    std::string m_availableVersion;
    Secret m_responseString;
    std::string m_certMatchPattern;
    std::string m_enrollmentCAHref;
    // Being const, it cannot be assigned, so the assignment operator has to leave it out.
    const Secret m_emptyValue;
    // A fresh record reads as failed until an exchange reports something else.
    ResponseType m_responseType = RESPONSE_FAILED;
    Operation m_opcode = OPERATION_GET;
    std::string m_serverCertThumbprint;
    bool m_bClientAuthCertAccepted = false;
    CertObj* m_pClientAuthCert = nullptr;
    std::unique_ptr<ProxyIfc> m_pProxy;
    URL m_url;
    // The query of the URL set by setRequestURL, without its "?".
    Secret m_urlQuery;
    URL m_origURL;
    CIPAddr m_peerPrimaryAddr;
    CIPAddr m_peerSecondaryAddr;
    std::string m_cachedProxyString;
    bool m_bDetermineProxy = false;
    CredentialMap m_credentials;
    bool m_bUseEnrollmentCA = false;
    std::string m_destFilePath;
    std::string m_qdkErrorText;
    std::string m_posturonText;
    int m_qdkTokenVerified = 0;
    int m_processedQDKData = 0;
    int m_verifyQDKTokenOnly = 0;
    bool m_bUseQdkApi = false;
    bool m_bQdkApiInitialized = false;
    bool m_bUserPromptDisplayed = false;
    QDKApiStateType m_qdkApiState = QDK_API_STATE_NONE;
    std::unique_ptr<CCEvent> m_pQDKEvent;
    int m_qdkEventFired = 0;
    bool m_bIsGUI = false;
    bool m_bCertAuthTimedOut = false;
    std::string m_ssoSessionId;
    std::string m_ssoSessionIdBase64;
    std::string m_ssoSessionIdHash;
    std::string m_ssoSessionIdHashBase64;
    CTimeVal m_ssoAuthPollExpireTime;
    // Borrowed like m_pClientAuthCert, and independent of it: setting or clearing one leaves the
    // other alone.
    CertObj* m_pAggAuthClientCert = nullptr;
};
