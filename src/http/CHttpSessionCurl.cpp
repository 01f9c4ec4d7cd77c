/*
 * Runs HTTP requests to one server over one libcurl handle, with its own certificate check, an
 * optional fixed address for the host and a list of proxies to fall back on. The constructor sets
 * what holds for the session; OpenRequest sets up one request, SetRequestHeader collects its
 * headers, SendRequest performs it and the query methods read what it left behind. CloseRequest
 * withdraws the fixed address. During a transfer libcurl calls the static callbacks, which reach
 * the session through the pointer registered with them. Methods return HTTP_SESSION codes, while
 * curlCode carries libcurl's own code after a failure.
 */
#include "http/CHttpSessionCurl.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "crypto/COpensslUtility.h"
#include "foundation/CAppLog.h"
#include "foundation/CAppLogCustomConfig.h"
#include "foundation/CBinHex.h"
#include "foundation/CStringUtils.h"
#include "foundation/CWipedBuffer.h"
#include "http/CTransportCurlStatic.h"
#include "http/CurlLog.h"
#include "net/CIPAddr.h"
#include "net/URL.h"

namespace {
// Any function handed through SetOption's variable arguments.
using AnyFunction = void (*)();

// A body nobody asked for goes nowhere (libcurl's default is standard output).
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Two-phase copy of a text with its terminator.
long CopyOut(const std::string& text, char* buffer, unsigned long& length)
{
    // The terminator counts: a text of 5 characters needs 6 bytes, so a length of 5 fails and
    // comes back as 6. A caller can ask with a null buffer first and call again with the size
    // reported. On success length is 6 too, terminator included.
    const unsigned long needed = text.size() + 1;
    if (buffer == nullptr || length <= text.size()) {
        length = needed;
        return HTTP_SESSION_ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, text.c_str(), needed);
    length = needed;
    return 0;
}

void Wipe(std::string& text) { SecureString<std::string>::Reset(text); }
} // namespace

// Reports through result and leaves at the first fatal failure, with the later settings not made;
// such an object is not fit for requests. The unnamed bool is ignored.
CHttpSessionCurl::CHttpSessionCurl(long& result, const std::string& url, const std::string& pinnedAddress,
                                   const std::list<std::string>& proxies, const std::string& proxyUser,
                                   const std::string& proxyPassword, const std::string& cookieValue,
                                   const std::string& userAgent, unsigned short port, bool flag, bool,
                                   HTTP_CERT_TRUST_MODE trustMode, const std::string& knownThumbprint,
                                   void* callbackContext, HttpSessionCertVerifyCB verifyCallback,
                                   unsigned int bufferSize, HttpSessionProgressCB progressCallback,
                                   void* progressContext)
    : m_flag(flag), m_pinnedAddress(pinnedAddress), m_port(port), m_userAgent(userAgent), m_trustMode(trustMode),
      m_knownThumbprint(knownThumbprint), m_callbackContext(callbackContext), m_proxies(proxies),
      m_proxyUser(proxyUser), m_proxyPassword(proxyPassword), m_verifyCallback(verifyCallback)
{
    std::memset(m_errorBuffer, 0, sizeof(m_errorBuffer));
    COpensslUtility::InitOpenSSL(false);
    long rc = 0;
    const URL parsed(rc, url);
    // A URL that cannot be parsed ends the setup before a libcurl handle exists, so the destructor
    // has to cope with a null one.
    if (rc != 0) {
        HVX_LOG_ERROR("URL::URL", rc);
        result = rc;
        return;
    }
    // These two fix the server of the session: OpenRequest refuses a URL that leads to another
    // server, and the verification callback is given this host.
    m_serverHost = parsed.m_host;
    m_serverURL = parsed;
    m_curl = curl_easy_init();
    if (m_curl == nullptr) {
        HVX_LOG_ERROR("curl_easy_init", HTTP_SESSION_ERROR_UNEXPECTED);
        result = HTTP_SESSION_ERROR_NOT_INITIALIZED;
        return;
    }
    unsigned int curlCode = 0;
    const auto trace = reinterpret_cast<AnyFunction>(&c_transport_curl_callback);
    // From here on each step runs only while result is 0, so the first option that fails decides
    // the code. SetOption wants a curlCode, but the constructor does not pass it on.
    result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_DEBUG_FUNCTION, trace);
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_VERBOSE, 1u);
    // libcurl keeps this pointer and writes to it during transfers, so the buffer is a member and
    // lives as long as the handle.
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_ERROR_BUFFER, static_cast<void*>(m_errorBuffer));
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_COOKIE_FILE, "");
    if (result == 0 && !cookieValue.empty())
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_COOKIE, "gatrel", cookieValue.c_str());
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_HEADER_FUNCTION,
                           reinterpret_cast<AnyFunction>(&CurlHeader));
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_HEADER_DATA, static_cast<void*>(this));
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PROGRESS_FUNCTION,
                           reinterpret_cast<AnyFunction>(progressCallback));
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PROGRESS_DATA, progressContext);
    // A null callback is allowed. NOPROGRESS is then 1, as libcurl would otherwise draw its own
    // progress meter.
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_NO_PROGRESS, progressCallback == nullptr ? 1u : 0u);
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_SSL_CTX_FUNCTION,
                           reinterpret_cast<AnyFunction>(&CurlSslCtx));
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_SSL_CTX_DATA, static_cast<void*>(this));
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_USER_AGENT, m_userAgent.c_str());
    // The lowest version sits in the low 16 bits and the highest in the upper 16: 6 for TLS 1.2
    // and 7 shifted left by 16 for TLS 1.3 combine to 0x70006. CurlSslCtx sets both limits again
    // on the OpenSSL context.
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_SSL_VERSION,
                           static_cast<unsigned int>(CURL_SSLVERSION_TLSv1_2) | static_cast<unsigned int>(CURL_SSLVERSION_MAX_TLSv1_3));
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_TLS13_CIPHERS, CTransportCurlStatic::TLS13_SUITES);
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_BUFFER_SIZE, bufferSize);
    // Probes run on threads of their own: no signals; and HTTP/1.1 always.
    if (result == 0)
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_NO_SIGNAL, 1u);
    if (result == 0 && curl_easy_setopt(m_curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) !=
                           CURLE_OK)
        result = HTTP_SESSION_ERROR_SET_OPTION;
    // Stays in force until SetDestinationFileHandle or a download to the buffer installs another
    // writer.
    if (result == 0 && curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &DiscardBody) != CURLE_OK)
        result = HTTP_SESSION_ERROR_SET_OPTION;
    if (result != 0) {
        HVX_LOG_ERROR("CHttpSessionCurl::SetOption", result);
        return;
    }

    if (!m_proxies.empty()) {
        // Takes the first usable proxy off the list, so m_proxies then holds only those still
        // untried. The list must not be empty here, since setNextProxy treats that as an error.
        result = setNextProxy();
        if (result != 0) {
            HVX_LOG_ERROR("CHttpSessionCurl::setNextProxy", result);
            return;
        }
        // The credentials are set once for the session: setNextProxy changes only the proxy
        // address, so the same name and password go to whichever proxy is in use. A password
        // without a user name is not set.
        if (!m_proxyUser.empty()) {
            result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PROXY_USERNAME, m_proxyUser.c_str());
            if (result == 0 && !m_proxyPassword.empty())
                result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PROXY_PASSWORD, m_proxyPassword.c_str());
            if (result != 0) {
                HVX_LOG_ERROR("CHttpSessionCurl::SetOption", result);
                return;
            }
        }
    } else if ((result = setNoProxy()) != 0) {
        HVX_LOG_ERROR("CHttpSessionCurl::setNoProxy", result);
        return;
    }
    // This port overrides one given in the URL; 0 means no override. pinHost applies the same
    // precedence, because libcurl looks up fixed addresses by host and port together.
    if (m_port != 0 &&
        (result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PORT, static_cast<unsigned int>(m_port))) != 0) {
        HVX_LOG_ERROR("CHttpSessionCurl::SetOption", result);
        return;
    }
    // The certificate is checked in CurlSslCtx's verification callback.
    if (const long rc2 = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_SSL_VERIFY_PEER, 0u))
        HVX_LOG_RC('W', "CHttpSessionCurl::SetOption", rc2, "SSL_VERIFYPEER");
    // libcurl's own host name check is off as well; the verification callback receives the host
    // name along with the certificate context. This call also leaves the constructor's final
    // result.
    result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_SSL_VERIFY_HOST, 0u);
    if (result != 0)
        HVX_LOG_RC('W', "CHttpSessionCurl::SetOption", result, "SSL_VERIFYHOST");
}

