#pragma once
// The client's HTTPS conversation with the secure gateway for one connection
// attempt: the first request (proxy selection, posture token, redirects,
// cookies, refusal of a gateway that is not ours), every later request of the
// login dialogue, the posture wait and the package search. Each operation
// reads its request from the connection record and writes its outcome there
// (response type, response, cookies, last error).
//
// Threads: every operation runs on the owner's connect thread and blocks it
// while the transport works. Other threads read only the atomic flags (the
// posture callback reads isTokenCheckActive) and may set the cancel event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"
#include "gateway/ConnectIfcData.h"
#include "gateway/IConnectIfcCB.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"

class CCEvent;
class CHttpHeaderResponse;
class CTransport;

HVX_DECLARE_COMMON_CODES(CONNECTIFC);
constexpr long CONNECTIFC_ERROR_TRANSPORT_INIT = MakeResultCode(FACILITY_CONNECTIFC, 0x0A);
constexpr long CONNECTIFC_ERROR_HOST_NOT_SPECIFIED = MakeResultCode(FACILITY_CONNECTIFC, 0x0B);
constexpr long CONNECTIFC_ERROR_HOST_CHANGED = MakeResultCode(FACILITY_CONNECTIFC, 0x0C);
constexpr long CONNECTIFC_ERROR_ALREADY_CONNECTED = MakeResultCode(FACILITY_CONNECTIFC, 0x0D);
constexpr long CONNECTIFC_ERROR_NOT_CONNECTED = MakeResultCode(FACILITY_CONNECTIFC, 0x0E);
constexpr long CONNECTIFC_ERROR_NEED_CONFIG_COOKIE = MakeResultCode(FACILITY_CONNECTIFC, 0x0F);
constexpr long CONNECTIFC_ERROR_PLACEHOLDER_1 = MakeResultCode(FACILITY_CONNECTIFC, 0x10);
constexpr long CONNECTIFC_ERROR_DOWNLOADER_NOT_FOUND = MakeResultCode(FACILITY_CONNECTIFC, 0x11);
constexpr long CONNECTIFC_ERROR_QDK_TOKEN_INVALID = MakeResultCode(FACILITY_CONNECTIFC, 0x12);
constexpr long CONNECTIFC_ERROR_NEED_QDK_DATA = MakeResultCode(FACILITY_CONNECTIFC, 0x13);
constexpr long CONNECTIFC_ERROR_QDKSTUB_NOT_FOUND = MakeResultCode(FACILITY_CONNECTIFC, 0x14);
constexpr long CONNECTIFC_ERROR_HTTP_MAX_REDIRS_EXCEEDED = MakeResultCode(FACILITY_CONNECTIFC, 0x15);
constexpr long CONNECTIFC_ERROR_FILE_OPEN_FAILED = MakeResultCode(FACILITY_CONNECTIFC, 0x16);
constexpr long CONNECTIFC_ERROR_STATE_NOT_AUTHENTICATED = MakeResultCode(FACILITY_CONNECTIFC, 0x17);
constexpr long CONNECTIFC_ERROR_FILE_NOT_SPECIFIED = MakeResultCode(FACILITY_CONNECTIFC, 0x18);
constexpr long CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED = MakeResultCode(FACILITY_CONNECTIFC, 0x19);
constexpr long CONNECTIFC_ERROR_UPDATEFILE_NOT_FOUND = MakeResultCode(FACILITY_CONNECTIFC, 0x1A);
constexpr long CONNECTIFC_ERROR_PROXY_AUTH_REQUIRED = MakeResultCode(FACILITY_CONNECTIFC, 0x1B);
constexpr long CONNECTIFC_ERROR_CAPTIVE_PORTAL_REDIRECT = MakeResultCode(FACILITY_CONNECTIFC, 0x1C);
constexpr long CONNECTIFC_ERROR_HTTPS_NOT_ALLOWED = MakeResultCode(FACILITY_CONNECTIFC, 0x1D);
constexpr long CONNECTIFC_ERROR_NO_PEER_IP_ADDRESS_IN_CONNECTION_DATA = MakeResultCode(FACILITY_CONNECTIFC, 0x1E);
constexpr long CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT = MakeResultCode(FACILITY_CONNECTIFC, 0x1F);
constexpr long CONNECTIFC_ERROR_REDIRECT_NOT_HANDLED = MakeResultCode(FACILITY_CONNECTIFC, 0x20);
constexpr long CONNECTIFC_ERROR_UNKNOWN = MakeResultCode(FACILITY_CONNECTIFC, 0x21);

