#pragma once
// The HTTP(S) client through which the gateway exchange talks to a secure
// gateway: the request being prepared (peer, pinned address, method, body or
// query, headers, time-outs, proxy, client certificate) and the results of the
// last transfer (header, body, server-certificate thumbprint and confirm
// reasons), with the bookkeeping every implementation shares. The transfer
// itself belongs to the subclass. One thread drives a transport at a time; it
// has no locks.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/LocalPXPolicyInfo.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"
#include "net/CHttpHeader.h"
#include "net/CIPAddr.h"
#include "net/URL.h"
#include "platform/CScopedFd.h"

class CCertificate;
class ProxyIfc;

HVX_DECLARE_COMMON_CODES(CTRANSPORT);
constexpr long CTRANSPORT_ERROR_INIT = MakeResultCode(FACILITY_CTRANSPORT, 0x0A);
constexpr long CTRANSPORT_ERROR_SET_PEER = MakeResultCode(FACILITY_CTRANSPORT, 0x0B);
constexpr long CTRANSPORT_ERROR_SET_TIMEOUT = MakeResultCode(FACILITY_CTRANSPORT, 0x0C);
constexpr long CTRANSPORT_ERROR_SET_GETREQ = MakeResultCode(FACILITY_CTRANSPORT, 0x0D);
constexpr long CTRANSPORT_ERROR_SET_POSTREQ = MakeResultCode(FACILITY_CTRANSPORT, 0x0E);
constexpr long CTRANSPORT_ERROR_SET_USERAGENT = MakeResultCode(FACILITY_CTRANSPORT, 0x0F);
constexpr long CTRANSPORT_ERROR_SET_OPTION = MakeResultCode(FACILITY_CTRANSPORT, 0x10);
constexpr long CTRANSPORT_ERROR_INVALID_URL = MakeResultCode(FACILITY_CTRANSPORT, 0x11);
constexpr long CTRANSPORT_ERROR_HOST_RESOLUTION = MakeResultCode(FACILITY_CTRANSPORT, 0x12);
constexpr long CTRANSPORT_ERROR_PARTIAL_DATA = MakeResultCode(FACILITY_CTRANSPORT, 0x13);
constexpr long CTRANSPORT_ERROR_CONNECT = MakeResultCode(FACILITY_CTRANSPORT, 0x14);
constexpr long CTRANSPORT_ERROR_CONNECT_FAILED = MakeResultCode(FACILITY_CTRANSPORT, 0x15);
constexpr long CTRANSPORT_ERROR_SEND_FAILED = MakeResultCode(FACILITY_CTRANSPORT, 0x16);
constexpr long CTRANSPORT_ERROR_OPEN_REQUEST = MakeResultCode(FACILITY_CTRANSPORT, 0x17);
constexpr long CTRANSPORT_ERROR_RECV = MakeResultCode(FACILITY_CTRANSPORT, 0x18);
constexpr long CTRANSPORT_ERROR_CONFIG = MakeResultCode(FACILITY_CTRANSPORT, 0x19);
constexpr long CTRANSPORT_ERROR_PEER_NOT_SPECIFIED = MakeResultCode(FACILITY_CTRANSPORT, 0x1A);
constexpr long CTRANSPORT_ERROR_SET_HTTP_VERSION = MakeResultCode(FACILITY_CTRANSPORT, 0x1B);
constexpr long CTRANSPORT_ERROR_ADD_HEADER = MakeResultCode(FACILITY_CTRANSPORT, 0x1C);
constexpr long CTRANSPORT_ERROR_REMOVE_HEADER = MakeResultCode(FACILITY_CTRANSPORT, 0x1D);
constexpr long CTRANSPORT_ERROR_PARSE_RESPONSE = MakeResultCode(FACILITY_CTRANSPORT, 0x1E);
constexpr long CTRANSPORT_ERROR_EMPTY_REPLY = MakeResultCode(FACILITY_CTRANSPORT, 0x1F);
constexpr long CTRANSPORT_ERROR_PEER_CERT = MakeResultCode(FACILITY_CTRANSPORT, 0x20);
constexpr long CTRANSPORT_ERROR_PEER_CERT_REJECTED = MakeResultCode(FACILITY_CTRANSPORT, 0x21);
constexpr long CTRANSPORT_ERROR_USER_CERT = MakeResultCode(FACILITY_CTRANSPORT, 0x22);
constexpr long CTRANSPORT_ERROR_SET_PROXY = MakeResultCode(FACILITY_CTRANSPORT, 0x23);
constexpr long CTRANSPORT_ERROR_USER_CANCELED = MakeResultCode(FACILITY_CTRANSPORT, 0x24);
constexpr long CTRANSPORT_ERROR_USER_CANCELED_CERT_AUTH = MakeResultCode(FACILITY_CTRANSPORT, 0x25);
constexpr long CTRANSPORT_ERROR_CERT_KEY_NOT_FOUND = MakeResultCode(FACILITY_CTRANSPORT, 0x26);
constexpr long CTRANSPORT_ERROR_SEND_REQUEST = MakeResultCode(FACILITY_CTRANSPORT, 0x27);
constexpr long CTRANSPORT_ERROR_SET_RESPONSE_HEADER = MakeResultCode(FACILITY_CTRANSPORT, 0x28);
constexpr long CTRANSPORT_ERROR_SET_RESPONSE_DATA = MakeResultCode(FACILITY_CTRANSPORT, 0x29);
constexpr long CTRANSPORT_ERROR_WRITE_TO_FILE_FAILED = MakeResultCode(FACILITY_CTRANSPORT, 0x2A);
constexpr long CTRANSPORT_ERROR_SSL_EMPTY_CACHE = MakeResultCode(FACILITY_CTRANSPORT, 0x2B);
constexpr long CTRANSPORT_ERROR_SSL_HANDSHAKE = MakeResultCode(FACILITY_CTRANSPORT, 0x2C);
constexpr long CTRANSPORT_ERROR_GET_WININET_VERSION = MakeResultCode(FACILITY_CTRANSPORT, 0x2D);
constexpr long CTRANSPORT_ERROR_CIPHER_LIST = MakeResultCode(FACILITY_CTRANSPORT, 0x2E);
constexpr long CTRANSPORT_ERROR_CONN_UNKNOWN = MakeResultCode(FACILITY_CTRANSPORT, 0x2F);
constexpr long CTRANSPORT_ERROR_TIMEOUT = MakeResultCode(FACILITY_CTRANSPORT, 0x30);
constexpr long CTRANSPORT_ERROR_NON_FIPS_SERVER_CERT = MakeResultCode(FACILITY_CTRANSPORT, 0x31);
constexpr long CTRANSPORT_ERROR_USER_CERT_PASSWORD = MakeResultCode(FACILITY_CTRANSPORT, 0x32);
constexpr long CTRANSPORT_ERROR_USER_CERT_SIGNHASH = MakeResultCode(FACILITY_CTRANSPORT, 0x33);
constexpr long CTRANSPORT_ERROR_BAD_GATEWAY = MakeResultCode(FACILITY_CTRANSPORT, 0x34);
constexpr long CTRANSPORT_ERROR_HTTP_RETURNED_ERROR = MakeResultCode(FACILITY_CTRANSPORT, 0x35);
constexpr long CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED = MakeResultCode(FACILITY_CTRANSPORT, 0x36);
constexpr long CTRANSPORT_ERROR_CERTIFICATE_SECURITY_THREAT_DETECTED = MakeResultCode(FACILITY_CTRANSPORT, 0x37);
constexpr long CTRANSPORT_ERROR_NSS_INIT_FAILED = MakeResultCode(FACILITY_CTRANSPORT, 0x38);
constexpr long CTRANSPORT_ERROR_NO_CERT_STORE = MakeResultCode(FACILITY_CTRANSPORT, 0x39);
constexpr long CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_ALWAYS_ON = MakeResultCode(FACILITY_CTRANSPORT, 0x3A);
constexpr long CTRANSPORT_ERROR_CONNECTION_AVAILABLE_BUT_NOT_ACTIVE = MakeResultCode(FACILITY_CTRANSPORT, 0x3B);
constexpr long CTRANSPORT_ERROR_NO_INTERNET_CONNECTION = MakeResultCode(FACILITY_CTRANSPORT, 0x3C);
constexpr long CTRANSPORT_ERROR_RECEIVE_RESPONSE = MakeResultCode(FACILITY_CTRANSPORT, 0x3D);
constexpr long CTRANSPORT_ERROR_UNSUPPORTED_PROXY_TYPE = MakeResultCode(FACILITY_CTRANSPORT, 0x3E);
constexpr long CTRANSPORT_ERROR_SET_DEFAULT_PROXY = MakeResultCode(FACILITY_CTRANSPORT, 0x3F);
constexpr long CTRANSPORT_ERROR_GET_WINHTTP_VERSION = MakeResultCode(FACILITY_CTRANSPORT, 0x40);
constexpr long CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_SBL = MakeResultCode(FACILITY_CTRANSPORT, 0x41);
constexpr long CTRANSPORT_ERROR_INVALID_RESPONSE_WITH_POST = MakeResultCode(FACILITY_CTRANSPORT, 0x42);
constexpr long CTRANSPORT_ERROR_QUERY_OPTION = MakeResultCode(FACILITY_CTRANSPORT, 0x43);
constexpr long CTRANSPORT_ERROR_QUERY_HEADERS = MakeResultCode(FACILITY_CTRANSPORT, 0x44);
constexpr long CTRANSPORT_ERROR_QUERY_DATA_AVAILABLE = MakeResultCode(FACILITY_CTRANSPORT, 0x45);
constexpr long CTRANSPORT_ERROR_READ_DATA = MakeResultCode(FACILITY_CTRANSPORT, 0x46);
constexpr long CTRANSPORT_ERROR_WRITE_FILE = MakeResultCode(FACILITY_CTRANSPORT, 0x47);
constexpr long CTRANSPORT_ERROR_PEER_CERT_FAILURE = MakeResultCode(FACILITY_CTRANSPORT, 0x48);
constexpr long CTRANSPORT_ERROR_SECURE_CHANNEL_FAILURE = MakeResultCode(FACILITY_CTRANSPORT, 0x49);
constexpr long CTRANSPORT_ERROR_NON_VELTRANE_GATEWAY = MakeResultCode(FACILITY_CTRANSPORT, 0x4A);
constexpr long CTRANSPORT_ERROR_VERIFY_CERT_PIN_CHECK_FAILED = MakeResultCode(FACILITY_CTRANSPORT, 0x4B);
constexpr long CTRANSPORT_ERROR_SET_RESOLVE_LIST = MakeResultCode(FACILITY_CTRANSPORT, 0x4C);
constexpr long CTRANSPORT_ERROR_UNKNOWN = MakeResultCode(FACILITY_CTRANSPORT, 0x4D);