CHttpSessionCurl::~CHttpSessionCurl()
{
    // The handle goes first because it still refers to the header and resolve lists, the request
    // body and the error buffer. Freeing a null list is harmless, so the lists need no check.
    if (m_curl != nullptr)
        curl_easy_cleanup(m_curl);
    curl_slist_free_all(m_requestHeaders);
    curl_slist_free_all(m_resolveList);
    if (!m_body.empty())
        CWipedBuffer::Wipe(m_body.data(), m_body.size());
    clearCachedProxyCredentials();
    SecureString<std::string>::Reset(static_cast<std::string&>(m_sessionCookie));
}

void CHttpSessionCurl::clearCachedProxyCredentials()
{
    // Wipes the copies held by the session. libcurl took its own copies when the options were set,
    // so later requests on this handle still present the credentials.
    Wipe(m_proxyUser);
    Wipe(m_proxyPassword);
}

// ---- Options ----

bool CHttpSessionCurl::TranslateSessionOptions(HTTP_SESSION_OPTIONS option, CURLoption& curlOption, char& kind)
{
    struct Row {
        HTTP_SESSION_OPTIONS option;
        CURLoption curlOption;
        char kind;
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Pairs each session option with its libcurl option and with the kind of argument SetOption
    // has to fetch: L for a number, P for a data pointer, F for a function, C for a cookie given
    // as name and value. The kind must suit the libcurl option, since neither variable argument
    // list is checked by the compiler. The warning is silenced for entries such as
    // CURLOPT_PROGRESSFUNCTION, which libcurl marks as deprecated.
    static const Row kRows[] = {
        {HTTP_SESSION_OPTION_CONNECT_TIMEOUT, CURLOPT_CONNECTTIMEOUT, 'L'},
        {HTTP_SESSION_OPTION_FOLLOW_LOCATION, CURLOPT_FOLLOWLOCATION, 'L'},
        {HTTP_SESSION_OPTION_FORBID_REUSE, CURLOPT_FORBID_REUSE, 'L'},
        {HTTP_SESSION_OPTION_COOKIE_FILE, CURLOPT_COOKIEFILE, 'P'},
        {HTTP_SESSION_OPTION_COOKIE, CURLOPT_COOKIE, 'C'},
        {HTTP_SESSION_OPTION_WRITE_FUNCTION, CURLOPT_WRITEFUNCTION, 'F'},
        {HTTP_SESSION_OPTION_WRITE_DATA, CURLOPT_WRITEDATA, 'P'},
        {HTTP_SESSION_OPTION_HEADER_FUNCTION, CURLOPT_HEADERFUNCTION, 'F'},
        {HTTP_SESSION_OPTION_HEADER_DATA, CURLOPT_HEADERDATA, 'P'},
        {HTTP_SESSION_OPTION_PROGRESS_FUNCTION, CURLOPT_PROGRESSFUNCTION, 'F'},
        {HTTP_SESSION_OPTION_PROGRESS_DATA, CURLOPT_PROGRESSDATA, 'P'},
        {HTTP_SESSION_OPTION_NO_PROGRESS, CURLOPT_NOPROGRESS, 'L'},
        {HTTP_SESSION_OPTION_SSL_CTX_FUNCTION, CURLOPT_SSL_CTX_FUNCTION, 'F'},
        {HTTP_SESSION_OPTION_SSL_CTX_DATA, CURLOPT_SSL_CTX_DATA, 'P'},
        {HTTP_SESSION_OPTION_USER_AGENT, CURLOPT_USERAGENT, 'P'},
        {HTTP_SESSION_OPTION_BUFFER_SIZE, CURLOPT_BUFFERSIZE, 'L'},
        {HTTP_SESSION_OPTION_PROXY, CURLOPT_PROXY, 'P'},
        {HTTP_SESSION_OPTION_PROXY_PORT, CURLOPT_PROXYPORT, 'L'},
        {HTTP_SESSION_OPTION_PORT, CURLOPT_PORT, 'L'},
        {HTTP_SESSION_OPTION_SSL_VERIFY_PEER, CURLOPT_SSL_VERIFYPEER, 'L'},
        {HTTP_SESSION_OPTION_SSL_VERIFY_HOST, CURLOPT_SSL_VERIFYHOST, 'L'},
        {HTTP_SESSION_OPTION_URL, CURLOPT_URL, 'P'},
        {HTTP_SESSION_OPTION_HTTP_HEADER, CURLOPT_HTTPHEADER, 'P'},
        {HTTP_SESSION_OPTION_SSL_VERSION, CURLOPT_SSLVERSION, 'L'},
        {HTTP_SESSION_OPTION_ERROR_BUFFER, CURLOPT_ERRORBUFFER, 'P'},
        {HTTP_SESSION_OPTION_VERBOSE, CURLOPT_VERBOSE, 'L'},
        {HTTP_SESSION_OPTION_STDERR, CURLOPT_STDERR, 'P'},
        {HTTP_SESSION_OPTION_NO_SIGNAL, CURLOPT_NOSIGNAL, 'L'},
        {HTTP_SESSION_OPTION_PROXY_USERNAME, CURLOPT_PROXYUSERNAME, 'P'},
        {HTTP_SESSION_OPTION_PROXY_PASSWORD, CURLOPT_PROXYPASSWORD, 'P'},
        {HTTP_SESSION_OPTION_HTTP_GET, CURLOPT_HTTPGET, 'L'},
        {HTTP_SESSION_OPTION_POST, CURLOPT_POST, 'L'},
        {HTTP_SESSION_OPTION_POST_FIELDS, CURLOPT_POSTFIELDS, 'P'},
        {HTTP_SESSION_OPTION_POST_FIELD_SIZE, CURLOPT_POSTFIELDSIZE, 'L'},
        {HTTP_SESSION_OPTION_LOW_SPEED_LIMIT, CURLOPT_LOW_SPEED_LIMIT, 'L'},
        {HTTP_SESSION_OPTION_LOW_SPEED_TIME, CURLOPT_LOW_SPEED_TIME, 'L'},
        {HTTP_SESSION_OPTION_FAIL_ON_ERROR, CURLOPT_FAILONERROR, 'L'},
        {HTTP_SESSION_OPTION_DEBUG_FUNCTION, CURLOPT_DEBUGFUNCTION, 'F'},
        {HTTP_SESSION_OPTION_RESOLVE, CURLOPT_RESOLVE, 'P'},
        {HTTP_SESSION_OPTION_SSL_CIPHER_LIST, CURLOPT_SSL_CIPHER_LIST, 'P'},
        {HTTP_SESSION_OPTION_TLS13_CIPHERS, CURLOPT_TLS13_CIPHERS, 'P'},
        {HTTP_SESSION_OPTION_TIMEOUT_MS, CURLOPT_TIMEOUT_MS, 'L'},
    };
#pragma GCC diagnostic pop
    // An option that is not in the table leaves both outputs as they were.
    for (const Row& row : kRows) {
        if (row.option == option) {
            curlOption = row.curlOption;
            kind = row.kind;
            return true;
        }
    }
    HVX_LOG_DEBUG('E', "Invalid option: %d", static_cast<int>(option));
    return false;
}

// Sets one option on the given handle, or on the session's own when handle is null. The argument
// after option must have exactly the type its kind calls for. curlCode is written only when
// libcurl refuses the value, so it keeps its old content on success and on an unknown option.
long CHttpSessionCurl::SetOption(void* handle, unsigned int& curlCode, HTTP_SESSION_OPTIONS option, ...)
{
    CURL* curl = handle != nullptr ? static_cast<CURL*>(handle) : m_curl;
    CURLoption curlOption = CURLOPT_URL;
    char kind = 0;
    if (!TranslateSessionOptions(option, curlOption, kind)) {
        HVX_LOG_RC('E', "TranslateSessionOptions", HTTP_SESSION_ERROR_BAD_PARAMETER, "bad option: %d",
                   static_cast<int>(option));
        return HTTP_SESSION_ERROR_BAD_PARAMETER;
    }
    va_list args;
    // The option's enum has a fixed 32-bit underlying type, so it is passed as it is declared; clang warns
    // about any enum here.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    va_start(args, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    CURLcode rc = CURLE_OK;
    switch (kind) {
    case 'L':
        // Fetched as unsigned int, so callers must pass just that: hence the literals 0u and 1u
        // and the casts at the calls. A long or a bool in its place would be fetched wrongly or
        // not match. libcurl itself expects a long, which the cast supplies.
        rc = curl_easy_setopt(curl, curlOption, static_cast<long>(va_arg(args, unsigned int)));
        break;
    case 'P':
        rc = curl_easy_setopt(curl, curlOption, va_arg(args, void*));
        break;
    case 'F':
        // Function pointers travel as one common function type, because a void pointer is not
        // guaranteed to hold them. Callers cast to the same type.
        rc = curl_easy_setopt(curl, curlOption, va_arg(args, AnyFunction));
        break;
    default: {
        // A cookie takes two arguments, name first. They are joined as name=value, with null
        // standing for an empty part, and kept in m_sessionCookie, so a second cookie set this way
        // replaces the first instead of joining it.
        const char* name = va_arg(args, const char*);
        const char* value = va_arg(args, const char*);
        SecureString<std::string> cookie(name != nullptr ? name : "");
        cookie += std::string("=");
        cookie += std::string(value != nullptr ? value : "");
        m_sessionCookie = cookie;
        rc = curl_easy_setopt(curl, curlOption, m_sessionCookie.c_str());
        break;
    }
    }
    va_end(args);
    if (rc != CURLE_OK) {
        HVX_LOG_CURL('E', "curl_easy_setopt", rc, nullptr);
        curlCode = rc;
        return HTTP_SESSION_ERROR_SET_OPTION;
    }
    return 0;
}

long CHttpSessionCurl::QueryOption(unsigned int&, HTTP_SESSION_OPTIONS, void*) { return HTTP_SESSION_ERROR_NOT_IMPLEMENTED; }

long CHttpSessionCurl::SetFailOnHttpError(bool fail)
{
    unsigned int curlCode = 0;
    // With this on, a reply of 400 or above makes the transfer itself fail. A 404 then ends
    // SendRequest with HTTP_SESSION_ERROR_SEND_REQUEST, because the translation has no case of its
    // own for that libcurl error.
    const long rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_FAIL_ON_ERROR, fail ? 1u : 0u);
    if (rc != 0)
        HVX_LOG_ERROR("SetOption", rc);
    return rc;
}