class ConnectIfc {
public:
    enum CookieType : int {
        COOKIE_AUTH = 0,                     // the session
        COOKIE_CONFIG = 1,                   // the configuration cookie
        COOKIE_CLIENT_CERT_AUTH_FAILED = 2,  // "1": ask the user for a client certificate
    };
    enum State : int {
        STATE_IDLE = 0,
        STATE_CONNECTED = 1,      // the first exchange with the gateway completed
        STATE_AUTHENTICATED = 2,  // a configuration cookie came with the session
    };

    static const char* const sm_cookieStrs[3];
    // The longest posture wait in milliseconds, by the posture module's
    // state; the last entry when the posture library is not used.
    static const uint64_t sm_QDKApiStateTimeoutValues[4];
    // The result of a posture wait ended by the cancel event.
    static const long POSTURE_WAIT_CANCELLED;

    ConnectIfc(long& result, ConnectProtocolType protocol, IConnectIfcCB* callback);
    virtual ~ConnectIfc();
    ConnectIfc(const ConnectIfc&) = delete;
    ConnectIfc& operator=(const ConnectIfc&) = delete;

    void initConnectIfc(long& result, ConnectProtocolType protocol);
    long AddPersistentHeaders();
    // True deletes the transport at once: downloads are refused from then on.
    void setHttpNotAllowed(bool notAllowed);
    bool isHttpNotAllowed() const { return m_httpNotAllowed; }
    bool isTokenCheckActive() const { return m_tokenCheckActive; }
    int getState() const { return m_state; }
    // The connection manager's own step after a login made elsewhere (by the agent, or completed).
    void setState(int state) { m_state = state; }
    // The connect thread's stop event (not owned; null: the waits cannot be
    // cancelled). Set before the exchange runs; another thread may signal it.
    void setCancelEvent(CCEvent* event) { m_pCancelEvent = event; }
    // The owner's stop and cancel flags (not owned; they outlive the
    // exchange): once either is set, a transfer in progress ends, no new
    // one starts and the posture wait's pauses end.
    void setAbortFlags(const std::atomic<bool>* stop, const std::atomic<bool>* cancel);
    // Transfers still running at the deadline end as on an abort; nullopt: none.
    void setAbortDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    // The first request to the gateway and every later one.
    long connect(ConnectIfcData& data);
    long send(ConnectIfcData& data);

    // One prepared request; receiveTimeout in seconds.
    long sendRequest(ConnectIfcData& data, const std::string& url, int receiveTimeout, bool useClientCert,
                     bool useGet, const std::string& requestString);
    long initTransportData(ConnectIfcData& data, unsigned int& authTimeout);
    long changeHttpRequestType(ConnectIfcData& data, bool useGet);
    SecureString<std::string> getRequestString(ConnectIfcData& data, const char* separator, int encode);
    SecureString<std::string> getRequestStringFromCredentials(ConnectIfcData& data, const char* separator,
                                                              int encode);
    void populateStrapHeader(const std::string& publicKey, const std::string& dhPublicKey);
    static void SetAggregateAuthFlag(ConnectIfcData& data, const CHttpHeaderResponse& header);
    // Whether the last response sets that cookie, and its value (the last
    // field wins).
    bool getCookie(CookieType type, std::string& value);
    bool hasCookie(CookieType type);
    void convertContentTypeToXML(ConnectIfcData& data);
    static void TrimWhiteSpace(std::string& text);

    // Redirects, base URLs and the package URL.
    long handleRedirects(ConnectIfcData& data);
    std::string getBaseURL(ConnectIfcData& data, int slotOffset, bool useSlot);
    std::string getBaseURLFromAggConfig(ConnectIfcData& data);
    std::string getBaseURLFromCfgCookie(ConnectIfcData& data, int slotOffset, bool useSlot);
    std::string getPackageURL(ConnectIfcData& data);
    static int GetPackageSlot(std::string url);
    static void TrimSlashes(std::string& text);

    // The posture wait, and the request that skips the posture scan.
    long checkQDKTokenValidity(ConnectIfcData& data);
    long doQDKBypass(ConnectIfcData& data);

    // Files from the gateway: the package's downloader script and version
    // file, and the posture module's version file, library list and stub.
    // The script and the stub go to the record's destination file.
    long getDownloader(ConnectIfcData& data);
    long getUpdateFileContent(ConnectIfcData& data);
    long getQDKUpdateFileContent(ConnectIfcData& data);
    long getQdkDllFileContent(ConnectIfcData& data);
    long getQDKStub(ConnectIfcData& data);

