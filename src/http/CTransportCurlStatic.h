#pragma once
// The gateway transport over one libcurl easy handle (the OpenSSL flavour of
// libcurl, checked at construction): one blocking transfer per attempt, with
// its own retry rule, address pinning through libcurl's resolver, proxies set
// explicitly (never libcurl's environment variables), cookies in libcurl's
// memory, responses copied out and wiped, and every TLS handshake shaped by
// the callbacks below. libcurl's own peer and name checks are off: the
// server-certificate callback, which asks the certificate layer and then the
// user, is the only trust decision, and it refuses whatever it cannot classify.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "crypto/CertificateTypes.h"
#include "http/CTransport.h"

// libcurl's debug callback of both HTTP clients: libcurl's informational text
// at level 2 of "vpn_curl"; headers and data are never logged.
int c_transport_curl_callback(CURL* handle, curl_infotype type, char* data, size_t size, void* context);

class CTransportCurlStatic : public CTransport {
public:
    explicit CTransportCurlStatic(long& result);
    ~CTransportCurlStatic() override;

    long SetPeerURL(const std::string& url, bool cacheAsOrigURL) override;
    long SetConnectTimeout(const int& seconds) override;
    // CURLOPT_TIMEOUT is the connect time-out plus seconds; the sum is stored.
    long SetReceiveTimeout(const int& seconds) override;
    long SetHttpUserAgent(const std::string& agent) override;
    long SetUseHttpGet(bool useGet) override;
    // "1.0" gives HTTP/1.0; anything else HTTP/1.1 (never HTTP/2).
    long SetHttpVersion(const std::string& version) override;
    long AddRequestHeader(const std::string& name, const std::string& value, bool persistent) override;
    // Every change of proxy sets or clears the credentials and the scheme.
    long SetProxy(ProxyIfc* proxy) override;
    long SetNoProxy() override;
    long SetGroupURLCookie(const std::string& cookie) override;
    long SendRequest() override;
    bool Disconnect() override;
    bool SetClientCert(CCertificate* certificate) override;
    long SetGatrelCookie(const std::string& sessionCookie) override;
    void SetClientAuthCertNeeded() override;
    bool IsClientAuthCertNeeded() override;
    long OnRequestHeaderRemoved() override;

    // Percent-encoded by libcurl; empty when that fails.
    static std::string URIEncode(const std::string& text);

    // The TLS callbacks: libcurl's SSL context callback, OpenSSL's
    // certificate-verification and client-certificate callbacks, and the
    // signing call of the client-certificate provider.
    static CURLcode SslCtxFun(CURL* handle, void* sslCtx, void* transport);
    static int PeerCertVerifyCB(X509_STORE_CTX* context, void* transport);
    static int ClientCertRequestCB(SSL* ssl, X509** certificate, EVP_PKEY** key);
    static bool OnDigestSign(CTransportCurlStatic* transport, unsigned char* signature,
                             unsigned long* signatureLength, eRSAPaddingType padding, eHashAlg digest,
                             eCertKeyType keyType, const unsigned char* data, unsigned long dataLength);
    static std::string getUserName();

    // The decision once the certificate layer has spoken (verifyResult and
    // reasons): accepted (0), or the code that refuses the certificate. Asks
    // callback only for a certificate the user may accept, and only when
    // neither Always On nor strict trust forbids it; no callback refuses.
    static long DecidePeerCertificate(long verifyResult, unsigned int reasons, bool alwaysOn, bool strictTrust,
                                      ITransportCB* callback, const std::string& host,
                                      const std::vector<unsigned char>& der);

    // Whether a verdict of the certificate layer is one the user may overrule.
    static bool IsConfirmableVerdict(long verifyResult, unsigned int reasons);

    // False for a Content-Encoding header line naming a coding the transport
    // did not ask for, or more than one; true for every other line.
    static bool IsAcceptedEncoding(const std::string& headerLine);