long CHttpSessionCurl::setNoProxy()
{
    if (m_curl == nullptr)
        return HTTP_SESSION_ERROR_UNEXPECTED;
    unsigned int curlCode = 0;
    long rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PROXY, "");
    if (rc == 0)
        rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PROXY_PORT, 0u);
    // Whichever of the two options failed, the caller sees the one code for a refused option.
    if (rc != 0) {
        HVX_LOG_ERROR("CHttpSessionCurl::SetOption", rc);
        return HTTP_SESSION_ERROR_SET_OPTION;
    }
    return 0;
}

long CHttpSessionCurl::setNextProxy()
{
    if (m_curl == nullptr || m_proxies.empty())
        return HTTP_SESSION_ERROR_UNEXPECTED;
    m_currentProxy.clear();
    // Empty entries are dropped on the way: from a list of an empty text, A and B, the current
    // proxy becomes A and B remains. Entries taken off are not put back, so a proxy that has
    // failed is not tried again in this session.
    while (!m_proxies.empty() && m_currentProxy.empty()) {
        m_currentProxy = m_proxies.front();
        m_proxies.pop_front();
    }
    if (m_currentProxy.empty()) {
        HVX_LOG_DEBUG('E', "Invalid Proxy address specified");
        return HTTP_SESSION_ERROR_UNEXPECTED;
    }
    unsigned int curlCode = 0;
    const long rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PROXY, m_currentProxy.c_str());
    if (rc != 0) {
        HVX_LOG_ERROR("CHttpSessionCurl::SetOption", rc);
        return HTTP_SESSION_ERROR_SET_OPTION;
    }
    return 0;
}

