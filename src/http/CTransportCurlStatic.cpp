/*
 * Carries one HTTPS request at a time through a libcurl easy handle that a private multi handle
 * drives, and makes its own decision on the server certificate inside OpenSSL's handshake. The
 * setters pass an option to libcurl first and then let the base class record it, so the
 * constructor has to succeed before they are used. SendRequest screens the header text, pins the
 * peer's address, and runs transfer, which makes up to four attempts and then turns libcurl's
 * outcome into a result code and response fields. During an attempt libcurl calls back with header
 * lines, body bytes and progress, while OpenSSL calls back to verify the peer, to choose a client
 * certificate and to sign. These callbacks leave their findings in members (m_lastVerifyResult,
 * m_acceptedByUser, m_promptMillis, the client-certificate flags) that the attempt loop and
 * mapCurlError read afterwards.
 */
#include "http/CTransportCurlStatic.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/tls1.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "config/Preference.h"
#include "config/PreferenceMgr.h"
#include "crypto/CCertHelper.h"
#include "crypto/CCertPKCS7.h"
#include "crypto/CCertificate.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpensslUtility.h"
#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"
#include "foundation/CAppLogCustomConfig.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CStringUtils.h"
#include "foundation/SysUtils.h"
#include "http/CryptoProvider.h"
#include "http/CurlLog.h"
#include "platform/RealUser.h"
#include "platform/SecCertificate.h"
#include "proxy/ProxyIfc.h"

// Slot under which SslCtxFun stores the transport in an SSL_CTX and from which ClientCertRequestCB
// gets it back. It is -1 until the first handshake registers the slot, and one number then serves
// the whole process.
int CTransportCurlStatic::sm_iSSLCTX_idx = -1;

namespace {
// Millisecond clock of the retry window and the prompt time. It is 32 bits wide and wraps, so
// readings are compared only by unsigned subtraction: a start of 0xFFFFFF00 and a reading of
// 0x00000100 still give 0x200, or 512 ms.
uint32_t (*g_clock)() = &GetCurrentTimeMillis;

// A new attempt starts only while no more than this has passed since the first.
constexpr uint32_t kRetryWindowMillis = 23999;
// Header blocks beyond this are not a gateway's.
constexpr size_t kHeaderLimit = 1024 * 1024;
// How long one wait for the transfer's sockets lasts, so that an abort flag is
// seen soon even while the peer is silent.
constexpr int kAbortPollMillis = 100;
// The encodings the transport asks for, and so the only ones it takes.
constexpr const char* kAcceptedEncodings = "gzip, deflate";

// The reasons a user may confirm, and those that refuse a certificate outright.
constexpr unsigned int kConfirmableReasons = 0xFC083F;
// The two masks share no bit. A reason found in neither, such as 0x200 on its own, is not
// confirmable either; see IsConfirmableVerdict.
constexpr unsigned int kFatalReasons = 0x3F5C0;

// Sets one libcurl option; a failure is logged for the caller's function and
// gives failure, success 0.
template <typename T>
long CurlSet(CURL* curl, CURLoption option, T value, long failure, const char* function, const char* file,
             unsigned line)
{
    // curl_easy_setopt is variadic, so T must be exactly the type libcurl reads for the option.
    // That is why callers write 0L, 1L or a cast to long: a plain int could be read at the wrong
    // width.
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc == CURLE_OK)
        return 0;
    CAppLog::LogReturnCode(function, file, line, 'E', "curl_easy_setopt", static_cast<unsigned>(failure), nullptr,
                           "option %d: %s", static_cast<int>(option), curl_easy_strerror(rc));
    return failure;
}
// A macro rather than a function so that the log names the caller's function and line. Since
// success is 0 and failure non-zero, calls can be chained with ||, and the chain stops at the
// first option that fails.
#define HVX_CURL_SET(curl, option, value, failure) CurlSet(curl, option, value, failure, __FUNCTION__, __FILE__, __LINE__)

// The cookie engine checks domains against the public-suffix list, which
// libcurl otherwise loads into each multi handle, so once per login. Shared,
// it is loaded once per process (libcurl reloads it when it grows old).
// Null when the share cannot be made: each handle then loads its own.
CURLSH* SuffixListShare()
{
    // The initialiser runs once even when several threads arrive together. The share is never
    // cleaned up, because easy handles anywhere in the process may still be attached to it.
    static CURLSH* const share = [] {
        // One mutex for each kind of shared data, indexed by the value libcurl passes. They are
        // static because the lock functions are used long after this initialiser has returned.
        static std::mutex locks[CURL_LOCK_DATA_LAST];
        CURLSH* made = curl_share_init();
        if (made == nullptr)
            return made;
        // The lambdas are stored in variables of libcurl's function-pointer types first: passed
        // straight to the variadic curl_share_setopt they would arrive as closure objects. The
        // access argument is ignored, so readers exclude one another too.
        curl_lock_function lock = [](CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); };
        curl_unlock_function unlock = [](CURL*, curl_lock_data data, void*) { locks[data].unlock(); };
        // The lock functions are in place before anything is shared. A libcurl built without
        // public-suffix support refuses the last option, which leads to the null result.
        if (curl_share_setopt(made, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
            curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
            curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL) != CURLSHE_OK) {
            curl_share_cleanup(made);
            return static_cast<CURLSH*>(nullptr);
        }
        return made;
    }();
    return share;
}

// Cuts the location at the first '?', so "/login?user=x" is logged as "/login".
std::string LoggableURL(const URL& url)
{
    const size_t query = url.m_location.find('?');
    return url.getHostURL(URL::PROTOCOL_HTTPS) +
           (query == std::string::npos ? url.m_location : url.m_location.substr(0, query));
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part)
{
    // tolower is undefined for negative values other than EOF, and a plain char above 0x7F may be
    // negative, hence the casts to unsigned char.
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// Zeroes the strings before libcurl frees them and nulls the caller's pointer, so a second call
// does nothing and the next append starts a new list. libcurl keeps only a pointer to a header or
// resolve list, so the handle must be given the replacement before its next transfer.
void WipeAndFree(curl_slist*& list)
{
    for (curl_slist* entry = list; entry != nullptr; entry = entry->next)
        if (entry->data != nullptr)
            CWipedBuffer::Wipe(entry->data, std::strlen(entry->data));
    curl_slist_free_all(list);
    list = nullptr;
}
} // namespace

// Lines that carry a cookie's value or an account name stay out of the log.
// They are recognised in libcurl's own buffer: a copy of one would go back to
// the heap with the session token in it.
int c_transport_curl_callback(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    // libcurl passes headers, bodies and TLS data to this callback as well; those kinds are
    // dropped here, and only its informational text can reach the log.
    if (type != CURLINFO_TEXT || data == nullptr)
        return 0;
    const std::string components = CAppLog::IsLogVerboseMessage(CUST_LOG_COMPONENT_CURL, 2);
    if (components.empty())
        return 0;
    const std::string_view text(data, size);
    if (ContainsIgnoringCase(text, "cookie") || ContainsIgnoringCase(text, "auth using"))
        return 0;
    // The text is not NUL-terminated, so the length goes along as the precision, which printf
    // takes as an int; hence the clamp to INT_MAX.
    CAppLog::LogVerboseMessage("curl_trace_cb", __FILE_NAME__, __LINE__, 'I', components, 2, "%.*s",
                               static_cast<int>(std::min<size_t>(size, INT_MAX)), data);
    return 0;
}

// The outcome is reported through result, not by an exception, so the destructor runs after a
// failed construction too and frees whatever handles exist. The caller has to check result:
// isInitialized() turns true before the last steps and does not prove success.
CTransportCurlStatic::CTransportCurlStatic(long& result)
{
    std::memset(m_errorBuffer, 0, sizeof(m_errorBuffer));
    // Preset so that an early return reports the stage that failed: CTRANSPORT_ERROR_INIT here,
    // CTRANSPORT_ERROR_CONFIG once the handles exist. Only the last line of the constructor sets
    // 0.
    result = CTRANSPORT_ERROR_INIT;
    // The TLS library too, not only the crypto one.
    COpensslUtility::InitOpenSSL(false);
    // Only the OpenSSL flavour calls the SSL context callback, which is the
    // whole of the server-certificate check.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The comparison covers the first eight characters, so the name must come first and be
    // followed by the slash: "OpenSSL/" plus a version passes, "GnuTLS/" plus a version does not.
    if (info == nullptr || info->ssl_version == nullptr || std::strncmp(info->ssl_version, "OpenSSL/", 8) != 0) {
        HVX_LOG_RC('E', "curl_version_info", CTRANSPORT_ERROR_INIT, "libcurl's TLS library is %s, not OpenSSL",
                   info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "none");
        return;
    }
    m_curl = curl_easy_init();
    if (m_curl == nullptr) {
        HVX_LOG_ERROR("curl_easy_init", CTRANSPORT_ERROR_INIT);
        return;
    }
    m_multi = curl_multi_init();
    if (m_multi == nullptr) {
        HVX_LOG_ERROR("curl_multi_init", CTRANSPORT_ERROR_INIT);
        return;
    }
    result = CTRANSPORT_ERROR_CONFIG;
    const long config = CTRANSPORT_ERROR_CONFIG;
    // libcurl's own peer checks are off because SslCtxFun installs PeerCertVerifyCB in their
    // place; without that callback nothing would check the server. With the session cache off, a
    // new connection makes a full handshake and so reaches the callback. The empty cookie file
    // turns the cookie engine on without reading a file. CURLOPT_FAILONERROR makes a status of 400
    // or more come back as CURLE_HTTP_RETURNED_ERROR, on which performAttempts and collectResponse
    // rely.
    if (HVX_CURL_SET(m_curl, CURLOPT_WRITEFUNCTION, &CurlDataCB, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_WRITEDATA, static_cast<void*>(this), config) ||
        HVX_CURL_SET(m_curl, CURLOPT_HEADERFUNCTION, &CurlHeaderCB, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_HEADERDATA, static_cast<void*>(this), config) ||
        HVX_CURL_SET(m_curl, CURLOPT_SSL_CTX_FUNCTION, &SslCtxFun, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this), config) ||
        // The name and the chain are the certificate layer's to check.
        HVX_CURL_SET(m_curl, CURLOPT_SSL_VERIFYHOST, 0L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_SSL_VERIFYPEER, 0L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_SSL_SESSIONID_CACHE, 0L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_CAINFO, "", config) || HVX_CURL_SET(m_curl, CURLOPT_FOLLOWLOCATION, 0L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_COOKIESESSION, 1L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_COOKIEFILE, "", config) ||
        (SuffixListShare() != nullptr && HVX_CURL_SET(m_curl, CURLOPT_SHARE, SuffixListShare(), config)) ||
        HVX_CURL_SET(m_curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3),
                     config) ||
        HVX_CURL_SET(m_curl, CURLOPT_FAILONERROR, 1L, config) ||
        // Never the environment's proxy variables: direct until a proxy is set.
        HVX_CURL_SET(m_curl, CURLOPT_PROXY, "", config))
        return;

    // Without this libcurl may add "Expect: 100-continue" to a larger POST and wait for an interim
    // answer before it sends the body.
    clearRequestHeader("Expect", true);
    // Comes before the remaining steps because SetHttpVersion and the time-out setters return
    // CTRANSPORT_ERROR_NOT_INITIALIZED until it is set.
    setInitialized();
    long rc = SetHttpVersion("");
    if (rc != 0) {
        result = rc;
        return;
    }
    rc = setDefaultTimeouts();
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::setDefaultTimeouts", rc);
        result = rc;
        return;
    }
    // The progress callback is called only while CURLOPT_NOPROGRESS is 0, and aborting a transfer
    // depends on it. CURLOPT_NOSIGNAL keeps libcurl from using signals for its time-outs, which
    // would disturb a process with several threads. libcurl holds the address of m_errorBuffer, so
    // that array has to live as long as the handle.
    if (HVX_CURL_SET(m_curl, CURLOPT_DEBUGFUNCTION, &c_transport_curl_callback, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_VERBOSE, 1L, config) || HVX_CURL_SET(m_curl, CURLOPT_HEADER, 0L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_XFERINFOFUNCTION, &CurlProgressCB, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_XFERINFODATA, static_cast<void*>(this), config) ||
        HVX_CURL_SET(m_curl, CURLOPT_NOPROGRESS, 0L, config) || HVX_CURL_SET(m_curl, CURLOPT_NOSIGNAL, 1L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_AUTOREFERER, 1L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_UNRESTRICTED_AUTH, 1L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_MAXREDIRS, 0L, config) ||
        HVX_CURL_SET(m_curl, CURLOPT_ERRORBUFFER, m_errorBuffer, config))
        return;
    rc = InitializePolicyInfo();
    if (rc != 0) {
        HVX_LOG_ERROR("InitializePolicyInfo", rc);
        result = rc;
        return;
    }
    result = 0;
}

