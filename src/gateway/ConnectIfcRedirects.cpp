// Where the gateway exchange's next request goes: the gateway's redirects,
// followed here because the transport never follows them, and the base and
// package URLs of the gateway's package folders.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "gateway/ConnectIfc.h"
#include "http/CTransport.h"
#include "net/CHttpHeader.h"
#include "net/URL.h"

namespace {
constexpr int kMaxRedirects = 10;
// The package search never asks more folders than this.
constexpr int kMaxPackagePasses = 16;
// Bounds the slot number that offset and configured base slot add up to, so that a number from the
// gateway's answer can't build an arbitrary folder name.
constexpr int kMaxSlotNumber = 9999;
// Asking for this folder below a base URL shows whether that slot holds packages for the platform.
const char* const kPlatformFolder = "Darwin_i386";
const char* const kIndexPage = "/index.html";
} // namespace

// Expects that a request was already sent: the first round judges the transport's present answer,
// and the later rounds judge the answers to the requests sent here. Returns 0 once an answer is no
// redirect, or has no location; the final answer stays in the transport.
long ConnectIfc::handleRedirects(ConnectIfcData& data)
{
    if (!m_transport)
        return CONNECTIFC_ERROR_NOT_INITIALIZED;
    storeGroupURLCookie(data);
    for (int followed = 0;; ++followed) {
        const CHttpHeaderResponse& header = m_transport->GetResponseHeader();
        const std::string location = header.getLocation();
        // The count is tested together with the answer. A chain can end well after at most nine
        // followed redirects; with the tenth request the limit error is returned, whatever its
        // answer holds.
        if (!header.isRedirect() || location.empty() || followed == kMaxRedirects)
            return followed == kMaxRedirects ? CONNECTIFC_ERROR_HTTP_MAX_REDIRS_EXCEEDED : 0;
        URL url(m_transport->GetPeerURL());
        if (url.m_host.empty()) {
            HVX_LOG_DEBUG('W', "Received redirect with empty URL");
            return 0;
        }
        // A plain HTTP target isn't followed but reported as a captive portal, which the caller
        // can tell from a failure. The search covers the whole location, not just its start.
        if (location.find("http://") != std::string::npos) {
            HVX_LOG_DEBUG('I', "Captive portal redirect: %s", WithoutQuery(location).c_str());
            return CONNECTIFC_ERROR_CAPTIVE_PORTAL_REDIRECT;
        }
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 2, "Redirecting to '%s'", WithoutQuery(location).c_str());
        long rc = url.setURL(location);
        if (rc != 0) {
            HVX_LOG_ERROR("URL::setURL", rc);
            return rc;
        }
        // Read from the transport again because setURL has just changed url; the comparison needs
        // both the old and the new address.
        const URL current(m_transport->GetPeerURL());
        const std::string currentHost = current.m_host;
        // Another port or scheme is another server, whatever the host's name.
        const bool sameHost = SameServer(url, current);
        // Once the session cookie exists, leaving the server ends the attempt, whether or not the
        // request carries credentials.
        if (hasCookie(COOKIE_AUTH) && !sameHost) {
            HVX_LOG_ERROR("ConnectIfc::handleRedirects", CONNECTIFC_ERROR_HOST_CHANGED);
            return CONNECTIFC_ERROR_HOST_CHANGED;
        }
        if (data.hasCredentials()) {
            // Credentials never go into a URL, nor to a server they were not
            // meant for: the same server gets the same body posted again.
            if (!sameHost) {
                HVX_LOG_RC('E', "ConnectIfc::handleRedirects", CONNECTIFC_ERROR_HOST_CHANGED,
                           "A request that carried credentials was redirected to another host (%s, from %s); they "
                           "are not sent there and the attempt ends.",
                           url.getHostURL(URL::PROTOCOL_HTTPS).c_str(), current.getHostURL(URL::PROTOCOL_HTTPS).c_str());
                return CONNECTIFC_ERROR_HOST_CHANGED;
            }
            rc = repostAfterRedirect(data);
        } else {
            rc = changeHttpRequestType(data, sameHost || data.hasQDKToken());
            if (rc != 0)
                HVX_LOG_ERROR("ConnectIfc::changeHttpRequestType", rc);
        }
        if (rc != 0)
            return rc;
        // The stored certificate hash belonged to the previous server, so it is dropped before the
        // new one is contacted. From here the agent must hear of the new host, which is why a
        // missing callback is an error.
        if (!sameHost) {
            data.clearServerCertHash();
            if (m_callback == nullptr) {
                HVX_LOG_ERROR("ConnectIfc::handleRedirects", CONNECTIFC_ERROR_REDIRECT_NOT_HANDLED);
                return CONNECTIFC_ERROR_REDIRECT_NOT_HANDLED;
            }
            // Saved before the callback runs, so that the choice can be put back if the callback
            // changes it.
            const bool usePrimary = data.m_bUsePeerPrimaryAddr;
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 2, "Notify agent of connecting to '%s' (previous host '%s')",
                            url.getHostFragment().c_str(), currentHost.c_str());
            rc = m_callback->NotifyAgentOfConnectHostCB(url.getHostFragment(), true);
            if (rc != 0) {
                HVX_LOG_ERROR("IConnectIfcCB::NotifyAgentOfConnectHostCB", rc);
                // A denial by the agent ends the redirects; its other errors are logged and the
                // new host is still tried.
                if (rc == CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT)
                    return rc;
            }
            // Without a secondary address the primary one is the sole choice, whatever was
            // selected for the previous host.
            data.m_bUsePeerPrimaryAddr = data.getPeerSecondaryAddr().isZero() ? true : usePrimary;
            if (isDirect(data) && (rc = setPeerAddressFromRecord(data)) != 0) {
                HVX_LOG_ERROR("ConnectIfc::handleRedirects", rc);
                return rc;
            }
        }
        // A target the transport refuses ends the redirects as a failure.
        const std::string target = url.getURL(URL::PROTOCOL_HTTPS);
        if ((rc = m_transport->SetPeerURL(target, true)) != 0) {
            HVX_LOG_ERROR("CTransport::setPeerURL", rc);
            return rc;
        }
        HVX_LOG_DEBUG('I', "Redirecting to: %s", WithoutQuery(target).c_str());
        // Updated after the transport took the target, so data doesn't name a URL that was
        // refused.
        data.setRequestURL(target);
        populateStrapHeader(data.m_strapPubKey, data.m_strapDHPubKey);
        if ((rc = m_transport->SendRequest()) != 0) {
            HVX_LOG_ERROR("CTransport::SendRequest", rc);
            return rc;
        }
        // The new answer gets the same treatment as the first one before the next round looks for
        // another redirect.
        storeGroupURLCookie(data);
        SetAggregateAuthFlag(data, m_transport->GetResponseHeader());
        notifyAcceptableServer(data);
    }
}