// ---- Requests ----

long CHttpSessionCurl::OpenRequest(const std::string& url, uint32_t flags, void*, HTTP_SESSION_VERB verb)
{
    long rc = 0;
    const URL parsed(rc, url);
    // The handle carries settings meant for one server, such as the session cookie, the fixed
    // address and the accepted thumbprint, so a URL of another server is turned down before
    // anything is changed.
    if (rc != 0 || !parsed.isSameServer(m_serverURL)) {
        HVX_LOG_RC('E', "OpenRequest", HTTP_SESSION_ERROR_BAD_PARAMETER, "OpenRequest server mismatch, got %s, expected %s",
                   parsed.m_host.c_str(), m_serverHost.c_str());
        return HTTP_SESSION_ERROR_BAD_PARAMETER;
    }
    unsigned int curlCode = 0;
    rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_URL, url.c_str());
    // The flags work in opposite directions: reuse of the connection has to be asked for, while
    // redirects are followed unless the flag forbids it. Both are set on every call, so nothing
    // carries over from the previous request.
    if (rc == 0)
        rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_FORBID_REUSE,
                       (flags & HTTP_SESSION_REQUEST_REUSE_CONNECTION) != 0 ? 0u : 1u);
    if (rc == 0)
        rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_FOLLOW_LOCATION,
                       (flags & HTTP_SESSION_REQUEST_NO_REDIRECT) != 0 ? 0u : 1u);
    // Any verb other than POST is sent as GET, and m_verb records it that way; SendRequest relies
    // on it to refuse a body.
    m_verb = verb == HTTP_SESSION_VERB_POST ? HTTP_SESSION_VERB_POST : HTTP_SESSION_VERB_GET;
    if (rc == 0)
        rc = m_verb == HTTP_SESSION_VERB_POST ? SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_POST, 1u)
                                              : SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_HTTP_GET, 1u);
    // A transfer slower than a byte a second for a minute is given up.
    if (rc == 0)
        rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_LOW_SPEED_LIMIT, 1u);
    if (rc == 0)
        rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_LOW_SPEED_TIME, 60u);
    if (rc != 0) {
        HVX_LOG_ERROR("CHttpSessionCurl::SetOption", rc);
        return rc;
    }
    // Comes last, so the address is fixed only for a request whose options were all accepted.
    return pinHost(url);
}

long CHttpSessionCurl::pinHost(const std::string& url)
{
    // A host that is already an address needs no name lookup, and without a pinned address there
    // is nothing to put in its place. Both cases count as success.
    if (CIPAddr::IsIPv4Address(m_serverHost.c_str()) || CIPAddr::IsIPv6Address(m_serverHost.c_str()) ||
        m_pinnedAddress.empty()) {
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CURL, 1, "Not populating resolve cache for host: %s", m_serverHost.c_str());
        return 0;
    }
    const URL parsed(url);
    std::string port;
    // The port has to be the one the transfer will connect to, or the entry will not match and
    // libcurl looks the name up as usual. The order is the session's port, the URL's own, then the
    // scheme's default, for example 443 for HTTPS.
    if (m_port != 0)
        port = std::to_string(m_port);
    else if (!parsed.m_port.empty())
        port = parsed.m_port;
    else if (parsed.m_protocol == URL::PROTOCOL_HTTP)
        port = "80";
    else if (parsed.m_protocol == URL::PROTOCOL_HTTPS)
        port = "443";
    else
        HVX_LOG_DEBUG('E', "No port specified for curl resolve");
    // The entry has the form host:port:address. An IPv6 address contains colons itself, so it is
    // put in brackets unless it already has them.
    const std::string address = CIPAddr::IsIPv6Address(m_pinnedAddress.c_str()) && m_pinnedAddress.front() != '['
                                    ? "[" + m_pinnedAddress + "]"
                                    : m_pinnedAddress;
    // On failure the append returns null and leaves the old list intact, so the result goes to a
    // separate variable first; assigning it straight to m_resolveList would lose the list.
    curl_slist* grown = curl_slist_append(m_resolveList, (m_serverHost + ":" + port + ":" + address).c_str());
    if (grown == nullptr) {
        HVX_LOG_ERROR("curl_slist_append", HTTP_SESSION_ERROR_NULL_POINTER);
        return HTTP_SESSION_ERROR_NULL_POINTER;
    }
    m_resolveList = grown;
    // A leading minus makes libcurl drop the entry for that host and port. CloseRequest needs this
    // text later, when the port is no longer at hand.
    m_resolveRemoval = "-" + m_serverHost + ":" + port;
    for (const curl_slist* entry = m_resolveList; entry != nullptr; entry = entry->next)
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CURL, 1, "Populating resolve cache for next request with entry: %s",
                        entry->data);
    unsigned int curlCode = 0;
    // libcurl keeps the pointer and does not copy the list, so m_resolveList has to stay alive
    // until another list is set.
    const long rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_RESOLVE, static_cast<void*>(m_resolveList));
    if (rc != 0)
        HVX_LOG_ERROR("CHttpSessionCurl::SetOption", rc);
    return rc;
}