    // The TLS policy both HTTP clients apply: TLS 1.3 suites, the cipher list
    // of older versions, signature algorithms; at least TLS 1.2 (or the
    // context's own, higher, floor); OpenSSL's security level or higher, no
    // legacy renegotiation, and record buffers wiped once read.
    static constexpr const char* TLS13_SUITES = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
    static constexpr const char* CIPHER_LIST =
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:"
        "ECDHE-ECDSA-AES256-SHA384:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-SHA256:AES256-GCM-SHA384:"
        "AES256-SHA256:AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
        "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-SHA256:"
        "DHE-RSA-AES128-SHA:AES128-GCM-SHA256:AES128-SHA256:AES128-SHA:!ECDHE-ECDSA-AES256-SHA:"
        "!ECDHE-RSA-AES256-SHA:!DHE-RSA-AES256-SHA:!ECDHE-ECDSA-AES128-SHA:!ECDHE-RSA-AES128-SHA";
    static constexpr const char* SIGALGS = "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:RSA-PSS+SHA256:RSA-PSS+SHA384:"
                                           "RSA-PSS+SHA512:RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA+SHA1";
    static int MinimumProtocolVersion(SSL_CTX* context);
    static void KeepSecurityDefaults(SSL_CTX* context);

#ifdef HVX_TEST_HOOKS
    // The millisecond clock of the retry window; null restores the real one.
    static void SetClockForTest(uint32_t (*clock)());
#endif

private:
    static size_t CurlDataCB(char* data, size_t size, size_t count, void* transport);
    static size_t CurlHeaderCB(char* data, size_t size, size_t count, void* transport);
    // Non-zero (libcurl then ends the transfer) once an abort flag is set.
    static int CurlProgressCB(void* transport, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    // One transfer, as curl_easy_perform would do it, through the multi
    // handle whose short waits let the progress callback see an abort.
    CURLcode performOnce();
    // Whether the body being received goes to the download file: one is open
    // and the status says success.
    bool bodyGoesToFile() const;
    long writeToFile(const unsigned char* data, size_t length);
    // Forgets the body of an earlier attempt of the same request.
    void startBody();

    long mapCurlError(CURLcode code);
    long setResponseHeaders(std::string& statusCode);
    long setResponseData();
    void clearLocalTransferBuffers();
    void clearResponseHeaderList();
    // Every value bound for a request header passes here before a transfer:
    // non-zero (logged) when one holds a CR, LF or NUL.
    long screenRequestHeaders(const std::string& context) const;
    // Steps of SendRequest between pinning and its removal.
    long transfer(const URL& target, const std::string& context);
    long performAttempts(const std::string& context, CURLcode& code);
    long collectResponse(CURLcode code, const std::string& context);
    long applyResolveList(const std::string& context);
    // The credentials and scheme of proxy (in use), or none.
    long applyProxyCredentials(const ProxyIfc* proxy);
    long verifyPeer(X509_STORE_CTX* context);
    bool userAccepted(const std::string& host, const std::string& thumbprint) const;

    CURL* m_curl = nullptr;
    CURLM* m_multi = nullptr;
    // Bytes of the current body received so far, wherever they went.
    size_t m_bodyReceived = 0;
    bool m_bodyInFile = false;
    std::string m_urlText;
    std::string m_userAgentText;
    CWipedBuffer m_requestBody;
    bool m_badClientCertPassword = false;
    bool m_clientCertSignFailed = false;
    bool m_clientCertRequested = false;
    bool m_clientCertTls13 = true;
    int m_retryBudget = 3;
    curl_slist* m_headerList = nullptr;
    curl_slist* m_resolveList = nullptr;
    std::list<std::string> m_headerChunks;
    CWipedBuffer m_bodyChunks;
    unsigned int m_connectTimeoutCopy = 8;
    long m_lastVerifyResult = 0;
    SecureString<std::string> m_portalSessionCookie;
    SecureString<std::string> m_groupURLCookie;
    char m_errorBuffer[CURL_ERROR_SIZE];

    // The SSL_CTX ex-data index under which a context names its transport.
    static int sm_iSSLCTX_idx;

    // Within one SendRequest: server certificates (host, SHA-1 thumbprint)
    // the user accepted, so that a retry after the connect time-out ran out
    // during the question does not ask again; and the time spent asking,
    // which the retry window does not count.
    std::list<std::pair<std::string, std::string>> m_acceptedByUser;
    bool m_userAnsweredInAttempt = false;
    uint32_t m_promptMillis = 0;
};