CTransportCurlStatic::~CTransportCurlStatic()
{
    WipeAndFree(m_headerList);
    WipeAndFree(m_resolveList);
    // The easy handle goes first: it points into m_requestBody and m_errorBuffer, which are
    // released and wiped below, and libcurl wants easy handles gone before the multi handle they
    // ran in.
    if (m_curl != nullptr)
        curl_easy_cleanup(m_curl);
    m_curl = nullptr;
    if (m_multi != nullptr)
        curl_multi_cleanup(m_multi);
    m_multi = nullptr;
    m_urlText.clear();
    m_userAgentText.clear();
    m_requestBody.release();
    clearLocalTransferBuffers();
    // The cast reaches the underlying std::string, the type that Reset takes, so that the session
    // token is wiped and not just dropped.
    SecureString<std::string>::Reset(static_cast<std::string&>(m_portalSessionCookie));
    CWipedBuffer::Wipe(m_errorBuffer, sizeof(m_errorBuffer));
}

// ---- Setters ----

long CTransportCurlStatic::SetPeerURL(const std::string& url, bool cacheAsOrigURL)
{
    if (!isInitialized())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    if (url.empty())
        return CTRANSPORT_ERROR_BAD_PARAMETER;
    // The base class parses the URL first, and GetPeerURL then gives it back with the https
    // scheme. libcurl is therefore handed https whatever scheme the caller wrote.
    long rc = CTransport::SetPeerURL(url, cacheAsOrigURL);
    if (rc != 0)
        return rc;
    // Blanks alone are escaped, "/a b" becoming "/a%20b"; other characters go to libcurl as they
    // stand, so the caller has to encode them.
    const std::string text = CStringUtils::stringReplace(GetPeerURL(), " ", "%20");
    if (text.empty())
        return CTRANSPORT_ERROR_BAD_PARAMETER;
    // Kept besides libcurl's own copy because transfer builds the query URL from it and puts the
    // handle back to it afterwards.
    m_urlText = text;
    return HVX_CURL_SET(m_curl, CURLOPT_URL, m_urlText.c_str(), CTRANSPORT_ERROR_SET_PEER);
}

long CTransportCurlStatic::SetConnectTimeout(const int& seconds)
{
    if (!isInitialized())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    // SetReceiveTimeout adds this copy to its own value, so the connect time-out has to be set
    // first; a later change here does not alter a total that was already handed over.
    m_connectTimeoutCopy = static_cast<unsigned int>(seconds);
    if (const long rc = HVX_CURL_SET(m_curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(seconds),
                                     CTRANSPORT_ERROR_SET_TIMEOUT))
        return rc;
    return CTransport::SetConnectTimeout(seconds);
}

long CTransportCurlStatic::SetReceiveTimeout(const int& seconds)
{
    if (!isInitialized())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    // CURLOPT_TIMEOUT limits the whole transfer, connecting included, so the two are added:
    // connect 30 and receive 60 give 90. The base class is given the sum as well, not the 60 the
    // caller passed.
    const int whole = static_cast<int>(m_connectTimeoutCopy) + seconds;
    if (const long rc =
            HVX_CURL_SET(m_curl, CURLOPT_TIMEOUT, static_cast<long>(whole), CTRANSPORT_ERROR_SET_TIMEOUT))
        return rc;
    return CTransport::SetReceiveTimeout(whole);
}

long CTransportCurlStatic::SetHttpUserAgent(const std::string& agent)
{
    if (!isInitialized())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    if (agent.empty())
        return CTRANSPORT_ERROR_BAD_PARAMETER;
    // libcurl copies the string; this one is kept for screenRequestHeaders, which checks it before
    // a request goes out.
    m_userAgentText = agent;
    if (const long rc = HVX_CURL_SET(m_curl, CURLOPT_USERAGENT, m_userAgentText.c_str(),
                                     CTRANSPORT_ERROR_SET_USERAGENT))
        return rc;
    return CTransport::SetHttpUserAgent(agent);
}

long CTransportCurlStatic::SetUseHttpGet(bool useGet)
{
    if (!isInitialized())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    // Each option also undoes the other: CURLOPT_HTTPGET takes the handle out of POST mode, which
    // matters when one transport serves both kinds of request.
    const long rc = useGet ? HVX_CURL_SET(m_curl, CURLOPT_HTTPGET, 1L, CTRANSPORT_ERROR_SET_GETREQ)
                           : HVX_CURL_SET(m_curl, CURLOPT_POST, 1L, CTRANSPORT_ERROR_SET_POSTREQ);
    if (rc != 0)
        return rc;
    return CTransport::SetUseHttpGet(useGet);
}

long CTransportCurlStatic::SetHttpVersion(const std::string& version)
{
    if (!isInitialized())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    // HTTP/1.x always: an empty version would let TLS negotiate HTTP/2.
    const long value = version == "1.0" ? static_cast<long>(CURL_HTTP_VERSION_1_0)
                                        : static_cast<long>(CURL_HTTP_VERSION_1_1);
    // Any text but "1.0", the empty one included, has selected HTTP/1.1 by now, while the base
    // class receives the text as the caller gave it.
    if (const long rc = HVX_CURL_SET(m_curl, CURLOPT_HTTP_VERSION, value, CTRANSPORT_ERROR_SET_HTTP_VERSION))
        return rc;
    return CTransport::SetHttpVersion(version);
}

long CTransportCurlStatic::AddRequestHeader(const std::string& name, const std::string& value, bool)
{
    // The caller's wish for a persistent header is ignored: the base class is told false. The line
    // is kept twice, in libcurl's list here and in m_requestHeaders, and OnRequestHeaderRemoved
    // rebuilds the first from the second.
    if (name.empty())
        return CTRANSPORT_ERROR_BAD_PARAMETER;
    // curl_slist_append copies the string and returns the head of the list. On failure it returns
    // null and leaves the old list intact, so the result must not be assigned to m_headerList
    // before the test.
    curl_slist* grown = curl_slist_append(m_headerList, (name + ": " + value).c_str());
    if (grown == nullptr) {
        HVX_LOG_ERROR("curl_slist_append", CTRANSPORT_ERROR_ADD_HEADER);
        return CTRANSPORT_ERROR_ADD_HEADER;
    }
    m_headerList = grown;
    // The handle holds only the head pointer, which changes from null when the first line is
    // added, so it is handed over again after an append.
    if (const long rc = HVX_CURL_SET(m_curl, CURLOPT_HTTPHEADER, m_headerList, CTRANSPORT_ERROR_ADD_HEADER))
        return rc;
    return CTransport::AddRequestHeader(name, value, false);
}

long CTransportCurlStatic::OnRequestHeaderRemoved()
{
    // A curl_slist has no operation to take out one entry, so the list is thrown away and built
    // anew from m_requestHeaders, in the same order.
    WipeAndFree(m_headerList);
    for (const auto& [line, persistent] : m_requestHeaders) {
        (void)persistent;
        curl_slist* grown = curl_slist_append(m_headerList, line.c_str());
        if (grown == nullptr) {
            HVX_LOG_ERROR("curl_slist_append", CTRANSPORT_ERROR_ADD_HEADER);
            return CTRANSPORT_ERROR_ADD_HEADER;
        }
        m_headerList = grown;
        if (const long rc = HVX_CURL_SET(m_curl, CURLOPT_HTTPHEADER, m_headerList, CTRANSPORT_ERROR_ADD_HEADER))
            return rc;
    }
    // With no lines left the handle must be given null explicitly, or it would go on pointing at
    // the list that was just freed.
    if (m_headerList == nullptr)
        return HVX_CURL_SET(m_curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr), CTRANSPORT_ERROR_ADD_HEADER);
    return 0;
}