    // Ends the gateway session (the configuration cookie); one redirect is followed.
    long requestLogout(ConnectIfcData& data);
    // Applies the agent's answer to the connect-host notice: its keys, the
    // proxy to use, the gateway's addresses, or why it stops the connection.
    long processNotifyAgentConnectResponse(bool connectContinue,
                                           CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON stopReason,
                                           const std::string& primaryAddress, const std::string& secondaryAddress,
                                           const std::string& proxy, const std::string& strapPubKey,
                                           const std::string& strapDHPubKey, bool requiresProxyWithAlwaysOn,
                                           bool mightRequireProxyWithAlwaysOn, bool determineProxy,
                                           ConnectIfcData& data);

    // The user-facing text of a result code (null: none), logged when there is one.
    static const char* TranslateStatusCode(long code);

    // Whether value may go into a request header line: no CR, LF or NUL,
    // and for a cookie value no ";" either.
    static bool IsHeaderValueSafe(const std::string& value, bool cookie);
    // The URL text without its query ("?" up to a "#" or the end).
    static std::string WithoutQuery(const std::string& url);

#ifdef HVX_TEST_HOOKS
    // Test build only: the posture wait's pauses last 1/divisor of their
    // time (1 restores them).
    static void SetPauseDivisorForTest(unsigned divisor);
#endif

private:
    // The shared end of a successful connect or send.
    void completeExchange(ConnectIfcData& data);
    // connect's request through the proxies of the public proxy list, or directly.
    long sendThroughProxies(ConnectIfcData& data, unsigned int authTimeout, bool useGet);
    long sendDirect(ConnectIfcData& data, unsigned int authTimeout, bool useGet, bool afterProxyFailure);
    long sendFirstRequest(ConnectIfcData& data, unsigned int authTimeout, bool useGet);
    // connect's finishing step for a failed exchange.
    long finishFailedConnect(ConnectIfcData& data, long result, Operation firstOpcode);
    void refuseForeignGateway(ConnectIfcData& data);
    long runPostureCheck(ConnectIfcData& data);
    void storeGroupURLCookie(ConnectIfcData& data);
    // A redirected request that carried credentials is posted again to the
    // new location with the same request string.
    long repostAfterRedirect(ConnectIfcData& data);
    // Sets the record's group URL cookie on the transport; an unsafe value is
    // logged and left out, a transport failure returned.
    long applyGroupURLCookie(const ConnectIfcData& data);
    // A text body of the last response becomes the record's response string.
    void storeTextResponse(ConnectIfcData& data);
    // The checks of a package download; 0 when it may go ahead.
    long checkPackageDownload(ConnectIfcData& data, bool toFile);
    // The checks of a posture download; 0 when it may go ahead.
    long checkPostureDownload(ConnectIfcData& data);
    // 0 when target, a URL or a path on the transport's current server, is on
    // the record's server; otherwise refusal is logged and the result is
    // CONNECTIFC_ERROR_HOST_CHANGED. Asked before the posture cookie is added.
    long checkTargetHost(const ConnectIfcData& data, const std::string& target, const char* refusal) const;
    // Whether the transport's current peer is the record's server.
    bool peerIsGateway(const ConnectIfcData& data) const;
    // Whether two URLs reach the same server as the transport requests them
    // (always over https): the same host in any case, the same port.
    static bool SameServer(const URL& a, const URL& b);
    // Adds the non-persistent "Cookie" header name=value; refuses a value
    // that would break the header line.
    long addCookieHeader(const std::string& name, const std::string& value);
    long removeCookieHeader();
    // The common end of a download: the cookie header added for it goes, and
    // the result becomes the record's last error.
    long finishDownload(ConnectIfcData& data, long result, bool cookieAdded);
    // A downloaded text file becomes the record's response.
    void storeFileContent(ConnectIfcData& data);
    long replaceHeader(const std::string& name, const std::string& value);
    long setPeerAddressFromRecord(ConnectIfcData& data);
    void notifyAcceptableServer(ConnectIfcData& data);
    bool isDirect(const ConnectIfcData& data) const;
    // The primary address, or the secondary when the record says so.
    static const CIPAddr& ChosenPeerAddress(const ConnectIfcData& data);
    // false when the cancel event fired during the pause.
    bool pause(unsigned milliseconds);

    std::unique_ptr<CTransport> m_transport;
    std::atomic<int> m_state{STATE_IDLE};
    std::atomic<bool> m_tokenCheckActive{false};
    std::atomic<bool> m_httpNotAllowed{false};
    IConnectIfcCB* m_callback;
    CCEvent* m_pCancelEvent = nullptr;
    const std::atomic<bool>* m_pStopFlag = nullptr;
    const std::atomic<bool>* m_pCancelFlag = nullptr;
    std::optional<std::chrono::steady_clock::time_point> m_abortDeadline;
    bool isAbortRequested() const;
};