// Asked when a server certificate needs the user's confirmation.
class ITransportCB {
public:
    virtual ~ITransportCB() = default;
    // 0: the user accepts this certificate for host.
    virtual long OnPeerCertVerificationError(const std::string& host, unsigned int reasons,
                                             const std::vector<unsigned char>& serverCertDer) = 0;
    // The certificate of host was refused without a question (a weak key, a
    // revoked certificate...); told so the user learns why, nothing to answer.
    virtual void OnPeerCertRefused(const std::string& host, unsigned int reasons);
};

class CTransport {
public:
    CTransport();
    virtual ~CTransport();
    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;

    // The virtual operations, in the order every transport keeps.
    virtual long SetPeerURL(const std::string& url, bool cacheAsOrigURL);
    virtual void SetPeerAddress(const CIPAddr& address);
    virtual long SetConnectTimeout(const int& seconds);
    virtual long SetReceiveTimeout(const int& seconds);
    virtual long SetSendTimeout(const int& seconds);
    virtual long SetHttpUserAgent(const std::string& agent);
    virtual long SetRequestString(const std::string& request);
    virtual long SetUseHttpGet(bool useGet);
    virtual long SetHttpVersion(const std::string& version);
    virtual long AddRequestHeader(const std::string& name, const std::string& value, bool persistent);
    virtual long RemoveRequestHeader(const std::string& name);
    virtual long ReplaceRequestHeader(const std::string& name, const std::string& value);
    virtual long PreparePeerUrlAndHeaderForRequest();
    virtual long RemoveLastFromRequestHeader(const std::string& name);
    virtual long SetProxy(ProxyIfc* proxy);
    virtual long SetNoProxy();
    // An entry "name:" that makes the HTTP library leave out its own header.
    virtual long clearRequestHeader(const std::string& name, bool persistent);
    virtual long SetGroupURLCookie(const std::string& cookie);
    virtual long SendRequest() = 0;
    virtual bool IsInternetConnected();
    virtual bool Disconnect() = 0;
    virtual bool SetClientCert(CCertificate* certificate);
    virtual long SetGatrelCookie(const std::string& sessionCookie) = 0;
    virtual void SetClientAuthCertNeeded();
    virtual bool IsClientAuthCertNeeded();
    virtual bool GetUserCertSelectPrompt();
    virtual void SetUserCertSelectPrompt(bool prompt);
    virtual long PopulateDNSCache(const std::string& host, unsigned short port, const CIPAddr& address);
    // Called after request-header entries went, to rebuild what the
    // implementation handed to its library.
    virtual long OnRequestHeaderRemoved() = 0;