long CTransportCurlStatic::applyProxyCredentials(const ProxyIfc* proxy)
{
    // Credentials and scheme belong to one proxy: every change sets or clears
    // them, so the next proxy never receives the last one's.
    const bool inUse = proxy != nullptr && proxy->getProxyType() != PROXY_TYPE_NONE;
    ProxyIfc::UnprotectedCredential user;
    ProxyIfc::UnprotectedCredential password;
    if (inUse) {
        // A password is fetched only when there is a user name to go with it; otherwise both stay
        // empty and are cleared in libcurl below.
        user = proxy->getProxyQualifiedUser();
        if (!user.empty())
            password = proxy->getProxyPswd();
    }
    const unsigned long scheme =
        inUse && proxy->getProxyType() == PROXY_TYPE_NTLM ? CURLAUTH_NTLM : CURLAUTH_BASIC;
    // Null makes libcurl forget an earlier value. Name and password are set as two options, so a
    // colon in the user name does not split it, as it would in the combined form. libcurl copies
    // both strings, so the local credentials may go at return.
    long rc = HVX_CURL_SET(m_curl, CURLOPT_PROXYAUTH, scheme, CTRANSPORT_ERROR_SET_PROXY);
    if (rc == 0)
        rc = HVX_CURL_SET(m_curl, CURLOPT_PROXYUSERNAME, user.empty() ? nullptr : user.c_str(),
                          CTRANSPORT_ERROR_SET_PROXY);
    if (rc == 0)
        rc = HVX_CURL_SET(m_curl, CURLOPT_PROXYPASSWORD, password.empty() ? nullptr : password.c_str(),
                          CTRANSPORT_ERROR_SET_PROXY);
    return rc;
}

long CTransportCurlStatic::SetProxy(ProxyIfc* proxy)
{
    if (!isInitialized())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    long rc = 0;
    // A missing proxy, one without a host and one of type none are treated alike. The empty string
    // in CURLOPT_PROXY is what forbids the environment's proxy variables; null would let them back
    // in.
    if (proxy == nullptr || proxy->m_host.empty() || proxy->getProxyType() == PROXY_TYPE_NONE) {
        // Nowhere to go through: direct.
        rc = HVX_CURL_SET(m_curl, CURLOPT_PROXY, "", CTRANSPORT_ERROR_SET_PROXY);
        if (rc == 0)
            rc = HVX_CURL_SET(m_curl, CURLOPT_PROXYPORT, 0L, CTRANSPORT_ERROR_SET_PROXY);
        if (rc == 0)
            rc = applyProxyCredentials(nullptr);
    } else {
        // libcurl reads an IPv6 literal only in brackets.
        const std::string host =
            CIPAddr::IsIPv6Address(proxy->m_host.c_str()) ? "[" + proxy->m_host + "]" : proxy->m_host;
        rc = HVX_CURL_SET(m_curl, CURLOPT_PROXY, host.c_str(), CTRANSPORT_ERROR_SET_PROXY);
        if (rc == 0)
            rc = HVX_CURL_SET(m_curl, CURLOPT_PROXYPORT,
                              proxy->m_port.empty() ? 0L : static_cast<long>(std::atoi(proxy->m_port.c_str())),
                              CTRANSPORT_ERROR_SET_PROXY);
        if (rc == 0)
            rc = applyProxyCredentials(proxy);
    }
    if (rc != 0) {
        HVX_LOG_RC('E', "CTransportCurlStatic::SetProxy", rc, "Curl Error: %d", static_cast<int>(rc & 0xFFFF));
        return rc;
    }
    // Reached once libcurl has accepted every option, so a failed call leaves the base class's
    // record of the proxy as it was.
    return CTransport::SetProxy(proxy);
}

long CTransportCurlStatic::SetNoProxy()
{
    if (!isInitialized())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    long rc = HVX_CURL_SET(m_curl, CURLOPT_PROXY, "", CTRANSPORT_ERROR_SET_PROXY);
    if (rc == 0)
        rc = HVX_CURL_SET(m_curl, CURLOPT_PROXYPORT, 0L, CTRANSPORT_ERROR_SET_PROXY);
    // The credentials go with the proxy; otherwise the handle would keep them for whichever proxy
    // is set next.
    if (rc == 0)
        rc = applyProxyCredentials(nullptr);
    if (rc != 0)
        return rc;
    return CTransport::SetNoProxy();
}

long CTransportCurlStatic::SetGroupURLCookie(const std::string& cookie)
{
    if (cookie.empty())
        return CTRANSPORT_ERROR_SET_PROXY;
    // Kept whole, NUL bytes too, for the check before each transfer.
    std::string& kept = m_groupURLCookie;
    // Wiped before the new value is assigned, since an assignment that needs a larger buffer would
    // release the old one with the cookie still in it.
    SecureString<std::string>::Reset(kept);
    kept.assign(cookie);
    // libcurl sees the text up to the first NUL only. The full copy lets screenRequestHeaders
    // notice such a value and refuse it, instead of a shortened cookie being sent.
    return HVX_CURL_SET(m_curl, CURLOPT_COOKIE, cookie.c_str(), CTRANSPORT_ERROR_SET_PROXY);
}

long CTransportCurlStatic::SetGatrelCookie(const std::string& sessionCookie)
{
    // Built in place, NUL bytes kept, for the check before each transfer.
    std::string& cookie = m_portalSessionCookie;
    SecureString<std::string>::Reset(cookie);
    // sizeof counts the terminating NUL, so there is room for the seven characters of the prefix,
    // the token and the end. The appends then never reallocate and leave no partial copy of the
    // token behind. An empty token still gives "gatrel=", which transfer treats as a cookie to
    // send.
    cookie.reserve(sizeof("gatrel=") + sessionCookie.size());
    cookie.append("gatrel=").append(sessionCookie);
    return 0;
}

bool CTransportCurlStatic::SetClientCert(CCertificate* certificate)
{
    // A certificate asked for on a connection made without one can only be
    // offered on a new connection: a duplicate handle has none open.
    if (IsClientAuthCertNeeded() && certificate != nullptr && GetClientCert() == nullptr) {
        // The duplicate carries the options over but no connection. This path is taken when a
        // server has asked for a certificate and none was set until now; replacing one certificate
        // by another keeps the handles.
        CURL* duplicate = curl_easy_duphandle(m_curl);
        if (duplicate == nullptr) {
            HVX_LOG_ERROR("curl_easy_duphandle", CTRANSPORT_ERROR_INIT);
            return false;
        }
        // The open connections live in the multi handle: a new one holds none.
        CURLM* fresh = curl_multi_init();
        // Both new handles are made before an old one is destroyed, so a failure here leaves the
        // transport with its working pair.
        if (fresh == nullptr) {
            HVX_LOG_ERROR("curl_multi_init", CTRANSPORT_ERROR_INIT);
            curl_easy_cleanup(duplicate);
            return false;
        }
        // The easy handle goes before its multi handle, as in the destructor. Cleaning up the old
        // multi handle below is what closes the connections made without the certificate.
        curl_easy_cleanup(m_curl);
        m_curl = duplicate;
        if (m_multi != nullptr)
            curl_multi_cleanup(m_multi);
        m_multi = fresh;
    }
    return CTransport::SetClientCert(certificate);
}

// Raised by ClientCertRequestCB in the middle of a handshake; SetClientCert reads it later to
// decide whether a new connection is needed.
void CTransportCurlStatic::SetClientAuthCertNeeded() { m_clientCertRequested = true; }

bool CTransportCurlStatic::IsClientAuthCertNeeded() { return m_clientCertRequested; }

// Closes nothing: this class drops its open connections when SetClientCert replaces the multi
// handle or when the destructor cleans it up.
bool CTransportCurlStatic::Disconnect() { return true; }

std::string CTransportCurlStatic::URIEncode(const std::string& text)
{
    // The length is passed, so a NUL inside the text is encoded rather than ending it; "a b&c"
    // becomes "a%20b%26c". An empty result stands for an empty text as well as for a failure.
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (escaped == nullptr)
        return std::string();
    std::string result(escaped);
    // The string was allocated by libcurl and must go back through its own free function.
    curl_free(escaped);
    return result;
}

#ifdef HVX_TEST_HOOKS
// Null brings the real clock back. The pointer is shared by all transports of the process and has
// no lock, so it is to be changed only while none is sending.
void CTransportCurlStatic::SetClockForTest(uint32_t (*clock)()) { g_clock = clock != nullptr ? clock : &GetCurrentTimeMillis; }
#endif

// ---- The request ----

long CTransportCurlStatic::SendRequest()
{
    if (!isInitialized())
        return CTRANSPORT_ERROR_NOT_INITIALIZED;
    const URL target(GetPeerURL());
    if (target.m_host.empty())
        return CTRANSPORT_ERROR_PEER_NOT_SPECIFIED;
    // A GET's query may carry form values: logs name the path only.
    const std::string context = "Send Request URL '" + LoggableURL(target) + "'";
    if (IsAbortRequested()) {
        HVX_LOG_RC('W', "CTransportCurlStatic::SendRequest", CTRANSPORT_ERROR_USER_CANCELED,
                   "Stopped before it began. %s.", context.c_str());
        return CTRANSPORT_ERROR_USER_CANCELED;
    }

    if (const long rc = screenRequestHeaders(context))
        return rc;

    // libcurl looks a pinned entry up by name and port together, so the same text is used here to
    // add the entry and, after the transfer, to remove it.
    const std::string hostPort = target.getHostAndPort(true);
    // Pinning makes sense only for a host name: an address literal is never looked up. Without a
    // stored peer address the name is resolved in the ordinary way.
    const bool pinned = !CIPAddr::IsIPv6Address(target.m_host.c_str()) &&
                        !CIPAddr::IsIPv4Address(target.m_host.c_str()) && !m_peerAddress.isZero();
    if (pinned) {
        std::string address = m_peerAddress.getIPAddrStr();
        // An entry has the form name:port:address, for example "name:443:address"; the brackets
        // keep the colons of an IPv6 address apart from the separators.
        if (m_peerAddress.isIPv6())
            address = "[" + address + "]";
        // The list may still hold the "-name:port" entry left by the previous request. libcurl
        // works through the entries in order, so the old pin is removed first and the new one,
        // added at the end, stays.
        curl_slist* grown = curl_slist_append(m_resolveList, (hostPort + ":" + address).c_str());
        if (grown == nullptr) {
            HVX_LOG_RC('E', "curl_slist_append", CTRANSPORT_ERROR_SET_RESOLVE_LIST, "%s.", context.c_str());
            return CTRANSPORT_ERROR_SET_RESOLVE_LIST;
        }
        m_resolveList = grown;
        for (const curl_slist* entry = m_resolveList; entry != nullptr; entry = entry->next)
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CURL, 1, "Populating resolve cache for next request with entry '%s'. %s.",
                            entry->data, context.c_str());
        if (const long rc = applyResolveList(context))
            return rc;
    } else {
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CURL, 1, "Not populating resolve cache for host '%s'. %s.",
                        hostPort.c_str(), context.c_str());
    }

    long result = transfer(target, context);

    // Whatever became of the transfer, the pinned name leaves libcurl's cache
    // at the start of the next one.
    if (pinned) {
        // The list is replaced, not extended, so the next transfer begins with the removal. That
        // happens even if no address is pinned by then.
        WipeAndFree(m_resolveList);
        m_resolveList = curl_slist_append(nullptr, ("-" + hostPort).c_str());
        const long rc = m_resolveList == nullptr ? CTRANSPORT_ERROR_SET_RESOLVE_LIST : applyResolveList(context);
        // An error of the transfer itself takes precedence; a failed clean-up is reported only
        // when the transfer succeeded.
        if (rc != 0 && result == 0)
            result = rc;
    }
    return result;
}