void CHttpSessionCurl::CloseRequest()
{
    // Tests the same conditions as pinHost, so there is something to undo only if an entry was
    // made. The cleared removal text at the end makes a second call do nothing.
    if (CIPAddr::IsIPv4Address(m_serverHost.c_str()) || CIPAddr::IsIPv6Address(m_serverHost.c_str()) ||
        m_pinnedAddress.empty() || m_resolveRemoval.empty())
        return;
    curl_slist_free_all(m_resolveList);
    // Replaces the list by the removal entry alone. It takes effect when the next transfer starts;
    // if pinHost runs before that, its new entry is appended behind this one, so the old address
    // is dropped first and the new one added after it.
    m_resolveList = curl_slist_append(nullptr, m_resolveRemoval.c_str());
    curl_easy_setopt(m_curl, CURLOPT_RESOLVE, m_resolveList);
    m_resolveRemoval.clear();
}

long CHttpSessionCurl::SetRequestHeader(const std::string& name, const std::string& value)
{
    // Headers gather until SendRequest consumes them. The same name given twice yields two header
    // lines, as nothing is replaced.
    curl_slist* grown = curl_slist_append(m_requestHeaders, (name + ": " + value).c_str());
    if (grown == nullptr) {
        HVX_LOG_ERROR("curl_slist_append", HTTP_SESSION_ERROR_NULL_POINTER);
        return HTTP_SESSION_ERROR_NULL_POINTER;
    }
    m_requestHeaders = grown;
    return 0;
}

long CHttpSessionCurl::SendRequest(unsigned int& curlCode, bool retry, void* data, unsigned int length, void*)
{
    long result = 0;
    // Performs the request prepared by OpenRequest and blocks until it ends. On success result is
    // 0, but curlCode may still hold the code of an earlier attempt that failed, so callers should
    // go by the return value first.
    if (m_requestHeaders != nullptr &&
        (result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_HTTP_HEADER, static_cast<void*>(m_requestHeaders))) !=
            0)
        return result;
    // Cleared before the transfer so that the query methods cannot return headers or bytes of the
    // previous reply.
    m_downloaded.clear();
    m_rawResponseHeaders.clear();
    m_responseHeaders.clear();
    if (data != nullptr && length != 0) {
        if (m_verb != HTTP_SESSION_VERB_POST) {
            HVX_LOG_DEBUG('E', "Cannot send data with HTTP GET");
            return HTTP_SESSION_ERROR_BAD_PARAMETER;
        }
        // Overwrites the last request's body before the assignment below, which may release or
        // reuse that memory.
        if (!m_body.empty())
            CWipedBuffer::Wipe(m_body.data(), m_body.size());
        // The body is copied because libcurl does not copy what POSTFIELDS points to; it has to
        // stay put for the whole transfer, repeats included, whatever the caller does with data.
        m_body.assign(static_cast<const char*>(data), static_cast<const char*>(data) + length);
        m_body.push_back('\0');
        // The size is given explicitly, so zero bytes inside the body are sent as well. The
        // terminator added above is not counted: a body of 10 bytes is stored as 11 and sent as
        // 10.
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_POST_FIELD_SIZE, length);
        if (result == 0)
            result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_POST_FIELDS, static_cast<void*>(m_body.data()));
        if (result != 0)
            return result;
    }
    if (m_downloadToBuffer) {
        result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_WRITE_FUNCTION,
                           reinterpret_cast<AnyFunction>(&CurlWriteBuf));
        if (result == 0)
            result = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_WRITE_DATA, static_cast<void*>(this));
        if (result != 0)
            return result;
    }

    using Clock = std::chrono::steady_clock;
    bool slowHandshakeRetried = false;
    // Repeats the transfer only when the caller allowed it. The loop ends because each further
    // pass uses up either a proxy from the list or the single repeat for a slow handshake. With
    // proxies A, B and C that all refuse the connection, A was chosen by the constructor, B and C
    // follow, and the third failure ends it.
    for (;;) {
        const Clock::time_point started = Clock::now();
        const CURLcode code = curl_easy_perform(m_curl);
        const Clock::duration took = Clock::now() - started;
        if (code == CURLE_OK) {
            result = 0;
            break;
        }
        curlCode = code;
        result = TranslateRequestErrorToStatuscode(code);
        if (!retry)
            break;
        long ignored = 0;
        // True means that another proxy has been set and the transfer is worth repeating. The
        // translated code is already in result, so the second one is dropped.
        const bool handled = HandleError(code, ignored);
        // A handshake that fails after 15 seconds or more is taken for a timeout and repeated
        // once. One failing after 2 seconds is final at once, and so is a second slow one.
        const bool slowHandshake =
            code == CURLE_SSL_CONNECT_ERROR && took >= std::chrono::seconds(15) && !slowHandshakeRetried;
        if (handled && !slowHandshake)
            continue;
        if (!handled) {
            HVX_LOG_DEBUG('E', "curl_easy_perform error - %i %s", static_cast<int>(code), curl_easy_strerror(code));
            if (!slowHandshake)
                break;
        }
        HVX_LOG_DEBUG('W', "SSL/TLS handshake error possibly due to timeout. Retrying...");
        slowHandshakeRetried = true;
    }

    // The buffer download applies to one request. Restoring the discarding writer keeps the next
    // reply from being added to m_downloaded; it also replaces a file set by
    // SetDestinationFileHandle.
    if (m_downloadToBuffer) {
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        m_downloadToBuffer = false;
    }
    // Headers belong to one request. The option is cleared right after the list is freed, because
    // the handle would otherwise keep a dangling pointer into the next transfer.
    curl_slist_free_all(m_requestHeaders);
    m_requestHeaders = nullptr;
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (m_verb == HTTP_SESSION_VERB_POST) {
        // Detaches the handle from the body before that is overwritten, so no later transfer can
        // send the wiped bytes.
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, static_cast<void*>(nullptr));
        if (!m_body.empty())
            CWipedBuffer::Wipe(m_body.data(), m_body.size());
    }
    return result;
}