    // 0xFE32000A without a preference manager.
    long InitializePolicyInfo();
    long setDefaultTimeouts();
    void CachePeerURLAsOrigURL() { m_origURL = m_peerURL; }

    // Always with the https scheme.
    std::string GetPeerURL() const;
    std::string GetHost() const { return m_peerURL.m_host; }
    std::string GetLocation() const { return m_peerURL.m_location; }
    int GetConnectTimeout() const { return m_connectTimeout; }
    int GetReceiveTimeout() const { return m_receiveTimeout; }
    int GetSendTimeout() const { return m_sendTimeout; }
    std::string GetHttpUserAgent() const { return m_httpUserAgent; }
    std::string GetHttpVersion() const { return m_httpVersion; }
    const SecureString<std::string>& GetRequestString() const { return m_requestString; }
    bool GetUseHttpGet() const { return m_useGet; }
    bool isInitialized() const { return m_initialized; }
    const CHttpHeaderResponse& GetResponseHeader() const { return m_responseHeader; }
    const std::string& GetRawResponseHeader() const { return m_rawResponseHeader; }
    // The body of the last response (pointer and length); empty when none.
    const CWipedBuffer& GetResponseData() const { return m_responseData; }
    // Hands the body over (a PKCS #12 download, say): the transport keeps
    // nothing of it afterwards.
    CWipedBuffer TakeResponseData();
    CCertificate* GetClientCert() const { return m_pClientCert; }
    unsigned int getCertConfirmReasons() const { return m_certConfirmReasons; }
    std::string GetPeerCertThumbprint() const { return m_peerCertThumbprint; }
    const std::list<std::pair<std::string, bool>>& GetRequestHeaders() const { return m_requestHeaders; }