// Switches the method but sends nothing; handleRedirects sends after it has set the new peer. A
// transport that already posts needs no change and gives 0.
long ConnectIfc::repostAfterRedirect(ConnectIfcData& data)
{
    // The body, or the query of a form sent by GET, goes as the body of a POST.
    data.setOpcode(OPERATION_POST);
    if (!m_transport->GetUseHttpGet())
        return 0;
    const long rc = m_transport->SetUseHttpGet(false);
    if (rc != 0)
        HVX_LOG_ERROR("CTransport::SetUseHttpGet", rc);
    return rc;
}

// The slot arguments have no effect when the aggregate flag is set: the same base URL comes back
// for each slot, and getPackageURL stops when it meets a URL again.
std::string ConnectIfc::getBaseURL(ConnectIfcData& data, int slotOffset, bool useSlot)
{
    if (!data.m_aggAuthFlag.empty())
        return getBaseURLFromAggConfig(data);
    return getBaseURLFromCfgCookie(data, slotOffset, useSlot);
}

std::string ConnectIfc::getBaseURLFromAggConfig(ConnectIfcData& data)
{
    URL url;
    url.m_host = data.getHost();
    if (data.hasPort())
        url.m_port = data.getPort();
    // A reference, so the added slash stays in data. A path of "pkg/x" is stored as "pkg/x/" and
    // gives the location "/pkg/x/"; a second call adds nothing.
    std::string& path = data.m_basePackageURI;
    if (!path.empty() && path.back() != '/')
        path += "/";
    url.m_location = path.empty() || path[0] == '/' ? path : "/" + path;
    if (url.m_location.empty())
        return url.getHostURL(URL::PROTOCOL_HTTPS) + "/";
    return url.getURL(URL::PROTOCOL_HTTPS);
}

