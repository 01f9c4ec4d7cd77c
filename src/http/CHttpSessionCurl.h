/*
 * Declares the curl-backed session that a caller drives through open, header, send and query
 * calls. The static members taking a void pointer are entry points for libcurl and OpenSSL, which
 * accept plain functions only; that pointer leads back to the object whose private state they
 * need. Status comes back as a long, and many calls also hand out the libcurl code through a
 * separate reference, so the two must not be mixed up.
 */
#pragma once
// The HTTP session over one libcurl easy handle (HTTP/1.1, no signals). Its
// TLS policy is the gateway transport's; the server certificate goes to the
// verification callback it was given (none: every certificate is refused)
// until one is accepted, whose thumbprint then pins the rest of the session.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "http/IHttpSession.h"
#include "net/URL.h"

class CHttpSessionCurl : public IHttpSession {
public:
    // A constructor has no return value, so its status goes out through result.
    CHttpSessionCurl(long& result, const std::string& url, const std::string& pinnedAddress,
                     const std::list<std::string>& proxies, const std::string& proxyUser,
                     const std::string& proxyPassword, const std::string& cookieValue, const std::string& userAgent,
                     unsigned short port, bool flag, bool unused, HTTP_CERT_TRUST_MODE trustMode,
                     const std::string& knownThumbprint, void* callbackContext, HttpSessionCertVerifyCB verifyCallback,
                     unsigned int bufferSize, HttpSessionProgressCB progressCallback, void* progressContext);
    ~CHttpSessionCurl() override;
    // A memberwise copy would leave two sessions holding the same CURL handle and curl_slist
    // pointers, each of which may be freed only once.
    CHttpSessionCurl(const CHttpSessionCurl&) = delete;
    CHttpSessionCurl& operator=(const CHttpSessionCurl&) = delete;

    long OpenRequest(const std::string& url, uint32_t flags, void* context, HTTP_SESSION_VERB verb) override;
    void CloseRequest() override;
    long SetRequestHeader(const std::string& name, const std::string& value) override;
    void SetDownloadToBuffer(bool toBuffer) override { m_downloadToBuffer = toBuffer; }
    long SendRequest(unsigned int& curlCode, bool retry, void* data, unsigned int length, void* context) override;
    long QueryOption(unsigned int& curlCode, HTTP_SESSION_OPTIONS option, void* value) override;
    // The compiler cannot check the argument after option: it must have exactly the type the
    // option is read as, since an int passed where a long or a pointer is read is undefined
    // behaviour.
    long SetOption(void* handle, unsigned int& curlCode, HTTP_SESSION_OPTIONS option, ...) override;
    long HttpQueryHeaders(unsigned int& curlCode, HTTP_SESSION_QUERY_TYPE query, void* buffer, unsigned int* length,
                          unsigned int* index) override;
    long GetServerCert(std::vector<unsigned char>& der) override;
    long GetServerCertThumbprint(std::string& thumbprint) override;
    long GetProxyServer(char* buffer, unsigned long& length) override;
    long GetProxyUser(char* buffer, unsigned long& length) override;
    long GetProxyPassword(char* buffer, unsigned long& length) override;
    long GetProxyAuthority(char* buffer, unsigned long& length) override;
    long GetStatusCode(unsigned int& curlCode, unsigned int* status) override;
    long GetContentLength(unsigned int& curlCode, unsigned int* length) override;
    long GetResponseHeaders(unsigned int& curlCode, std::string& headers) override;
    bool HandleError(unsigned int curlCode, long& result) override;
    long ReadFile(void* buffer, unsigned int size, unsigned int& read) override;
    long WriteFile(const void* buffer, unsigned int size) override;
    long SetDestinationFileHandle(void* file) override;
    long GetDownloadedFile(std::vector<unsigned char>& bytes) override;

    long SetFailOnHttpError(bool fail);
    unsigned int GetConfirmReasons() const { return m_confirmReasons; }

private:
    // false for a value that names no libcurl option; kind is 'L', 'P', 'F' or 'C'.
    static bool TranslateSessionOptions(HTTP_SESSION_OPTIONS option, CURLoption& curlOption, char& kind);
    static bool TranslateQueryType(HTTP_SESSION_QUERY_TYPE query, CURLINFO& info);
    long TranslateRequestErrorToStatuscode(unsigned int curlCode) const;
    long getHeader(const std::string& name, std::string& value) const;
    long setNoProxy();
    long setNextProxy();
    void clearCachedProxyCredentials();
    long pinHost(const std::string& url);
    // libcurl writes a numeric info through a pointer to long, eight bytes on 64-bit Linux, so the
    // four-byte out cannot be handed to it directly.
    long queryNumber(unsigned int& curlCode, CURLINFO info, unsigned int* out);

    // The data is size * count bytes without a terminating zero. Returning any other count makes
    // libcurl abort the transfer; the same holds for the two write callbacks.
    static size_t CurlHeader(char* data, size_t size, size_t count, void* session);
    // Receives a file as its last argument where CurlWriteBuf receives the session, so callback
    // and data pointer must be switched together.
    static size_t CurlWrite(char* data, size_t size, size_t count, void* file);
    static size_t CurlWriteBuf(char* data, size_t size, size_t count, void* session);
    static CURLcode CurlSslCtx(CURL* handle, void* sslCtx, void* session);
    // Has the form OpenSSL wants for a callback that replaces its whole chain verification: 1
    // accepts the peer, 0 fails the handshake.
    static int ServerCertVerifyCB(X509_STORE_CTX* context, void* session);
    long ServerCertVerify(X509_STORE_CTX* context);
    // OpenSSL passes no user pointer here. Returning 1 requires both outputs to be set and gives
    // their references to OpenSSL; 0 goes on without a client certificate.
    static int ClientCertRequestCB(SSL* ssl, X509** certificate, EVP_PKEY** key);

    CURL* m_curl = nullptr;
    bool m_flag;
    std::string m_serverHost;
    URL m_serverURL;  // requests go to its server only
    std::string m_pinnedAddress;
    unsigned short m_port;
    SecureString<std::string> m_sessionCookie;
    std::string m_userAgent;
    std::string m_rawResponseHeaders;
    // Holds one value per exact, case-sensitive key, so repeated lines such as Set-Cookie cannot
    // each have an entry.
    std::map<std::string, std::string> m_responseHeaders;
    HTTP_SESSION_VERB m_verb = HTTP_SESSION_VERB_GET;
    std::vector<char> m_body;
    bool m_downloadToBuffer = false;
    // libcurl keeps the pointer to a header list and does not copy it, so a list in use must
    // outlive the transfer.
    curl_slist* m_requestHeaders = nullptr;
    std::vector<unsigned char> m_downloaded;
    HTTP_CERT_TRUST_MODE m_trustMode;
    std::string m_knownThumbprint;
    void* m_callbackContext;
    curl_slist* m_resolveList = nullptr;
    std::string m_resolveRemoval;
    std::string m_currentProxy;
    std::list<std::string> m_proxies;
    std::string m_proxyUser;
    std::string m_proxyPassword;
    HttpSessionCertVerifyCB m_verifyCallback;
    unsigned int m_confirmReasons = 0;
    char m_errorBuffer[CURL_ERROR_SIZE];
};
