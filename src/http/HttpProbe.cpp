/*
 * Sends one GET to a server and reports how the exchange went, with the result fields chosen by
 * flag bits. SendHttpProbe builds a session for the call, sets its headers, timeouts and proxy
 * credentials, sends the request and then queries the same session for status, headers and
 * redirect target. An optional atomic flag, polled through StopRequested during the transfer, lets
 * another thread end it early. Nothing is kept between calls.
 */
#include "http/HttpProbe.h"

#include <list>
#include <memory>
#include <new>

#include "foundation/CAppLog.h"
#include "foundation/SysUtils.h"
#include "http/CHttpSessionCurl.h"
#include "net/URL.h"

namespace {
// Non-zero ends the transfer: the probe's stop flag was set.
int StopRequested(void* context, double, double, double, double)
{
    const auto* stop = static_cast<const std::atomic<bool>*>(context);
    return stop != nullptr && stop->load() ? 1 : 0;
}
} // namespace

HttpProbe::HTTP_PROBE_RESULTS::~HTTP_PROBE_RESULTS()
{
    headers.clear();
    location.clear();
}

// Returns 0 when the server gave an HTTP answer, even one with an error status such as 404; the
// caller learns that from results.status if it asked for it. Other failures of the request come
// back as the session's code. When given, stop must stay alive until the call returns.
long HttpProbe::SendHttpProbe(const std::string& url, bool secure, bool flag, unsigned short port,
                              const std::string& userAgent, unsigned int connectTimeoutSeconds, const PROXY_DATA& proxy,
                              unsigned int flags, HTTP_PROBE_RESULTS& results, unsigned int overallTimeoutMs,
                              const std::atomic<bool>* stop)
{
    results.elapsedMillis = 0;
    results.status = 0;
    results.headers.clear();
    long rc = 0;
    const URL parsed(rc, url);
    if (rc != 0) {
        HVX_LOG_ERROR("URL::URL", rc);
        return rc;
    }
    const std::string probeUrl = parsed.getURL(secure ? URL::PROTOCOL_HTTPS : URL::PROTOCOL_HTTP);
    std::list<std::string> proxies;
    if (!proxy.proxyServer.empty()) {
        // A proxy-list entry "scheme=URL" names the proxy of that scheme.
        const size_t equals = proxy.proxyServer.find('=');
        const bool schemeEntry = equals != std::string::npos && equals < proxy.proxyServer.find("://");
        proxies.push_back(schemeEntry ? proxy.proxyServer.substr(equals + 1) : proxy.proxyServer);
    }

    // No verification callback: an https probe's certificate is refused.
    std::unique_ptr<CHttpSessionCurl> session(new (std::nothrow) CHttpSessionCurl(
        rc, probeUrl, "", proxies, "", "", "", userAgent, port, secure, flag, HTTP_CERT_TRUST_MODE_HEADEND_PROBE, "",
        nullptr, nullptr, 0x4000, stop != nullptr ? &StopRequested : nullptr,
        const_cast<void*>(static_cast<const void*>(stop))));
    // The constructor reports its own failures through rc, but it does not run when the allocation
    // fails, so that case needs a code of its own.
    if (!session)
        rc = HTTP_SESSION_ERROR_MEMALLOC_FAILED;
    if (rc != 0) {
        HVX_LOG_ERROR("IHttpSession", rc);
        return rc;
    }
    IHttpSession& http = *session;
    // 0x3E contains the no-redirect bit 0x10, so a 3xx answer is reported instead of followed, and
    // it lacks the reuse bit 0x1, so a new connection is made.
    rc = http.OpenRequest(probeUrl, 0x3E, nullptr, HTTP_SESSION_VERB_GET);
    if (rc != 0) {
        HVX_LOG_ERROR("IHttpSession::OpenRequest", rc);
        return rc;
    }
    if ((rc = http.SetRequestHeader("X-Corvane-Version", "1")) != 0 ||
        (rc = http.SetRequestHeader("Connection", "Close")) != 0) {
        HVX_LOG_ERROR("IHttpSession::SetRequestHeader", rc);
        return rc;
    }
    unsigned int curlCode = 0;
    // Options that cannot be set are logged and the probe goes on without them. NO_SIGNAL keeps
    // libcurl from using signals for its timeouts, which would disturb a program with several
    // threads.
    if (connectTimeoutSeconds != 0) {
        if (const long set = http.SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_NO_SIGNAL, 1u))
            HVX_LOG_ERROR("IHttpSession::SetOption", set);
        if (const long set = http.SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_CONNECT_TIMEOUT, connectTimeoutSeconds))
            HVX_LOG_ERROR("IHttpSession::SetOption", set);
    }
    // Repeats NO_SIGNAL because this timeout may be given without the connect timeout.
    if (overallTimeoutMs != 0) {
        if (const long set = http.SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_NO_SIGNAL, 1u))
            HVX_LOG_ERROR("IHttpSession::SetOption", set);
        if (const long set = http.SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_TIMEOUT_MS, overallTimeoutMs))
            HVX_LOG_ERROR("IHttpSession::SetOption", set);
    }
    // The credentials go whole; libcurl keeps its own copies for the transfer.
    if (proxy.proxyUser.length() != 0) {
        const long set = http.SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PROXY_USERNAME, proxy.proxyUser.c_str());
        if (set != 0)
            HVX_LOG_ERROR("IHttpSession::SetOption", set);
        else if (proxy.proxyPassword.length() != 0)
            if (const long pass =
                    http.SetOption(nullptr, curlCode, HTTP_SESSION_OPTION_PROXY_PASSWORD, proxy.proxyPassword.c_str()))
                HVX_LOG_ERROR("IHttpSession::SetOption", pass);
    }

    // Taken after the session is set up, so only the request itself is measured. The unsigned
    // subtraction survives a wrap of the counter: from 0xFFFFFFF0 to 0x10 gives 32 ms.
    const uint32_t started = GetCurrentTimeMillis();
    rc = http.SendRequest(curlCode, false, nullptr, 0, nullptr);
    // The time and the libcurl code are stored before rc is examined, so they are available for a
    // failed probe too.
    if ((flags & PROBE_MEASURE_TIME) != 0)
        results.elapsedMillis = GetCurrentTimeMillis() - started;
    if ((flags & PROBE_RETURN_CURL_CODE) != 0)
        results.curlCode = curlCode;
    if (rc != 0 && rc != HTTP_SESSION_ERROR_BAD_STATUS) {
        HVX_LOG_RC('E', "IHttpSession::SendRequest", rc, "Last Error: %i", static_cast<int>(curlCode));
        return rc;
    }
    if ((flags & PROBE_RETURN_HEADERS) != 0)
        http.GetResponseHeaders(curlCode, results.headers);
    // Asking for the redirect fetches the status as well, since the 3xx test below depends on it.
    // If the query fails, status is still 0 and the test is false.
    if ((flags & (PROBE_RETURN_STATUS | PROBE_RETURN_REDIRECT)) != 0) {
        if (const long status = http.GetStatusCode(curlCode, &results.status))
            HVX_LOG_ERROR("IHttpSession::GetStatusCode", status);
    }
    if ((flags & PROBE_RETURN_REDIRECT) != 0 && results.status >= 300 && results.status <= 399) {
        // A Location that does not fit in these 512 bytes is logged as an error and not stored,
        // but the probe still counts as successful.
        char location[512] = {};
        unsigned int length = sizeof(location);
        const long found = http.HttpQueryHeaders(curlCode, HTTP_SESSION_QUERY_LOCATION, location, &length, nullptr);
        if (found != 0)
            HVX_LOG_ERROR("IHttpSession::HttpQueryHeaders", found);
        else
            results.location = location;
    }
    return 0;
}