bool CHttpSessionCurl::HandleError(unsigned int curlCode, long& result)
{
    result = TranslateRequestErrorToStatuscode(curlCode);
    // Only failures to reach the proxy or the server lead to another proxy. The three codes do not
    // tell which of the two was at fault, so an unreachable server uses up the list in the same
    // way.
    if (curlCode == CURLE_COULDNT_RESOLVE_PROXY || curlCode == CURLE_COULDNT_CONNECT ||
        curlCode == CURLE_OPERATION_TIMEDOUT) {
        if (m_proxies.empty()) {
            HVX_LOG_DEBUG('E', "No further proxy after curl error %u: %s", curlCode,
                          curl_easy_strerror(static_cast<CURLcode>(curlCode)));
            return false;
        }
        const long rc = setNextProxy();
        if (rc != 0) {
            HVX_LOG_ERROR("CHttpSessionCurl::setNextProxy", rc);
            return false;
        }
        return true;
    }
    // These two are not logged here; a refused certificate has already been logged by the
    // verification callback.
    if (curlCode == CURLE_OK || curlCode == CURLE_PEER_FAILED_VERIFICATION)
        return false;
    HVX_LOG_DEBUG('E', "curl error %u: %s", curlCode, curl_easy_strerror(static_cast<CURLcode>(curlCode)));
    return false;
}

long CHttpSessionCurl::TranslateRequestErrorToStatuscode(unsigned int curlCode) const
{
    // An unresolvable proxy has no case of its own and ends up in the default, as
    // HTTP_SESSION_ERROR_SEND_REQUEST.
    switch (curlCode) {
    case CURLE_OK:
        return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
        return HTTP_SESSION_ERROR_DNS_RESOLUTION;
    case CURLE_COULDNT_CONNECT:
        return HTTP_SESSION_ERROR_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return HTTP_SESSION_ERROR_TIMEOUT;
    case CURLE_GOT_NOTHING:
        return HTTP_SESSION_ERROR_INVALID_SERVER_RESPONSE;
    case CURLE_SSL_CERTPROBLEM:
        return HTTP_SESSION_ERROR_CLIENT_AUTH_CERT_NEEDED;
    case CURLE_PEER_FAILED_VERIFICATION:
        // libcurl reports one code for any refused certificate. The reasons that ServerCertVerify
        // collected during the handshake tell a failed pin check from other refusals.
        return (m_confirmReasons & 0x20000) != 0 ? HTTP_SESSION_ERROR_VERIFY_CERT_PIN_CHECK_FAILED
                                                 : HTTP_SESSION_ERROR_UNTRUSTED_CERTIFICATE;
    default:
        HVX_LOG_DEBUG('E', "Unexpected curl error: %u", curlCode);
        return HTTP_SESSION_ERROR_SEND_REQUEST;
    }
}

// ---- Queries ----

bool CHttpSessionCurl::TranslateQueryType(HTTP_SESSION_QUERY_TYPE query, CURLINFO& info)
{
    switch (query) {
    case HTTP_SESSION_QUERY_RESPONSE_CODE:
        info = CURLINFO_RESPONSE_CODE;
        return true;
    case HTTP_SESSION_QUERY_CONTENT_LENGTH:
        info = CURLINFO_CONTENT_LENGTH_DOWNLOAD_T;
        return true;
    // False here is no error: these queries have no libcurl counterpart, and HttpQueryHeaders
    // answers them from the stored headers or turns them away.
    case HTTP_SESSION_QUERY_LOCATION:
    case HTTP_SESSION_QUERY_RAW_HEADERS:
    case HTTP_SESSION_QUERY_NOT_IMPLEMENTED:
        return false;
    }
    HVX_LOG_DEBUG('E', "Invalid type: %d", static_cast<int>(query));
    return false;
}

long CHttpSessionCurl::getHeader(const std::string& name, std::string& value) const
{
    // Finds the value CurlHeader stored last under this name. value is left alone when the header
    // is absent.
    const auto found = m_responseHeaders.find(name);
    if (found == m_responseHeaders.end())
        return HTTP_SESSION_ERROR_HEADER_NOT_FOUND;
    value = found->second;
    return 0;
}