long CTransportCurlStatic::screenRequestHeaders(const std::string& context) const
{
    const auto refuse = [&context](const std::string& name) {
        HVX_LOG_RC('E', "CTransportCurlStatic::SendRequest", CTRANSPORT_ERROR_BAD_PARAMETER,
                   "The request header %s holds a CR, LF or NUL; the request is not sent. %s.", name.c_str(),
                   context.c_str());
        return CTRANSPORT_ERROR_BAD_PARAMETER;
    };
    // A CR or LF inside a value would end the header line and let the rest pass as another header,
    // so the whole request is refused before anything is sent.
    for (const auto& [line, persistent] : m_requestHeaders) {
        (void)persistent;
        // Only the name is logged, never the value. The view is built with length 4 so that the
        // NUL counts as a delimiter too: "X-A: 1", CR, LF, "X-B: 2" is logged as "X-A".
        if (!CHttpHeader::IsSafeFieldValue(line))
            return refuse(line.substr(0, line.find_first_of(std::string_view(":\r\n\0", 4))));
    }
    // The user agent and the cookies reach libcurl through options of their own and do not appear
    // in m_requestHeaders, so they need separate checks. Both cookies are checked, even though the
    // session cookie replaces the other in transfer.
    if (!CHttpHeader::IsSafeFieldValue(m_userAgentText))
        return refuse("User-Agent");
    if (!CHttpHeader::IsSafeFieldValue(m_groupURLCookie) || !CHttpHeader::IsSafeFieldValue(m_portalSessionCookie))
        return refuse("Cookie");
    return 0;
}

long CTransportCurlStatic::applyResolveList(const std::string& context)
{
    // libcurl stores the pointer and reads the entries when the next transfer starts, so
    // m_resolveList has to stay allocated until then.
    const CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_RESOLVE, m_resolveList);
    if (rc == CURLE_OK)
        return 0;
    HVX_LOG_RC('E', "curl_easy_setopt", CTRANSPORT_ERROR_SET_RESOLVE_LIST, "CURL error '%d' is '%s'. %s.",
               static_cast<int>(rc), curl_easy_strerror(rc), context.c_str());
    return CTRANSPORT_ERROR_SET_RESOLVE_LIST;
}

long CTransportCurlStatic::transfer(const URL&, const std::string& context)
{
    // An empty request string is an error for a POST only; a GET simply goes without a query.
    if (!GetUseHttpGet() && m_requestString.length() == 0) {
        HVX_LOG_RC('E', "SendRequest", CTRANSPORT_ERROR_BAD_PARAMETER, "POST without a body. %s.", context.c_str());
        return CTRANSPORT_ERROR_BAD_PARAMETER;
    }
    // The URL of this request only: the stored peer URL never takes the query.
    SecureString<std::string> url(m_urlText);
    if (GetUseHttpGet() && m_requestString.length() != 0) {
        // A URL that already has a query is extended: "/p" with "a=1" gives "/p?a=1", while
        // "/p?x=2" gives "/p?x=2&a=1".
        url += std::string(m_urlText.find('?') == std::string::npos ? "?" : "&");
        url += static_cast<const std::string&>(m_requestString);
    }
    // libcurl copies the URL, so the local string may be wiped at return. The handle's copy with
    // the query is replaced at the end of this function.
    long result = HVX_CURL_SET(m_curl, CURLOPT_URL, url.c_str(), CTRANSPORT_ERROR_SET_PEER);
    if (result != 0)
        return result;

    if (!GetUseHttpGet()) {
        m_requestBody.release();
        // No body size is given to libcurl, which then measures the body with strlen; hence the
        // added NUL, and hence the body has to be text without a NUL inside.
        const unsigned char terminator = 0;
        if (!m_requestBody.append(m_requestString.c_str(), m_requestString.length()) ||
            !m_requestBody.append(&terminator, 1)) {
            HVX_LOG_ERROR("CWipedBuffer::append", CTRANSPORT_ERROR_MEMALLOC_FAILED);
            result = CTRANSPORT_ERROR_MEMALLOC_FAILED;
        } else {
            // CURLOPT_POSTFIELDS stores the pointer without copying. m_requestBody must not change
            // or move until the last attempt is over, because a retry sends the same bytes again.
            const CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_requestBody.data());
            if (rc != CURLE_OK) {
                HVX_LOG_RC('E', "curl_easy_setopt", CTRANSPORT_ERROR_SET_POSTREQ, "CURL error '%d' is '%s'. %s.",
                           static_cast<int>(rc), curl_easy_strerror(rc), context.c_str());
                result = CTRANSPORT_ERROR_SET_POSTREQ;
            }
        }
    }

    // A connect time-out of 119 seconds or less is raised to 120; a longer one is left alone. The
    // new value stays on the handle for later requests.
    if (result == 0 && GetClientCert() != nullptr) {
        // Choosing and unlocking a client certificate takes the user time.
        if (GetConnectTimeout() <= 119)
            SetConnectTimeout(120);
        CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
        std::shared_ptr<const Preference> preference;
        // An unreadable preference only costs a warning: the request goes ahead with the time-outs
        // it has.
        if (manager.get() == nullptr) {
            HVX_LOG_RC('W', "CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE, nullptr);
        } else if (const long rc = manager->getPreference(PREF_AUTHENTICATION_TIMEOUT, preference); rc != 0) {
            HVX_LOG_RC('W', "PreferenceMgr::getPreference", rc, "AuthenticationTimeout");
        } else if (preference && !preference->getPreferenceAttribute(PREF_ATTR_AVAILABLE)) {
            SetReceiveTimeout(std::max(120, GetReceiveTimeout()));
        }
    }

    if (result == 0) {
        clearLocalTransferBuffers();
        // Set for every request, because SetGroupURLCookie writes the same option: when a session
        // cookie exists it replaces the group cookie.
        if (m_portalSessionCookie.length() != 0)
            curl_easy_setopt(m_curl, CURLOPT_COOKIE, m_portalSessionCookie.c_str());
        // Looks for the exact line AddRequestHeader builds from an empty value, trailing blank
        // included, so that repeated requests on one transport do not pile up copies. An empty
        // value makes libcurl leave its own Expect header out.
        const bool expectListed = std::any_of(m_requestHeaders.begin(), m_requestHeaders.end(),
                                              [](const auto& entry) { return entry.first == "Expect: "; });
        if (!expectListed)
            result = AddRequestHeader("Expect", "", false);
    }

    if (result == 0) {
        // libcurl formats its trace text whether or not anyone logs it: it
        // traces only the requests whose text the callback would keep.
        const long tracing = CAppLog::IsLogVerboseMessage(CUST_LOG_COMPONENT_CURL, 2).empty() ? 0L : 1L;
        curl_easy_setopt(m_curl, CURLOPT_VERBOSE, tracing);
        // Two outcomes come back: a non-zero result is final, while 0 means that code holds
        // libcurl's last outcome, good or bad, for collectResponse to interpret.
        CURLcode code = CURLE_OK;
        result = performAttempts(context, code);
        if (result == 0)
            result = collectResponse(code, context);
    }

    // Nothing of the request outlives it: the body copy is zeroed and libcurl
    // goes back to the URL without the query.
    if (m_requestBody.size() != 0)
        CWipedBuffer::Wipe(m_requestBody.data(), m_requestBody.size());
    curl_easy_setopt(m_curl, CURLOPT_URL, m_urlText.c_str());
    // The user's consent covers one request with its retries; the next request that meets the same
    // certificate asks again.
    m_acceptedByUser.clear();
    return result;
}

// The attempts of one request; non-zero when a certificate verdict ended them.
long CTransportCurlStatic::performAttempts(const std::string& context, CURLcode& code)
{
    // Three retries after the first attempt, so four attempts at most, whatever the mixture of
    // reasons for retrying.
    m_retryBudget = 3;
    m_promptMillis = 0;
    m_acceptedByUser.clear();
    bool freeRetryUsed = false;
    const uint32_t start = g_clock();
    for (;;) {
        m_userAnsweredInAttempt = false;
        code = performOnce();
        // Checked before anything else so that a cancelled transfer is neither retried nor
        // reported as a network error.
        if (code == CURLE_ABORTED_BY_CALLBACK && IsAbortRequested()) {
            HVX_LOG_RC('W', "curl_easy_perform", CTRANSPORT_ERROR_USER_CANCELED, "Transfer stopped. %s.",
                       context.c_str());
            std::memset(m_errorBuffer, 0, sizeof(m_errorBuffer));
            return CTRANSPORT_ERROR_USER_CANCELED;
        }
        if (code != CURLE_OK && m_errorBuffer[0] != '\0') {
            HVX_LOG_CURL('E', "curl_easy_perform", code, "CURL error '%d' is '%s'. %s.", static_cast<int>(code),
                         m_errorBuffer, context.c_str());
            // Cleared after logging, so that a later attempt that fails without a message does not
            // repeat this one's.
            std::memset(m_errorBuffer, 0, sizeof(m_errorBuffer));
        }
        // libcurl reports a refused certificate merely as a failed handshake, so verifyPeer's own
        // code is looked at before libcurl's. It is reset as it is read, so it cannot spill into
        // the next request, and a refusal is never retried.
        if (m_lastVerifyResult != 0) {
            const long verdict = TranslateCertificateErrors(m_lastVerifyResult);
            m_lastVerifyResult = 0;
            return verdict;
        }
        // The user accepted the certificate while the connect time-out ran
        // out: once more, whatever time the question took, and the accepted
        // certificate is not asked about again. It still counts as one of
        // the four attempts, so a gateway that never answers gets no fifth.
        if (code == CURLE_OPERATION_TIMEDOUT && m_userAnsweredInAttempt && !freeRetryUsed && m_retryBudget > 0) {
            freeRetryUsed = true;
            --m_retryBudget;
            HVX_LOG_DEBUG('I', "The connection timed out while the user was asked about the certificate; retrying. %s.",
                          context.c_str());
            continue;
        }
        // Time the user spent on a certificate question does not count. With a start of 1000, a
        // reading of 40000 and 20000 of prompting, 19000 ms have passed, which is still within the
        // window of 23999.
        const uint32_t elapsed = g_clock() - start - m_promptMillis;
        // Returning 0 here does not mean success: code still holds the last outcome, and
        // collectResponse reports it.
        if (m_retryBudget == 0 || elapsed > kRetryWindowMillis)
            return 0;
        if (code == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            const CURLcode info = curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
            if (info != CURLE_OK) {
                const long mapped = mapCurlError(info);
                HVX_LOG_RC('E', "curl_easy_getinfo", mapped, "CURL error '%d' is '%s'. %s.", static_cast<int>(info),
                           curl_easy_strerror(info), context.c_str());
                return mapped;
            }
            // Only these four server errors are taken as passing; another status, 404 or 501 for
            // instance, is final at once. The next attempt follows without a pause.
            if (status == 500 || status == 502 || status == 503 || status == 504) {
                --m_retryBudget;
                continue;
            }
            return 0;
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            --m_retryBudget;
            continue;
        }
        // Success arrives here as well as every other libcurl error, neither of which is worth
        // another attempt.
        return 0;
    }
}