    void setInitialized() { m_initialized = true; }
    void resetInitialized() { m_initialized = false; }
    void setCertConfirmReasons(unsigned int reasons) { m_certConfirmReasons = reasons; }
    void ClearClientCert() { m_pClientCert = nullptr; }
    void SetCertificatePins(const std::list<std::string>& pins) { m_certificatePins = pins; }

    void clearResponseData();
    void clearResponseBuffers();
    void clearRequestBuffers();

    // Response bodies go to the file at path from now on. The file is created
    // (or truncated) with mode 0600 and never through a link, in a folder that
    // belongs to the user and that no one else may write to; the last path
    // component must be a plain name. False when a file is open already or
    // the path is refused.
    bool SetFileDownloader(const std::string& path);
    void CloseFileDownloader();
    bool IsFileDownloaderOpen() const { return m_downloadFile.valid(); }

    // A transfer in progress ends with CTRANSPORT_ERROR_USER_CANCELED soon
    // after either flag is set, and none starts while one is. The flags
    // belong to the caller, outlive the transport and may be set from any
    // thread; null: none.
    void SetAbortFlags(const std::atomic<bool>* stop, const std::atomic<bool>* cancel);
    // A transfer still running at the deadline ends as an abort does (and
    // none starts after it); nullopt: none. Set by the thread that drives
    // the transport, between its transfers.
    void SetAbortDeadline(std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        m_abortDeadline = deadline;
    }
    bool IsAbortRequested() const;

    // The most of one response body kept in memory (gateway documents, small
    // files), and the most written to a download file.
    static constexpr size_t kMemoryBodyLimit = 4u * 1024u * 1024u;
    static constexpr size_t kFileBodyLimit = 512u * 1024u * 1024u;

    bool IsAlwaysOnEnabled();
    // "NTLM", "Basic" or empty: what to answer the last proxy challenge with.
    std::string PickProxyAuthScheme() const;
    long TranslateCertificateErrors(long code) const;

    ITransportCB* m_pTransportCB = nullptr;

protected:
    URL m_peerURL;
    URL m_origURL;
    CIPAddr m_peerAddress;
    int m_connectTimeout = 0;
    int m_receiveTimeout = 0;
    int m_sendTimeout = 0;
    unsigned int m_certConfirmReasons = 0;
    std::string m_httpUserAgent;
    SecureString<std::string> m_requestString;
    std::string m_httpVersion;
    bool m_initialized = false;
    bool m_useGet = true;
    std::unique_ptr<LocalPXPolicyInfo> m_localPolicy;
    CHttpHeaderResponse m_responseHeader;
    std::string m_rawResponseHeader;
    CWipedBuffer m_responseData;
    CWipedBuffer m_requestBuffer;
    std::unique_ptr<CCertificate> m_peerCert;
    CCertificate* m_pClientCert = nullptr;
    std::string m_peerCertThumbprint;
    CScopedFd m_downloadFile;
    // (line, persistent), in the order added.
    std::list<std::pair<std::string, bool>> m_requestHeaders;
    std::unique_ptr<ProxyIfc> m_proxy;
    std::list<std::string> m_certificatePins;
    const std::atomic<bool>* m_pStopFlag = nullptr;
    const std::atomic<bool>* m_pCancelFlag = nullptr;
    std::optional<std::chrono::steady_clock::time_point> m_abortDeadline;

    // A held proxy description that does not say "no proxy".
    bool proxyInUse() const;
};