long CHttpSessionCurl::HttpQueryHeaders(unsigned int& curlCode, HTTP_SESSION_QUERY_TYPE query, void* buffer,
                                        unsigned int* length, unsigned int*)
{
    CURLINFO info = CURLINFO_NONE;
    // Rejects values beyond the last enumerator, so that one has to stay last in the enum. The
    // translation is called only for the message it logs.
    if (query > HTTP_SESSION_QUERY_NOT_IMPLEMENTED) {
        TranslateQueryType(query, info);
        return HTTP_SESSION_ERROR_BAD_PARAMETER;
    }
    if (query == HTTP_SESSION_QUERY_NOT_IMPLEMENTED)
        return HTTP_SESSION_ERROR_NOT_IMPLEMENTED;
    if (length == nullptr)
        return HTTP_SESSION_ERROR_BAD_PARAMETER;
    if (TranslateQueryType(query, info)) {
        // Numbers are always delivered as 8 bytes, whatever their size. A null buffer or a length
        // of 4 fails and reports 8 back.
        if (buffer == nullptr || *length < sizeof(uint64_t)) {
            *length = sizeof(uint64_t);
            return HTTP_SESSION_ERROR_INSUFFICIENT_BUFFER;
        }
        int64_t value = 0;
        CURLcode rc;
        // libcurl writes through the pointer with the type of the query: a long for the status and
        // a curl_off_t for the length. Each needs a variable of its own type, as a mismatch would
        // overwrite or miss bytes.
        if (info == CURLINFO_RESPONSE_CODE) {
            long code = 0;
            rc = curl_easy_getinfo(m_curl, info, &code);
            value = code;
        } else {
            curl_off_t size = 0;
            rc = curl_easy_getinfo(m_curl, info, &size);
            value = size;
        }
        if (rc != CURLE_OK) {
            curlCode = rc;
            HVX_LOG_CURL('E', "curl_easy_getinfo", rc, nullptr);
            return HTTP_SESSION_ERROR_QUERY_INFO;
        }
        std::memcpy(buffer, &value, sizeof(value));
        *length = sizeof(uint64_t);
        return 0;
    }
    std::string text;
    if (query == HTTP_SESSION_QUERY_LOCATION) {
        if (const long rc = getHeader("Location", text))
            return rc;
    } else {
        text = m_rawResponseHeaders;
    }
    // As in CopyOut, the terminator is part of the size, both when asking for it and on success.
    const size_t needed = text.size() + 1;
    if (needed > UINT32_MAX)
        return HTTP_SESSION_ERROR_BAD_PARAMETER;
    if (buffer == nullptr || *length < needed) {
        *length = static_cast<unsigned int>(needed);
        return HTTP_SESSION_ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = static_cast<unsigned int>(needed);
    return 0;
}

long CHttpSessionCurl::queryNumber(unsigned int& curlCode, CURLINFO info, unsigned int* out)
{
    if (out == nullptr)
        return HTTP_SESSION_ERROR_BAD_PARAMETER;
    // Fetches the 8-byte number and narrows it to 32 bits. libcurl gives -1 for a length the
    // server did not state; read as unsigned that is far above 0xFFFFFFFF, so an unknown length
    // fails with HTTP_SESSION_ERROR_INSUFFICIENT_BUFFER, just as one over 4 GB does. The output is
    // written only on success.
    uint64_t value = 0;
    unsigned int length = sizeof(value);
    const HTTP_SESSION_QUERY_TYPE query =
        info == CURLINFO_RESPONSE_CODE ? HTTP_SESSION_QUERY_RESPONSE_CODE : HTTP_SESSION_QUERY_CONTENT_LENGTH;
    const long rc = HttpQueryHeaders(curlCode, query, &value, &length, nullptr);
    if (rc != 0)
        return rc;
    if (value > 0xFFFFFFFFull)
        return HTTP_SESSION_ERROR_INSUFFICIENT_BUFFER;
    *out = static_cast<unsigned int>(value);
    return 0;
}

long CHttpSessionCurl::GetStatusCode(unsigned int& curlCode, unsigned int* status)
{
    return queryNumber(curlCode, CURLINFO_RESPONSE_CODE, status);
}

long CHttpSessionCurl::GetContentLength(unsigned int& curlCode, unsigned int* length)
{
    return queryNumber(curlCode, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, length);
}

long CHttpSessionCurl::GetResponseHeaders(unsigned int&, std::string& headers)
{
    headers = m_rawResponseHeaders;
    return 0;
}

long CHttpSessionCurl::GetServerCert(std::vector<unsigned char>&) { return HTTP_SESSION_ERROR_NOT_IMPLEMENTED; }

long CHttpSessionCurl::GetServerCertThumbprint(std::string&) { return HTTP_SESSION_ERROR_NOT_IMPLEMENTED; }

long CHttpSessionCurl::GetProxyServer(char* buffer, unsigned long& length)
{
    return CopyOut(m_currentProxy, buffer, length);
}

long CHttpSessionCurl::GetProxyUser(char* buffer, unsigned long& length) { return CopyOut(m_proxyUser, buffer, length); }

long CHttpSessionCurl::GetProxyPassword(char* buffer, unsigned long& length)
{
    return CopyOut(m_proxyPassword, buffer, length);
}

long CHttpSessionCurl::GetProxyAuthority(char*, unsigned long&) { return HTTP_SESSION_ERROR_NOT_IMPLEMENTED; }

long CHttpSessionCurl::ReadFile(void*, unsigned int, unsigned int& read)
{
    // There is no stream to read from: the call succeeds with 0 bytes. Received data is available
    // through GetDownloadedFile or the file given to SetDestinationFileHandle.
    read = 0;
    return 0;
}

long CHttpSessionCurl::WriteFile(const void*, unsigned int) { return HTTP_SESSION_ERROR_NOT_IMPLEMENTED; }

long CHttpSessionCurl::SetDestinationFileHandle(void* file)
{
    // A null handle is accepted and leaves the current writer in place.
    if (file == nullptr) {
        HVX_LOG_DEBUG('W', "SetDestinationFileHandle NULL parameter.");
        return 0;
    }
    unsigned int curlCode = 0;
    // The file stays the caller's: the session neither closes nor flushes it, so it has to remain
    // open until the transfer has ended. Despite the void pointer it must be a FILE, which is what
    // CurlWrite casts it to.
    long rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_WRITE_FUNCTION, reinterpret_cast<AnyFunction>(&CurlWrite));
    if (rc == 0)
        rc = SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_WRITE_DATA, file);
    if (rc != 0)
        HVX_LOG_ERROR("CHttpSessionCurl::SetOption", rc);
    return rc;
}

long CHttpSessionCurl::GetDownloadedFile(std::vector<unsigned char>& bytes)
{
    // Returns a copy of what CurlWriteBuf gathered. It is empty when the last request did not
    // download to the buffer, since SendRequest clears it at the start.
    bytes = m_downloaded;
    return 0;
}

// ---- libcurl's callbacks ----

size_t CHttpSessionCurl::CurlHeader(char* data, size_t size, size_t count, void* session)
{
    auto* self = static_cast<CHttpSessionCurl*>(session);
    // libcurl calls this once per header line, line end included. Returning anything other than
    // the full length makes it abort the transfer, which is what a missing session leads to.
    const size_t length = size * count;
    if (self == nullptr)
        return 0;
    const std::string line(data, length);
    // Every line is kept here, the status line and those of intermediate replies too. After a
    // followed redirect the text therefore holds the headers of both replies.
    self->m_rawResponseHeaders += line;
    // Splits at the first colon, so a value with colons of its own, such as a URL, stays whole. A
    // line without one, such as a plain status line, goes to the raw text only. A repeated header
    // overwrites the earlier value.
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
        self->m_responseHeaders[CStringUtils::removeLeadingAndTrailingWhitespaces(line.substr(0, colon))] =
            CStringUtils::removeLeadingAndTrailingWhitespaces(line.substr(colon + 1));
    return length;
}