// Reads the path from the "bu:" item and a one-digit slot from the "iu:" item. From
// "bu:/pkg/&iu:2" and an offset of 1 it builds the path "/pkg/3". An empty result means no usable
// base URL.
std::string ConnectIfc::getBaseURLFromCfgCookie(ConnectIfcData& data, int slotOffset, bool useSlot)
{
    if (!data.hasConfigCookie() || !data.hasHost())
        return "";
    std::string basePath;
    int baseSlot = -1;
    bool pathFound = false;
    // The first usable item of each kind counts; later ones are ignored, and the loop ends once
    // both are known.
    for (const std::string& item : CStringUtils::tokenize(data.getConfigCookie(), '&')) {
        if (pathFound && baseSlot >= 0)
            break;
        if (item.size() < 3)
            continue;
        std::string value = item.substr(3);
        TrimSlashes(value);
        // The slashes at the end are already gone, so "bu:/" has become empty and is passed over
        // like a missing item.
        if (!pathFound && item.compare(0, 3, "bu:") == 0 && !value.empty() && value[0] == '/') {
            basePath = value;
            pathFound = true;
        } else if (baseSlot < 0 && item.compare(0, 3, "iu:") == 0 && value.size() == 1 &&
                   std::isdigit(static_cast<unsigned char>(value[0]))) {
            // A longer number is not taken. The cast in the condition is needed because isdigit is
            // undefined for negative char values.
            baseSlot = value[0] - '0';
        }
    }
    URL url;
    url.m_host = data.getHost();
    if (data.hasPort())
        url.m_port = data.getPort();
    std::string path = basePath;
    // Without a configured slot no number is appended, whatever the offset is.
    if (useSlot && baseSlot >= 0) {
        const long slot = static_cast<long>(slotOffset) + baseSlot;
        if (slot < 0 || slot > kMaxSlotNumber) {
            HVX_LOG_DEBUG('W', "Package slot %ld is out of range.", slot);
            return "";
        }
        // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wrestrict"
        #endif
        path += "/" + std::to_string(slot);
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    }
    // An empty base path becomes "/", so the location starts with a slash in every case.
    if (path.empty() || path[0] != '/')
        path = "/" + path;
    url.m_location = path;
    return url.getURL(URL::PROTOCOL_HTTPS);
}

// Takes the number of the folder that holds the page: "/pkg/3/index.html" gives 3. Missing slashes
// and a name that isn't a number give 0, so 0 can't be told apart from a real slot 0.
int ConnectIfc::GetPackageSlot(std::string url)
{
    const size_t last = url.rfind('/');
    if (last == std::string::npos)
        return 0;
    url.resize(last);
    const size_t previous = url.rfind('/');
    if (previous == std::string::npos)
        return 0;
    return std::atoi(url.c_str() + previous + 1);
}

// Cuts slashes at the end only; a text made of slashes alone becomes empty.
void ConnectIfc::TrimSlashes(std::string& text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
}