CURLcode CTransportCurlStatic::performOnce()
{
    // Every attempt starts with an empty body; otherwise a retry would append to what a broken
    // attempt had already received.
    startBody();
    if (m_multi == nullptr)
        return curl_easy_perform(m_curl);
    if (curl_multi_add_handle(m_multi, m_curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        // Moves the transfer on as far as it will go without blocking. The header, body, progress
        // and TLS callbacks run inside this call, so a question to the user about a certificate
        // blocks here too.
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        // The result is copied out at once: the message belongs to the multi handle and is no
        // longer valid after the easy handle is removed below.
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == m_curl) {
                code = message->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        // The progress callback runs on every pass, so an abort is seen
        // within one wait even when the peer is silent.
        if (curl_multi_poll(m_multi, nullptr, 0, kAbortPollMillis, nullptr) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
    }
    // Also runs after an error, since a handle that is still attached could not be added for the
    // next attempt. The connection stays in the multi handle's pool, where that attempt may reuse
    // it.
    curl_multi_remove_handle(m_multi, m_curl);
    return code;
}

int CTransportCurlStatic::CurlProgressCB(void* transport, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which performAttempts
    // turns into CTRANSPORT_ERROR_USER_CANCELED.
    const auto* self = static_cast<const CTransportCurlStatic*>(transport);
    return self != nullptr && self->IsAbortRequested() ? 1 : 0;
}

long CTransportCurlStatic::collectResponse(CURLcode code, const std::string& context)
{
    bool throughProxyRefusal = false;
    if (code != CURLE_OK) {
        long status = 0;
        // These two codes can mean that a server or a proxy did answer. CURLINFO_RESPONSE_CODE
        // leaves out the answer to a CONNECT, so a status of 0 points to a proxy or to no answer
        // at all.
        if (code == CURLE_HTTP_RETURNED_ERROR || code == CURLE_RECV_ERROR) {
            const CURLcode info = curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
            if (info != CURLE_OK) {
                const long mapped = mapCurlError(info);
                HVX_LOG_RC('E', "curl_easy_getinfo", mapped, "CURL error '%d' is '%s'. %s.", static_cast<int>(info),
                           curl_easy_strerror(info), context.c_str());
                return mapped;
            }
        }
        // The server itself answered with an error status. Only the number is kept, in an
        // otherwise emptied response, so callers can still read it from the header object; 502 has
        // a result code of its own.
        if (code == CURLE_HTTP_RETURNED_ERROR && status != 0) {
            // The previous response's fields do not describe this one.
            clearResponseBuffers();
            m_responseHeader.setResponseCode(std::to_string(status));
            const long result = status == 502 ? CTRANSPORT_ERROR_BAD_GATEWAY : CTRANSPORT_ERROR_HTTP_RETURNED_ERROR;
            HVX_LOG_RC('E', "curl_easy_perform", result, "HTTP status code received '%d'. %s.",
                       static_cast<int>(status), context.c_str());
            return result;
        }
        long connectCode = 0;
        // With no server status the answer to CONNECT is consulted. A receive error with a connect
        // code of 407 counts as a proxy refusal; the same error with a code of 0 stays
        // CTRANSPORT_ERROR_RECV.
        if (status == 0 && (code == CURLE_HTTP_RETURNED_ERROR || code == CURLE_RECV_ERROR)) {
            const CURLcode info = curl_easy_getinfo(m_curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            if (info != CURLE_OK) {
                const long mapped = mapCurlError(info);
                HVX_LOG_RC('E', "curl_easy_getinfo", mapped, "CURL error '%d' is '%s'. %s.", static_cast<int>(info),
                           curl_easy_strerror(info), context.c_str());
                return mapped;
            }
        }
        // A proxy that refused the tunnel: its answer is the response.
        throughProxyRefusal = code == CURLE_HTTP_RETURNED_ERROR || (code == CURLE_RECV_ERROR && connectCode >= 400);
        if (!throughProxyRefusal) {
            const long mapped = mapCurlError(code);
            HVX_LOG_RC('E', "curl_easy_perform", mapped, "CURL error '%d' is '%s'. %s.", static_cast<int>(code),
                       curl_easy_strerror(code), context.c_str());
            return mapped;
        }
    }

    clearResponseBuffers();
    std::string status;
    // Done for a proxy refusal too, before the error is returned, so that the proxy's header
    // fields, its challenge among them, can be read by the caller.
    if (setResponseHeaders(status) != 0) {
        HVX_LOG_RC('E', "setResponseHeaders", CTRANSPORT_ERROR_SET_RESPONSE_HEADER, "%s.", context.c_str());
        return CTRANSPORT_ERROR_SET_RESPONSE_HEADER;
    }
    if (throughProxyRefusal) {
        HVX_LOG_RC('E', "curl_easy_perform", CTRANSPORT_ERROR_HTTP_RETURNED_ERROR,
                   "Proxy answered the CONNECT with '%s'. %s.", status.c_str(), context.c_str());
        return CTRANSPORT_ERROR_HTTP_RETURNED_ERROR;
    }
    const int number = std::atoi(status.c_str());
    // Other statuses, such as an unfollowed 302, return 0 with headers but no body, so a caller
    // has to look at the status as well as at the result. A status that is not a number gives 0
    // here and is treated the same way.
    if (number >= 200 && number <= 299 && setResponseData() != 0) {
        HVX_LOG_RC('E', "setResponseData", CTRANSPORT_ERROR_SET_RESPONSE_DATA, "%s.", context.c_str());
        return CTRANSPORT_ERROR_SET_RESPONSE_DATA;
    }
    return 0;
}

// ---- Response collection ----

bool CTransportCurlStatic::IsAcceptedEncoding(const std::string& headerLine)
{
    // Lines other than Content-Encoding pass untouched. For that one, "gzip" passes, "gzip,
    // deflate" counts two codings and is refused, "br" is refused at once, and "identity" or an
    // empty value counts none.
    static const std::string kName = "content-encoding:";
    if (headerLine.size() < kName.size() || strncasecmp(headerLine.c_str(), kName.c_str(), kName.size()) != 0)
        return true;
    // One coding of those asked for, or none; a stack of them is refused.
    unsigned codings = 0;
    size_t at = kName.size();
    // The bound is inclusive because substr at the very end is legal and yields an empty token,
    // which is skipped. After the last token, at is one past the size and the loop ends.
    while (at <= headerLine.size()) {
        size_t end = headerLine.find(',', at);
        if (end == std::string::npos)
            end = headerLine.size();
        std::string token = headerLine.substr(at, end - at);
        const size_t first = token.find_first_not_of(" \t\r\n");
        const size_t last = token.find_last_not_of(" \t\r\n");
        token = first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
        at = end + 1;
        if (token.empty() || strcasecmp(token.c_str(), "identity") == 0)
            continue;
        if (strcasecmp(token.c_str(), "gzip") != 0 && strcasecmp(token.c_str(), "x-gzip") != 0 &&
            strcasecmp(token.c_str(), "deflate") != 0)
            return false;
        ++codings;
    }
    return codings <= 1;
}

bool CTransportCurlStatic::bodyGoesToFile() const
{
    // Only a 2xx body belongs in the download file; the page that comes with an error or a
    // redirect must not end up there.
    if (!m_downloadFile.valid())
        return false;
    long status = 0;
    return curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200 && status <= 299;
}

// Returning anything but the full length makes libcurl end the transfer with CURLE_WRITE_ERROR,
// which mapCurlError reports as CTRANSPORT_ERROR_PARSE_RESPONSE.
size_t CTransportCurlStatic::CurlDataCB(char* data, size_t size, size_t count, void* transport)
{
    auto* self = static_cast<CTransportCurlStatic*>(transport);
    if (self == nullptr)
        return 0;
    const size_t length = size * count;
    // Decided once, at the first bytes, when the status line is already known; the rest of the
    // body follows the same way and under the same limit.
    if (self->m_bodyReceived == 0)
        self->m_bodyInFile = self->bodyGoesToFile();
    // Inflated bytes count too: a small compressed reply cannot grow past it.
    const size_t limit = self->m_bodyInFile ? kFileBodyLimit : kMemoryBodyLimit;
    // Written as a subtraction so that the sum cannot overflow; m_bodyReceived never passes the
    // limit, so the difference cannot go below zero. In memory, after 4194000 bytes there is room
    // for 304 more, and a piece of 400 is refused whole.
    if (length > limit - self->m_bodyReceived) {
        HVX_LOG_RC('E', "CTransportCurlStatic::CurlDataCB", CTRANSPORT_ERROR_RECV,
                   "Response body larger than %zu bytes refused.", limit);
        CWipedBuffer::Wipe(data, length);
        return 0;
    }
    self->m_bodyReceived += length;
    if (self->m_bodyInFile)
        return self->writeToFile(reinterpret_cast<const unsigned char*>(data), length) == 0 ? length : 0;
    const bool kept = self->m_bodyChunks.append(data, length);
    // The copy is now in m_bodyChunks, so the bytes are wiped from libcurl's own buffer, whether
    // or not the append succeeded.
    CWipedBuffer::Wipe(data, length);
    return kept ? length : 0;
}

size_t CTransportCurlStatic::CurlHeaderCB(char* data, size_t size, size_t count, void* transport)
{
    auto* self = static_cast<CTransportCurlStatic*>(transport);
    if (self == nullptr)
        return 0;
    const size_t length = size * count;
    std::string line(data, length);
    // A status line after a finished block (a proxy's answer to CONNECT, an
    // interim 1xx) begins the block that belongs to the response.
    if (!self->m_headerChunks.empty() && self->m_headerChunks.back() == "\r\n" && line.rfind("HTTP/", 0) == 0)
        self->clearResponseHeaderList();
    // Counts the lines kept so far plus the new one. Because a new block empties the list above,
    // the limit applies to one header block and not to all that a connection delivers.
    size_t total = length;
    for (const std::string& chunk : self->m_headerChunks)
        total += chunk.size();
    if (total > kHeaderLimit) {
        SecureString<std::string>::Reset(line);
        return 0;
    }
    // Refused while the headers arrive, so no byte of a body in an unrequested coding is taken in.
    if (!IsAcceptedEncoding(line)) {
        SecureString<std::string>::Reset(line);
        HVX_LOG_RC('E', "CTransportCurlStatic::CurlHeaderCB", CTRANSPORT_ERROR_PARSE_RESPONSE,
                   "Response content encoding was not asked for.");
        return 0;
    }
    self->m_headerChunks.push_back(std::move(line));
    return length;
}

long CTransportCurlStatic::setResponseHeaders(std::string& statusCode)
{
    // The block is joined in one buffer of its final size, so no growing
    // copy is released along the way; the lines go wiped.
    size_t total = 0;
    for (const std::string& chunk : m_headerChunks)
        total += chunk.size();
    SecureString<std::string>::Reset(m_rawResponseHeader);
    std::string& raw = m_rawResponseHeader;
    raw.reserve(total);
    for (const std::string& chunk : m_headerChunks)
        raw += chunk;
    clearResponseHeaderList();
    // The raw text stays in m_rawResponseHeader even when it cannot be parsed.
    if (!m_responseHeader.set(raw))
        return CTRANSPORT_ERROR_UNKNOWN;
    statusCode = m_responseHeader.getResponseCode();
    return 0;
}

long CTransportCurlStatic::setResponseData()
{
    // A download's body is in its file already.
    if (m_bodyChunks.empty() || m_bodyInFile)
        return 0;
    m_responseData = std::move(m_bodyChunks);
    // A body that was collected in memory although a file is open is written out as well, and it
    // also stays available through GetResponseData.
    if (!m_downloadFile.valid())
        return 0;
    return writeToFile(m_responseData.data(), m_responseData.size());
}

long CTransportCurlStatic::writeToFile(const unsigned char* next, size_t left)
{
    while (left > 0) {
        // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
        // interrupted call is repeated; a return of 0 counts as failure, since repeating it might
        // never end.
        const ssize_t written = write(m_downloadFile.get(), next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            HVX_LOG_RC('E', "write", CTRANSPORT_ERROR_WRITE_TO_FILE_FAILED, "%s", std::strerror(errno));
            return CTRANSPORT_ERROR_WRITE_TO_FILE_FAILED;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
    return 0;
}

void CTransportCurlStatic::startBody()
{
    // Called before every attempt. If a first attempt wrote 10000 bytes to the file and the next
    // one 8000, the last 2000 of the old ones would remain without the truncation below, and
    // without the seek the new bytes would begin at the old offset.
    m_bodyChunks.release();
    m_bodyReceived = 0;
    m_bodyInFile = false;
    // What an earlier attempt of this request wrote is not part of the file.
    if (m_downloadFile.valid() &&
        (ftruncate(m_downloadFile.get(), 0) != 0 || lseek(m_downloadFile.get(), 0, SEEK_SET) != 0))
        HVX_LOG_RC('E', "ftruncate", CTRANSPORT_ERROR_WRITE_TO_FILE_FAILED, "%s", std::strerror(errno));
}

void CTransportCurlStatic::clearResponseHeaderList()
{
    // Clearing the list would free the strings with cookies still in them, so each is wiped first.
    for (std::string& chunk : m_headerChunks)
        SecureString<std::string>::Reset(chunk);
    m_headerChunks.clear();
}

void CTransportCurlStatic::clearLocalTransferBuffers()
{
    // Touches only what the callbacks collect; the response already handed to the base class's
    // fields stays until clearResponseBuffers.
    clearResponseHeaderList();
    m_bodyChunks.release();
    m_bodyReceived = 0;
    m_bodyInFile = false;
}

long CTransportCurlStatic::mapCurlError(CURLcode code)
{
    // Gives libcurl's codes the transport's own numbers. Some begin in this class: performOnce and
    // SslCtxFun return CURLE_FAILED_INIT, and the data and header callbacks cause
    // CURLE_WRITE_ERROR.
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_FAILED_INIT:
        return CTRANSPORT_ERROR_INIT;
    case CURLE_URL_MALFORMAT:
        return CTRANSPORT_ERROR_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
        return CTRANSPORT_ERROR_HOST_RESOLUTION;
    case CURLE_COULDNT_CONNECT:
        return CTRANSPORT_ERROR_CONNECT_FAILED;
    case CURLE_PARTIAL_FILE:
        return CTRANSPORT_ERROR_PARTIAL_DATA;
    case CURLE_WRITE_ERROR:
        return CTRANSPORT_ERROR_PARSE_RESPONSE;
    case CURLE_OPERATION_TIMEDOUT:
        return CTRANSPORT_ERROR_TIMEOUT;
    // A failed signature surfaces only as a failed handshake, so the flags that OnDigestSign left
    // behind give the real cause. When both are set, the signing error wins over the password
    // error.
    case CURLE_SSL_CONNECT_ERROR: {
        long result = CTRANSPORT_ERROR_SSL_HANDSHAKE;
        if (m_badClientCertPassword) {
            HVX_LOG_DEBUG('E', "user cert password error");
            result = CTRANSPORT_ERROR_USER_CERT_PASSWORD;
        }
        if (m_clientCertSignFailed) {
            HVX_LOG_DEBUG('E', "user cert SignHash error");
            result = CTRANSPORT_ERROR_USER_CERT_SIGNHASH;
        }
        return result;
    }
    case CURLE_GOT_NOTHING:
        return CTRANSPORT_ERROR_EMPTY_REPLY;
    case CURLE_SEND_ERROR:
        return CTRANSPORT_ERROR_SEND_FAILED;
    case CURLE_RECV_ERROR:
        return CTRANSPORT_ERROR_RECV;
    case CURLE_SSL_CERTPROBLEM:
        return CTRANSPORT_ERROR_USER_CERT;
    case CURLE_SSL_CIPHER:
        return CTRANSPORT_ERROR_CIPHER_LIST;
    case CURLE_PEER_FAILED_VERIFICATION:
        return CTRANSPORT_ERROR_PEER_CERT;
    default:
        return CTRANSPORT_ERROR_CONN_UNKNOWN;
    }
}

// ---- TLS ----

int CTransportCurlStatic::MinimumProtocolVersion(SSL_CTX* context)
{
    // Gives 0 when the context has no minimum, and then TLS 1.2 is chosen. Protocol numbers grow
    // with the version, so a context already restricted to TLS 1.3 keeps that.
    const long current = SSL_CTX_get_min_proto_version(context);
    return static_cast<int>(std::max<long>(TLS1_2_VERSION, current));
}

void CTransportCurlStatic::KeepSecurityDefaults(SSL_CTX* context)
{
    // Never below OpenSSL's own level, and never servers that cannot
    // renegotiate securely.
    if (SSL_CTX_get_security_level(context) < 1)
        SSL_CTX_set_security_level(context, 1);
    SSL_CTX_clear_options(context, SSL_OP_LEGACY_SERVER_CONNECT);
    // Replies carry session tokens: OpenSSL wipes its record buffers once read.
    SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
}

// libcurl calls this for a new TLS connection after its own set-up, so what is set here overrides
// libcurl's choices. A code other than CURLE_OK ends the connection before the handshake.
CURLcode CTransportCurlStatic::SslCtxFun(CURL*, void* sslCtx, void* transport)
{
    auto* context = static_cast<SSL_CTX*>(sslCtx);
    auto* self = static_cast<CTransportCurlStatic*>(transport);
    if (context == nullptr || self == nullptr)
        return CURLE_FAILED_INIT;
    if (SSL_CTX_set_min_proto_version(context, MinimumProtocolVersion(context)) != 1) {
        HVX_LOG_DEBUG('E', "Failed to set minimum TLS protocol version");
        return CURLE_FAILED_INIT;
    }
    bool tls13Capable = true;
    std::string clientSigalgs;
    // Without a client certificate the defaults hold: no restriction on signature algorithms, and
    // TLS 1.3 counts as usable.
    if (self->m_pClientCert != nullptr) {
        const long rc = self->m_pClientCert->GetClientSignCapabilities(clientSigalgs, tls13Capable);
        if (rc != 0 || clientSigalgs.empty())
            HVX_LOG_RC('W', "CCertificate::GetClientSignCapabilities", rc, "no client signature algorithms");
    }
    // TLS 1.3 stays on offer even when the certificate cannot sign for it; ClientCertRequestCB
    // reads this flag and then goes on without the certificate.
    self->m_clientCertTls13 = tls13Capable;
    if (SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
        HVX_LOG_DEBUG('E', "Failed to set maximum TLS protocol version");
        return CURLE_FAILED_INIT;
    }
    KeepSecurityDefaults(context);
    // A failure is only logged, for OpenSSL then keeps the suites it had; a rejected list for TLS
    // 1.2, just below, ends the connection.
    if (SSL_CTX_set_ciphersuites(context, TLS13_SUITES) != 1)
        HVX_LOG_DEBUG('I', "Failed to set ciphersuite list");
    if (SSL_CTX_set_cipher_list(context, CIPHER_LIST) != 1)
        return CURLE_SSL_CIPHER;
    // Needed although a callback is installed: libcurl, told not to verify, sets SSL_VERIFY_NONE,
    // under which a client carries on after a failed verification and a refusal by verifyPeer
    // would have no effect.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Replaces OpenSSL's whole chain verification, not just the handling of its errors, so
    // PeerCertVerifyCB alone decides. The transport travels along as its argument.
    SSL_CTX_set_cert_verify_callback(context, &PeerCertVerifyCB, self);
    static std::once_flag indexOnce;
    // The slot is allocated once for the process, even if two transports shake hands for the first
    // time together; a new one for each context would use up indexes without end.
    std::call_once(indexOnce, [] { sm_iSSLCTX_idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    if (sm_iSSLCTX_idx < 0) {
        HVX_LOG_DEBUG('E', "SSL_CTX_get_ex_new_index failed");
        return CURLE_FAILED_INIT;
    }
    // The client-certificate callback receives only the SSL object, so the transport is attached
    // to its context. It must outlive every connection made from that context.
    SSL_CTX_set_ex_data(context, sm_iSSLCTX_idx, self);
    SSL_CTX_set_client_cert_cb(context, &ClientCertRequestCB);
    HVX_LOG_DEBUG('I', "Calling SSL_CTX_set1_sigalgs_list(ctx, %s)", SIGALGS);
    if (SSL_CTX_set1_sigalgs_list(context, SIGALGS) != 1)
        HVX_LOG_DEBUG('E', "SSL_CTX_set1_sigalgs_list failed");
    if (!clientSigalgs.empty()) {
        HVX_LOG_DEBUG('I', "Calling SSL_CTX_set1_client_sigalgs_list(ctx, %s)", clientSigalgs.c_str());
        if (SSL_CTX_set1_client_sigalgs_list(context, clientSigalgs.c_str()) != 1)
            HVX_LOG_DEBUG('E', "SSL_CTX_set1_client_sigalgs_list failed");
    }
    // The steps above that only log a failure can leave entries in OpenSSL's error queue, which
    // would later be taken for the cause of an unrelated handshake error.
    ERR_clear_error();
    return CURLE_OK;
}

int CTransportCurlStatic::PeerCertVerifyCB(X509_STORE_CTX* context, void* transport)
{
    auto* self = static_cast<CTransportCurlStatic*>(transport);
    if (self == nullptr || context == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL pointer");
        return 0;
    }
    // The conventions are opposite: verifyPeer returns 0 for an accepted certificate, while
    // OpenSSL expects 1 to go on and 0 to fail the handshake.
    return self->verifyPeer(context) == 0 ? 1 : 0;
}

bool CTransportCurlStatic::userAccepted(const std::string& host, const std::string& thumbprint) const
{
    // Host and thumbprint must both match, so the same certificate presented for another host is
    // asked about again. An empty thumbprint identifies nothing and never matches.
    return !thumbprint.empty() &&
           std::find(m_acceptedByUser.begin(), m_acceptedByUser.end(), std::make_pair(host, thumbprint)) !=
               m_acceptedByUser.end();
}

long CTransportCurlStatic::verifyPeer(X509_STORE_CTX* context)
{
    // The certificate is checked against the host of the cached original URL, not of the current
    // peer URL; SetPeerURL with cacheAsOrigURL or CachePeerURLAsOrigURL decides which name that
    // is.
    const std::string host = m_origURL.m_host;
    // Starts as an error, so a break that sets no code, as when no certificate object was
    // produced, refuses the server.
    long code = CTRANSPORT_ERROR_UNKNOWN;
    std::string thumbprint;
    // Decoded once by OpenSSL; every step below shares that object.
    X509* leafCertificate = X509_STORE_CTX_get0_cert(context);
    std::unique_ptr<CCertHelper> helper;
    // A block that runs once: every break leads to the common end, where the thumbprint and
    // m_lastVerifyResult are recorded whatever the outcome.
    do {
        const bool keychainExcluded = m_localPolicy && (m_localPolicy->ExcludeCertStores() & CERT_STORE_MAC) != 0;
        long rc = 0;
        helper = std::make_unique<CCertHelper>(rc, keychainExcluded ? 0u : CERT_STORE_MAC, getUserName());
        if (rc != 0) {
            HVX_LOG_ERROR("CCertHelper", rc);
            code = rc;
            break;
        }
        if (leafCertificate == nullptr) {
            HVX_LOG_ERROR("X509_STORE_CTX_get0_cert", CERTSTORE_ERROR_BAD_PARAMETER);
            code = CERTSTORE_ERROR_BAD_PARAMETER;
            break;
        }
        m_peerCert.reset();
        CCertificate* opened = nullptr;
        rc = helper->OpenCertificate(leafCertificate, opened);
        // Takes ownership before rc is examined, so an object returned together with an error is
        // freed too.
        m_peerCert.reset(opened);
        if (rc != 0) {
            code = rc;
            break;
        }
        if (opened == nullptr)
            break;
        rc = helper->SetCertificatePinList(m_certificatePins);
        if (rc != 0) {
            HVX_LOG_ERROR("CCertHelper::SetCertificatePinList", rc);
            code = rc;
            break;
        }
        unsigned int reasons = 0;
        const long verified =
            helper->VerifyServerCertificate(context, CERT_CONTEXT_GATEWAY_SERVER, host.c_str(), thumbprint, reasons,
                                            CERT_VERIFY_REVOCATION_DEFAULT, true, CERT_STORE_MAC);
        if (verified == 0 && reasons == 0) {
            HVX_LOG_DEBUG('I', "Return success from VerifyServerCertificate");
            code = 0;
            break;
        }
        // Recorded for every verdict that is not clean, refused ones included, so that the caller
        // can read the reasons after the request has failed.
        setCertConfirmReasons(reasons);
        const bool confirmable = IsConfirmableVerdict(verified, reasons);
        // A retry makes a new handshake and gets the same verdict again; the answer given earlier
        // in this request is used instead of a second question. It applies only while the verdict
        // is still one a user may confirm.
        if (confirmable && userAccepted(host, thumbprint)) {
            HVX_LOG_DEBUG('I', "The user accepted this server certificate during this request");
            code = 0;
            break;
        }
        // Queried for confirmable verdicts only: for the others DecidePeerCertificate refuses
        // before it looks at this value.
        const bool alwaysOn = confirmable && IsAlwaysOnEnabled();
        const bool strict = m_localPolicy && m_localPolicy->StrictCertTrustMode();
        const std::vector<unsigned char> leaf = HvxSecDerOf(leafCertificate);
        const uint32_t asked = g_clock();
        code = DecidePeerCertificate(verified, reasons, alwaysOn, strict, m_pTransportCB, host, leaf);
        // The same conditions under which DecidePeerCertificate puts the question, so only real
        // waiting for an answer is taken out of the retry window.
        if (confirmable && !alwaysOn && !strict && m_pTransportCB != nullptr) {
            m_promptMillis += g_clock() - asked;
            if (code == 0) {
                m_acceptedByUser.emplace_back(host, thumbprint);
                // Tells performAttempts that a time-out of this attempt may have been caused by
                // the question, which earns one retry regardless of the window.
                m_userAnsweredInAttempt = true;
            }
        }
    } while (false);
    if (!thumbprint.empty())
        m_peerCertThumbprint = thumbprint;
    helper.reset();
    // The way out of the handshake: performAttempts finds the reason of a refusal here. Storing 0
    // on acceptance also clears what an earlier handshake left.
    m_lastVerifyResult = code;
    return code;
}

bool CTransportCurlStatic::IsConfirmableVerdict(long verifyResult, unsigned int reasons)
{
    // A hard verification error is never open to confirmation, whatever the reasons say.
    if (verifyResult != 0 && !IsCertAskUserCode(verifyResult))
        return false;
    // One fatal bit outweighs all confirmable ones: 0x1 may be confirmed, 0x41 may not, because
    // 0x40 is in the fatal mask. With no reasons at all, a code of the ask-the-user kind is
    // enough.
    return reasons == 0 || ((reasons & kConfirmableReasons) != 0 && (reasons & kFatalReasons) == 0);
}

long CTransportCurlStatic::DecidePeerCertificate(long verifyResult, unsigned int reasons, bool alwaysOn,
                                                 bool strictTrust, ITransportCB* callback, const std::string& host,
                                                 const std::vector<unsigned char>& der)
{
    // The order of the tests is the policy: a good certificate passes, then hard errors and fatal
    // reasons are refused, then Always On and strict trust forbid the question, and only what is
    // left is put to the user.
    if (verifyResult == 0 && reasons == 0)
        return 0;
    if (verifyResult != 0 && !IsCertAskUserCode(verifyResult)) {
        HVX_LOG_ERROR("CCertHelper::VerifyServerCertificate", verifyResult);
        // The user is told only if there are reasons to show; the original error code is returned,
        // so it keeps its precise cause.
        if (callback != nullptr && reasons != 0)
            callback->OnPeerCertRefused(host, reasons);
        return verifyResult;
    }
    if (!IsConfirmableVerdict(verifyResult, reasons)) {
        HVX_LOG_RC('E', "CCertHelper::VerifyServerCertificate", CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED,
                   "An unrecoverable error has been encountered with the received server certificate");
        if (callback != nullptr)
            callback->OnPeerCertRefused(host, reasons);
        return CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED;
    }
    if (alwaysOn) {
        HVX_LOG_RC('E', "IsAlwaysOnEnabled", CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_ALWAYS_ON,
                   "An untrusted server certificate is not accepted while Always On is enabled");
        return CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_ALWAYS_ON;
    }
    if (strictTrust) {
        HVX_LOG_RC('E', "StrictCertTrustMode", CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED,
                   "An untrusted server certificate is not accepted in strict certificate trust mode");
        return CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED;
    }
    // With no one to ask, the answer is no.
    if (callback == nullptr) {
        HVX_LOG_RC('E', "ITransportCB", CTRANSPORT_ERROR_PEER_CERT, "No one to ask about an untrusted certificate");
        return CTRANSPORT_ERROR_PEER_CERT;
    }
    // The answer becomes the verdict: 0 accepts, and any other value is passed on as the error
    // that ends the request.
    const long answer = callback->OnPeerCertVerificationError(host, reasons, der);
    if (answer != 0)
        HVX_LOG_ERROR("ITransportCB::OnPeerCertVerificationError", answer);
    return answer;
}

// OpenSSL calls this when the server asks for a client certificate. A return of 1 supplies the
// pair, 0 continues without a certificate and leaves the decision to the server, and -1 reports
// that the callback could not do its work.
int CTransportCurlStatic::ClientCertRequestCB(SSL* ssl, X509** certificate, EVP_PKEY** key)
{
    HVX_LOG_DEBUG('I', "Client certificate requested by peer");
    if (ssl == nullptr || certificate == nullptr || key == nullptr) {
        HVX_LOG_DEBUG('E', "All parameters are NULL.");
        return -1;
    }
    *certificate = nullptr;
    *key = nullptr;
    SSL_CTX* context = SSL_get_SSL_CTX(ssl);
    if (context == nullptr) {
        HVX_LOG_ERROR("SSL_get_SSL_CTX", CTRANSPORT_ERROR_NULL_POINTER);
        return -1;
    }
    const STACK_OF(X509_NAME)* authorities = SSL_get_client_CA_list(ssl);
    if (authorities == nullptr)
        HVX_LOG_DEBUG('I', "SSL_get_client_CA_list returned NULL");
    auto* self = sm_iSSLCTX_idx < 0 ? nullptr
                                     : static_cast<CTransportCurlStatic*>(SSL_CTX_get_ex_data(context, sm_iSSLCTX_idx));
    if (self == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL pointer");
        return -1;
    }
    // Noted before the test for a certificate, so that a caller whose request failed for want of
    // one can learn it, set one and try again.
    self->SetClientAuthCertNeeded();
    if (self->m_pClientCert == nullptr) {
        HVX_LOG_DEBUG('I', "No client certificate.");
        return 0;
    }
    // The protocol version is already settled at this point, so a certificate whose key cannot
    // sign for TLS 1.3 is withheld rather than left to fail during signing.
    if (SSL_version(ssl) >= TLS1_3_VERSION && !self->m_clientCertTls13) {
        HVX_LOG_DEBUG('I', "Not signing due to TLS 1.3 unsupported for this client cert");
        return 0;
    }

    unsigned int derLength = 0;
    unsigned char* der = nullptr;
    long rc = self->m_pClientCert->GetCertDERAlloc(derLength, der);
    // Takes over the array before the checks, so that it is freed on every way out, errors
    // included.
    std::unique_ptr<unsigned char[]> derHolder(der);
    if (rc != 0 || der == nullptr) {
        HVX_LOG_ERROR("GetCertDERAlloc", rc);
        return -1;
    }
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy, and der
    // keeps the start of the array.
    const unsigned char* cursor = der;
    X509Ptr own(d2i_X509(nullptr, &cursor, static_cast<long>(derLength)));
    if (!own) {
        HVX_LOG_DEBUG('E', "d2i_X509 failed");
        return -1;
    }
    EvpPkeyPtr publicKey(X509_get_pubkey(own.get()));
    if (!publicKey) {
        HVX_LOG_DEBUG('E', "X509_get_pubkey failed");
        return -1;
    }
    rc = CryptoProvider::Load();
    if (rc != 0) {
        HVX_LOG_ERROR("CryptoProvider::Load", rc);
        return -1;
    }
    // Made from the public half only. The private-key operation is done by the certificate object,
    // in OnDigestSign, which needs this transport; the transport must therefore outlive the key.
    EvpPkeyPtr providerKey(CryptoProvider::CreateProviderKey(self, publicKey.get()));
    if (!providerKey) {
        HVX_LOG_DEBUG('E', "Unable to create provider based key");
        return -1;
    }
    char subject[512] = {};
    X509_NAME_oneline(X509_get_subject_name(own.get()), subject, sizeof(subject));
    HVX_LOG_DEBUG('I', "Using client cert: %s", subject);

    // The chain goes along when it can be built; the certificate alone otherwise.
    X509StackPtr chain;
    {
        long built = 0;
        CCertPKCS7 bundle(built);
        if (built != 0) {
            HVX_LOG_ERROR("CCertPKCS7::CCertPKCS7", built);
        } else {
            // The policy names the stores to leave out, so the mask is inverted: an exclusion of
            // 0x4 gives 0xFFFFFFFB. Without a policy all stores are searched.
            const unsigned int stores =
                self->m_localPolicy ? ~self->m_localPolicy->ExcludeCertStores() : 0xFFFFFFFFu;
            CCertHelper helper(built, stores, getUserName());
            STACK_OF(X509)* stack = nullptr;
            // The conditions run in order and stop at the first failure, which is logged. The
            // stack then stays null, and the code below goes on with the certificate alone.
            if (built != 0)
                HVX_LOG_ERROR("CCertHelper", built);
            else if ((built = helper.GetCertPKCS7(self->m_pClientCert, bundle)) != 0)
                HVX_LOG_ERROR("CCertPKCS7::GetPKCS7", built);
            else if ((built = bundle.GetX509StackAlloc(stack)) != 0)
                HVX_LOG_ERROR("CCertPKCS7::GetX509Stack", built);
            chain.reset(stack);
        }
    }
    // The names are compared only if the server sent some; an empty list puts no restriction on
    // the issuer. Without a chain the test is skipped too, and the certificate is offered.
    if (chain && authorities != nullptr && sk_X509_NAME_num(authorities) > 0) {
        bool issuerNamed = false;
        for (int i = 0; i < sk_X509_num(chain.get()) && !issuerNamed; ++i) {
            const X509* member = sk_X509_value(chain.get(), i);
            // One match anywhere in the chain suffices: if an intermediate issued the certificate
            // and a root issued the intermediate, a server that names only the root is satisfied
            // by the second member's issuer.
            for (int j = 0; member != nullptr && j < sk_X509_NAME_num(authorities) && !issuerNamed; ++j)
                issuerNamed = X509_NAME_cmp(X509_get_issuer_name(member), sk_X509_NAME_value(authorities, j)) == 0;
        }
        if (!issuerNamed) {
            HVX_LOG_DEBUG('I', "Issuer not found in CA Names from server for cert: %s", subject);
            return 0;
        }
    }
    if (chain) {
        // The first is the certificate itself; the context takes the others.
        X509_free(sk_X509_shift(chain.get()));
        while (sk_X509_num(chain.get()) > 0) {
            X509* next = sk_X509_shift(chain.get());
            if (next == nullptr) {
                HVX_LOG_DEBUG('E', "unexpected null pointer in X509 stack");
                break;
            }
            // On success the context owns the certificate, and it is freed here only on failure. A
            // failure shortens the chain that is sent but does not stop the handshake.
            if (SSL_CTX_add_extra_chain_cert(context, next) != 1) {
                X509_free(next);
                HVX_LOG_DEBUG('E', "SSL_CTX_add_extra_chain_cert %s", COpensslUtility::GetLastOpenSSLError().c_str());
                break;
            }
        }
    }
    *certificate = own.release();
    *key = providerKey.release();
    // Both objects were released to OpenSSL just above, which now owns and frees them; nothing
    // after the releases may fail.
    return 1;
}

bool CTransportCurlStatic::OnDigestSign(CTransportCurlStatic* transport, unsigned char* signature,
                                        unsigned long* signatureLength, eRSAPaddingType padding, eHashAlg digest,
                                        eCertKeyType keyType, const unsigned char* data, unsigned long dataLength)
{
    // *signatureLength is the room in the buffer on entry and, for ECDSA, the length used on
    // return. The upper bounds are there because HashAndSign takes unsigned int lengths, into
    // which a larger value would be cut.
    if (transport == nullptr || signature == nullptr || signatureLength == nullptr || data == nullptr ||
        dataLength > UINT_MAX || *signatureLength > UINT_MAX) {
        HVX_LOG_DEBUG('E', "Unexpected NULL pointer");
        return false;
    }
    if (transport->m_pClientCert == nullptr) {
        HVX_LOG_DEBUG('E', "Certificate not found");
        return false;
    }
    std::vector<unsigned char> work(*signatureLength);
    unsigned int made = static_cast<unsigned int>(work.size());
    long rc = transport->m_pClientCert->HashAndSign(data, static_cast<unsigned int>(dataLength), work.data(), made,
                                                    digest, padding);
    if (rc == 0) {
        if (keyType == CERT_KEY_TYPE_RSA) {
            // An RSA signature is as long as the modulus, and the whole buffer is copied without
            // changing *signatureLength, so the caller has to pass exactly that size.
            std::memcpy(signature, work.data(), work.size());
            CWipedBuffer::Wipe(work.data(), work.size());
            return true;
        }
        if (keyType == CERT_KEY_TYPE_ECDSA && made <= work.size()) {
            // Cut to the bytes actually made, since the conversion works on the whole vector. The
            // raw form is the two numbers side by side, whereas TLS wants them as a DER sequence,
            // which is longer: 64 raw bytes can become as many as 72, hence the size check that
            // follows.
            work.resize(made);
            std::vector<unsigned char> encoded;
            rc = COpenSSLCertUtils::GetECDSASigFromRawSig(work, encoded);
            if (rc != 0) {
                HVX_LOG_ERROR("COpenSSLCertUtils::GetECDSASigFromRawSig", rc);
                return false;
            }
            if (encoded.size() > *signatureLength) {
                HVX_LOG_ERROR("GetECDSASigFromRawSig", CTRANSPORT_ERROR_INSUFFICIENT_BUFFER);
                return false;
            }
            std::memcpy(signature, encoded.data(), encoded.size());
            *signatureLength = encoded.size();
            return true;
        }
        HVX_LOG_RC('E', "CCertificate::HashAndSign", CTRANSPORT_ERROR_BAD_PARAMETER, "key type %u",
                   static_cast<unsigned>(keyType));
        return false;
    }
    if (rc == CERTIFICATE_ERROR_PROVIDER_ERROR || rc == CERTIFICATE_ERROR_SIGN_FAILED) {
        HVX_LOG_RC('E', "CCertificate::HashAndSign", rc, "HashAndSign failed");
        // The caller learns only that signing failed; this flag and the one below carry the cause
        // to mapCurlError, which turns the failed handshake into a more precise code.
        transport->m_clientCertSignFailed = true;
    } else if (rc == CERTIFICATE_ERROR_BAD_PASSWORD) {
        HVX_LOG_RC('E', "CCertificate::SignHash", rc, "Bad password");
        transport->m_badClientCertPassword = true;
    }
    HVX_LOG_ERROR("CCertificate::HashAndSign", rc);
    return false;
}

std::string CTransportCurlStatic::getUserName()
{
    // Every handshake asks (the certificate layer opens the user's stores):
    // the account database is read once per user id, not each time.
    static std::mutex knownLock;
    static uid_t knownUid = 0;
    // Held by pointer and never freed, so no destructor at process exit can take the string from a
    // thread that is still in a handshake.
    static std::string* knownName = nullptr;
    const uid_t uid = getuid();
    {
        std::lock_guard<std::mutex> guard(knownLock);
        // The name is kept together with the user id it was read for, so after a change of the
        // real user id the old name is not returned.
        if (knownName != nullptr && knownUid == uid)
            return *knownName;
    }
    std::string name;
    int error = 0;
    // The lookup runs without the lock, so a slow account database does not hold up other threads;
    // two of them may read it at once and store their results in turn. A failure is not
    // remembered: the caller gets an empty name, and the next call tries again.
    if (!UserName(uid, name, error)) {
        if (error != 0)
            HVX_LOG_RC('E', "getpwuid_r", static_cast<unsigned>(error), nullptr);
        return std::string();
    }
    HVX_LOG_DEBUG('I', "PasswordEntry username is %s", name.c_str());
    std::lock_guard<std::mutex> guard(knownLock);
    if (knownName == nullptr)
        knownName = new std::string();
    *knownName = name;
    knownUid = uid;
    return name;
}