size_t CHttpSessionCurl::CurlWrite(char* data, size_t size, size_t count, void* file)
{
    // fwrite counts items, so the product gives bytes. A full disk yields fewer than libcurl
    // offered, and the transfer ends with a write error instead of leaving a short file unnoticed.
    return file == nullptr ? 0 : std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

size_t CHttpSessionCurl::CurlWriteBuf(char* data, size_t size, size_t count, void* session)
{
    auto* self = static_cast<CHttpSessionCurl*>(session);
    if (self == nullptr)
        return 0;
    const size_t length = size * count;
    // Appends, as libcurl delivers the body in pieces.
    self->m_downloaded.insert(self->m_downloaded.end(), data, data + length);
    return length;
}

CURLcode CHttpSessionCurl::CurlSslCtx(CURL*, void* sslCtx, void* session)
{
    // libcurl calls this while setting up a TLS connection, after it has applied its own options,
    // so the settings below win. A code other than CURLE_OK ends the connection attempt.
    if (session == nullptr) {
        HVX_LOG_DEBUG('E', "Received NULL curl session");
        return CURLE_FAILED_INIT;
    }
    auto* context = static_cast<SSL_CTX*>(sslCtx);
    if (context == nullptr) {
        HVX_LOG_DEBUG('E', "Received NULL SSL context");
        return CURLE_FAILED_INIT;
    }
    SSL_CTX_set_client_cert_cb(context, &ClientCertRequestCB);
    // The constructor turned libcurl's check off, so peer verification is turned on again here.
    // Without it the client would carry on with the handshake even when the callback below refuses
    // the certificate.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Takes the place of OpenSSL's built-in chain verification, so the outcome rests on what this
    // callback returns. The session pointer comes back as its second argument.
    SSL_CTX_set_cert_verify_callback(context, &ServerCertVerifyCB, session);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_options(context, SSL_OP_ALL);
    CTransportCurlStatic::KeepSecurityDefaults(context);
    // The version limits and the cipher list for TLS 1.2 are mandatory: if OpenSSL refuses one,
    // there is no connection. The TLS 1.3 suites and the signature algorithms further down are
    // only logged on failure, and the context keeps what it had.
    if (SSL_CTX_set_min_proto_version(context, CTransportCurlStatic::MinimumProtocolVersion(context)) != 1) {
        HVX_LOG_DEBUG('E', "Failed to set minimum SSL protocol version");
        return CURLE_SSL_CIPHER;
    }
    if (SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
        HVX_LOG_DEBUG('E', "Failed to set maximum SSL protocol version");
        return CURLE_SSL_CIPHER;
    }
    if (SSL_CTX_set_cipher_list(context, CTransportCurlStatic::CIPHER_LIST) != 1)
        return CURLE_SSL_CIPHER;
    if (SSL_CTX_set_ciphersuites(context, CTransportCurlStatic::TLS13_SUITES) != 1)
        HVX_LOG_DEBUG('E', "Failed to set ciphersuite list");
    HVX_LOG_DEBUG('I', "Calling SSL_CTX_set1_sigalgs_list(ctx, %s)", CTransportCurlStatic::SIGALGS);
    if (SSL_CTX_set1_sigalgs_list(context, CTransportCurlStatic::SIGALGS) != 1)
        HVX_LOG_DEBUG('E', "SSL_CTX_set1_sigalgs_list failed");
    // A refused optional setting leaves entries in the thread's OpenSSL error queue. Later calls
    // consult that queue to judge a read or write and could take the old entry for a failure of
    // their own.
    ERR_clear_error();
    return CURLE_OK;
}

int CHttpSessionCurl::ServerCertVerifyCB(X509_STORE_CTX* context, void* session)
{
    auto* self = static_cast<CHttpSessionCurl*>(session);
    if (context == nullptr || self == nullptr) {
        HVX_LOG_DEBUG('E', "Unable to verify server certificate due to invalid NULL parameter.");
        return 0;
    }
    // The conventions are opposite: ServerCertVerify returns 0 for acceptance, while OpenSSL
    // expects 1 for it and 0 for refusal. The detailed code stops here and is only logged; the
    // caller of SendRequest sees the translated libcurl error.
    const long rc = self->ServerCertVerify(context);
    if (rc == 0)
        return 1;
    HVX_LOG_RC('W', "CHttpSessionCurl::ServerCertVerify", rc, nullptr);
    return 0;
}

long CHttpSessionCurl::ServerCertVerify(X509_STORE_CTX* context)
{
    if (context == nullptr)
        return HTTP_SESSION_ERROR_UNTRUSTED_CERTIFICATE;
    // Both are required even when a thumbprint is already known, so a session created without them
    // refuses every server certificate.
    if (m_callbackContext == nullptr || m_verifyCallback == nullptr) {
        HVX_LOG_DEBUG('E', "Unable to verify server certificate due to invalid verification functions.");
        return HTTP_SESSION_ERROR_UNTRUSTED_CERTIFICATE;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The certificate is borrowed from the context and must not be freed here.
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (leaf == nullptr || X509_digest(leaf, EVP_sha1(), digest, &digestLength) != 1) {
        HVX_LOG_DEBUG('E', "X509_digest failed");
        return HTTP_SESSION_ERROR_UNEXPECTED;
    }
    // Two characters for each digest byte and one for the terminator. A SHA-1 digest has 20 bytes,
    // so its text takes 40 characters.
    char text[2 * EVP_MAX_MD_SIZE + 1];
    unsigned int textSize = sizeof(text);
    if (const long rc = CBinHex::bin2hex(digest, digestLength, text, textSize)) {
        HVX_LOG_ERROR("CBinHex::bin2hex", rc);
        return rc;
    }
    const std::string thumbprint = text;
    // A thumbprint given to the constructor or stored by an earlier handshake settles the matter
    // without asking the callback. The comparison is of exact text, so a thumbprint passed in has
    // to use the same letter case as bin2hex. A different certificate is refused even if the
    // callback might have accepted it.
    if (!m_knownThumbprint.empty()) {
        if (thumbprint == m_knownThumbprint)
            return 0;
        HVX_LOG_DEBUG('E', "Terminating connection because the server certificate has changed. This is unexpected and a "
                           "possible security threat.");
        return HTTP_SESSION_ERROR_UNTRUSTED_CERTIFICATE;
    }
    unsigned int reasons = 0;
    const long rc = m_verifyCallback(m_callbackContext, context, CERT_CONTEXT_GATEWAY_SERVER, m_serverHost,
                                     m_trustMode, m_knownThumbprint, reasons);
    if (rc != 0) {
        // Kept in the session because the code returned here does not get past OpenSSL;
        // TranslateRequestErrorToStatuscode reads the reasons once the transfer has failed.
        m_confirmReasons |= reasons;
        HVX_LOG_RC('W', "CHttpSessionCurl::fpCryptoVerifyCert", rc, nullptr);
        return rc;
    }
    // Stored only after acceptance, so a refused certificate is not remembered. Later connections
    // of this session, repeats included, must present the same one.
    m_knownThumbprint = thumbprint;
    return 0;
}

// Returning 0 tells OpenSSL that there is no client certificate; the handshake goes on without
// one, and the server decides whether to accept that.
int CHttpSessionCurl::ClientCertRequestCB(SSL*, X509**, EVP_PKEY**) { return 0; }