// Looks through the numbered folders for one that has the platform's folder and returns its base
// URL. An empty answer means none was found or the search broke off; the last error tells more. It
// leaves the transport set to GET, with an empty request and no client certificate.
std::string ConnectIfc::getPackageURL(ConnectIfcData& data)
{
    std::string answer;
    long rc = 0;
    // Holds answer by reference, so it returns what was found up to the moment of the call.
    const auto finish = [&data, &answer](long result) {
        data.setLastError(TranslateStatusCode(result), result, false);
        return answer;
    };
    if (!m_transport)
        return finish(CONNECTIFC_ERROR_UNKNOWN);
    if (m_state != STATE_AUTHENTICATED)
        return finish(CONNECTIFC_ERROR_STATE_NOT_AUTHENTICATED);
    if (!data.hasHost())
        return finish(CONNECTIFC_ERROR_HOST_NOT_SPECIFIED);
    if (hasCookie(COOKIE_AUTH) && !peerIsGateway(data))
        return finish(CONNECTIFC_ERROR_HOST_CHANGED);
    // The gateway named no package folder, which counts as success with an empty answer.
    if (!data.m_aggAuthFlag.empty() && data.m_basePackageURI.empty())
        return finish(0);

    if ((rc = m_transport->SetUseHttpGet(true)) != 0) {
        HVX_LOG_ERROR("CTransport::SetUseHttpGet", rc);
        return finish(rc);
    }
    if ((rc = m_transport->SetRequestString("")) != 0) {
        HVX_LOG_ERROR("CTransport::SetRequestString", rc);
        return finish(rc);
    }
    if (data.hasProxy()) {
        rc = data.getProxy()->getProxyType() == PROXY_TYPE_NONE ? m_transport->SetNoProxy()
                                                                 : m_transport->SetProxy(data.getProxy());
        if (rc != 0) {
            HVX_LOG_ERROR("CTransport::SetProxy", rc);
            return finish(rc);
        }
    }
    m_transport->SetClientCert(nullptr);

    // Each folder is asked once, and only so many: a gateway that answers in
    // circles, or a base URL that ignores the slot, cannot keep the search going.
    std::set<std::string> asked;
    int slot = 0;
    for (int pass = 0; pass < kMaxPackagePasses; ++pass) {
        const std::string base = getBaseURL(data, slot, true);
        if (base.empty() || !asked.insert(base).second)
            break;
        if ((rc = m_transport->SetPeerURL(base + kIndexPage, true)) != 0) {
            HVX_LOG_ERROR("CTransport::setPeerURL", rc);
            break;
        }
        if (isDirect(data) && (rc = setPeerAddressFromRecord(data)) != 0) {
            HVX_LOG_ERROR("ConnectIfc::getPackageURL", rc);
            break;
        }
        // The search goes on without the cookie in this case, and equally when the transport
        // doesn't take it.
        if (!IsHeaderValueSafe(data.getAuthCookie(), true)) {
            HVX_LOG_RC('W', "ConnectIfc::IsHeaderValueSafe", CONNECTIFC_ERROR_BAD_PARAMETER,
                       "The session cookie holds a line break, NUL or ';'; it is not sent.");
        } else if (const long set = m_transport->SetGatrelCookie(data.getAuthCookie())) {
            HVX_LOG_RC('W', "CTransport::SetGatrelCookie", set, nullptr);
        }
        populateStrapHeader(data.m_strapPubKey, data.m_strapDHPubKey);
        if ((rc = m_transport->SendRequest()) != 0) {
            HVX_LOG_ERROR("CTransport::SendRequest", rc);
            break;
        }
        const CHttpHeaderResponse& index = m_transport->GetResponseHeader();
        if (index.isRedirect()) {
            HVX_LOG_DEBUG('W', "Redirect encountered after authentication. This indicates the secure gateway did not "
                               "receive a valid credential.\nCheck the security settings in Internet Explorer; they "
                               "may be set too high.");
            const std::string location = index.getLocation();
            const int target = GetPackageSlot(location);
            // The redirect is taken up just when it names exactly the index page this client would
            // build itself. With a configured base slot of 1, a location in folder 5 gives offset
            // 4, and 4 + 1 leads to 5 again. Another host or path doesn't match and ends the
            // search.
            if (target == 0 || location != getBaseURL(data, target - 1, true) + kIndexPage)
                break;
            slot = target - 1;
            continue;
        }
        // The index page was answered without a redirect; now the platform folder decides whether
        // this slot is the one.
        if ((rc = m_transport->SetPeerURL(base + "/" + kPlatformFolder, true)) != 0) {
            HVX_LOG_ERROR("CTransport::setPeerURL", rc);
            break;
        }
        populateStrapHeader(data.m_strapPubKey, data.m_strapDHPubKey);
        rc = m_transport->SendRequest();
        const CHttpHeaderResponse& folder = m_transport->GetResponseHeader();
        if (rc == 0 && folder.isRedirect())
            break;
        if (rc == 0 && folder.isOk()) {
            // The peer goes back from the platform folder to the base, and the answer is then read
            // from the transport.
            if ((rc = m_transport->SetPeerURL(base, true)) != 0) {
                HVX_LOG_ERROR("CTransport::setPeerURL", rc);
                break;
            }
            answer = m_transport->GetPeerURL();
            break;
        }
        // A missing folder or an answer without content means "not in this
        // slot"; any other failure ends the search.
        if (rc != 0 && (rc != CTRANSPORT_ERROR_HTTP_RETURNED_ERROR || !folder.isNotFound())) {
            HVX_LOG_ERROR("CTransport::SendRequest", rc);
            break;
        }
        ++slot;
    }
    // If the search ran out of folders, rc can still be the last folder's "not found" code, for
    // which TranslateStatusCode has no text.
    return finish(rc);
}
