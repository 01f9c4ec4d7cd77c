// The end of a gateway session, and the agent's answer to the notice of the
// host about to be contacted.
#include <string>

#include "foundation/CAppLog.h"
#include "gateway/ConnectIfc.h"
#include "http/CTransport.h"
#include "net/CHttpHeader.h"
#include "proxy/ProxyIfc.h"

namespace {
// Ends a session and interprets the agent's verdict on a planned connection. requestLogout sends
// the configuration cookie kept by completeExchange to the gateway's logout path, takes it off the
// transport again and follows at most one redirect. processNotifyAgentConnectResponse first stores
// the keys and proxy findings in ConnectIfcData, then either updates the host addresses or turns
// the stop reason into a response type and last error. Its
// CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT is the code that connect and send pass on without
// overwriting that error.
constexpr int kLogoutReceiveTimeout = 30;
const char* const kConfigCookie = "gatrelc";
const char* const kLogoutPath = "/logout";
const char* const kServiceProviderLogon =
    "You need to log on with the service provider before you can establish a VPN session. You can try this by "
    "visiting any website with your browser.";

// Rows are found by position, as stop reason minus one, so their order must match the enum. A row
// inserted in the middle would give each later reason the wrong type and text.
struct StopReasonEntry {
    ResponseType type;
    const char* text; // null: the captive-portal text
};

// By stop reason, 1 to 12.
const StopReasonEntry kStopReasons[] = {
    {RESPONSE_INTERNAL_ERROR,
     "The VPN connection failed due to an unexpected internal error encountered by the VPN client."},
    {RESPONSE_DNS_RESOLUTION_FAILED, "The VPN connection failed due to unsuccessful domain name resolution."},
    {RESPONSE_NOT_SUPPORTED_BY_PROFILE,
     "The IPProtocolSupport profile setting for the specified secure gateway requires an IPv4 connection, but the "
     "secure gateway could only be resolved to an IPv6 address."},
    {RESPONSE_NOT_SUPPORTED_BY_PROFILE,
     "The IPProtocolSupport profile setting for the specified secure gateway requires an IPv6 connection, but the "
     "secure gateway could only be resolved to an IPv4 address."},
    {RESPONSE_NO_SOURCE_ADDRESS,
     "The VPN connection to the selected secure gateway requires a routable IPv4 physical adapter address. Please "
     "move to an IPv4 network and retry the connection or select a different secure gateway."},
    {RESPONSE_NO_SOURCE_ADDRESS,
     "The VPN connection to the selected secure gateway requires a routable IPv6 physical adapter address. Please "
     "move to an IPv6 network and retry the connection or select a different secure gateway."},
    {RESPONSE_NO_SOURCE_ADDRESS,
     "The VPN connection to the selected secure gateway requires a routable IPv4 or IPv6 physical adapter address."},
    {RESPONSE_IPV6_NOT_SUPPORTED,
     "The IPProtocolSupport profile setting for the selected secure gateway requires an IPv6 connection, which is "
     "not supported on this operating system."},
    {RESPONSE_NO_NETWORK, "Could not connect to server.  Please verify Internet connectivity and server address."},
    {RESPONSE_CAPTIVE_PORTAL, nullptr},
    {RESPONSE_LOCAL_PROXY_NOT_ALLOWED,
     "The VPN connection is not allowed via a local proxy. This can be changed through Veltrane Halvex profile "
     "settings."},
    {RESPONSE_CONNECT_ALREADY_PENDING,
     "Another connection is already pending, the VPN connection is not possible at this time."},
};
} // namespace

long ConnectIfc::requestLogout(ConnectIfcData& data)
{
    // The lambda below captures this by reference, so fail acts on its value at the moment of the
    // call and not at its definition.
    bool cookieAdded = false;
    const auto fail = [this, &data, &cookieAdded](long result) {
        // The configuration cookie must not ride on any later request.
        if (cookieAdded)
            removeCookieHeader();
        data.setResponseType(RESPONSE_FAILED);
        data.setLastError(TranslateStatusCode(result), result, false);
        return result;
    };
    // The first unmet condition decides the error. The peer is checked before anything is sent,
    // since the configuration cookie may go to the session's own gateway alone.
    long rc = 0;
    if (!m_transport)
        rc = CONNECTIFC_ERROR_NOT_INITIALIZED;
    else if (!data.hasHost())
        rc = CONNECTIFC_ERROR_HOST_NOT_SPECIFIED;
    else if (!peerIsGateway(data))
        rc = CONNECTIFC_ERROR_HOST_CHANGED;
    else if (!data.hasConfigCookie())
        rc = CONNECTIFC_ERROR_NEED_CONFIG_COOKIE;
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfc::requestLogout", rc);
        return fail(rc);
    }
    if ((rc = addCookieHeader(kConfigCookie, data.getConfigCookie())) != 0)
        return fail(rc);
    cookieAdded = true;
    // A GET with an empty body: the cookie header is what identifies the session to the gateway.
    rc = sendRequest(data, getBaseURL(data, 0, false) + kLogoutPath, kLogoutReceiveTimeout, false, true, "");
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfc::sendRequest", rc);
        return fail(rc);
    }
    // Cleared before the removal, so that a failing removeCookieHeader is not called a second time
    // by fail.
    cookieAdded = false;
    if ((rc = removeCookieHeader()) != 0)
        return fail(rc);

    const CHttpHeaderResponse& header = m_transport->GetResponseHeader();
    // The cookie is already gone here, so the host named in the Location header does not receive
    // it. The answer to this second request is not examined for a further redirect.
    if (header.isRedirect()) {
        data.setRequestURL(header.getLocation());
        rc = sendRequest(data, data.getRequestURL(), kLogoutReceiveTimeout, false, true, "");
        if (rc != 0) {
            HVX_LOG_ERROR("ConnectIfc::sendRequest", rc);
            // The redirect's failure becomes the result of the whole logout, though the first
            // request was answered. On success the response type is left as the caller had it.
            data.setResponseType(RESPONSE_FAILED);
        }
    }
    data.setLastError(TranslateStatusCode(rc), rc, false);
    return rc;
}

// A zero return means that the connection may go on. Other results stop it, with the response type
// and last error filled in just for the reasons listed in the table.
long ConnectIfc::processNotifyAgentConnectResponse(bool connectContinue,
                                                   CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON stopReason,
                                                   const std::string& primaryAddress,
                                                   const std::string& secondaryAddress, const std::string& proxy,
                                                   const std::string& strapPubKey, const std::string& strapDHPubKey,
                                                   bool requiresProxyWithAlwaysOn, bool mightRequireProxyWithAlwaysOn,
                                                   bool determineProxy, ConnectIfcData& data)
{
    // Stored before the verdict is looked at, so the keys are in the data even when the agent
    // stops the connection.
    data.m_strapPubKey = strapPubKey;
    data.m_strapDHPubKey = strapDHPubKey;
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STRAP, 1, "Populating ConnectIfcData with public key: %s", strapPubKey.c_str());

    // Without determineProxy the agent's proxy findings are ignored and the data keeps its earlier
    // ones. With it, an empty string means "no proxy", recorded as PROXY_TYPE_NONE so that
    // sendThroughProxies goes direct.
    if (determineProxy) {
        if (!proxy.empty()) {
            data.setCachedProxyString(proxy);
        } else {
            data.clearCachedProxyString();
            data.setProxy(new ProxyIfc(PROXY_TYPE_NONE, false));
        }
        data.m_bProxyNotAllowedWithAlwaysOn = requiresProxyWithAlwaysOn;
        data.m_bProxyMayBeRequired = mightRequireProxyWithAlwaysOn;
    }

    if (connectContinue) {
        const long rc = data.updateHostAddresses(primaryAddress, secondaryAddress);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectIfcData::updateHostAddresses", rc);
        return rc;
    }

    // Evaluated after the update above, so it sees the proxy the agent has just reported. A proxy
    // counts whether it is set as an object or still waits as a cached string.
    const bool throughProxy = (data.hasProxy() && data.getProxy()->getProxyType() != PROXY_TYPE_NONE) ||
                              !data.getCachedProxyString().empty();
    // Through a proxy, the host's own view of the gateway does not decide: a failed name lookup,
    // reason 2, is ignored because the proxy can resolve the name itself. Internal error,
    // unreachable server and captive portal still stop the connection. The host addresses are not
    // updated on this path.
    if (throughProxy && data.m_protocolType == PROTOCOL_TYPE_SSL &&
        stopReason != CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_INTERNAL_ERROR &&
        stopReason != CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_SERVER_UNREACHABLE &&
        stopReason != CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_CAPTIVE_PORTAL)
        return 0;

    // Guards the table index below. Together with the next check it leaves the reasons under
    // STOP_WITHOUT_MESSAGE, so a reason added to the enum before that one needs its own row in the
    // table.
    if (stopReason == CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_INVALID ||
        stopReason > CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_STOP_WITHOUT_MESSAGE) {
        if (stopReason == CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_INVALID)
            HVX_LOG_RC('E', "ConnectIfc::processNotifyAgentConnectResponse", CONNECTIFC_ERROR_BAD_PARAMETER,
                       "Invalid connect stop reason");
        else
            HVX_LOG_RC('E', "ConnectIfc::processNotifyAgentConnectResponse", CONNECTIFC_ERROR_BAD_PARAMETER,
                       "Unknown connect stop reason %u", static_cast<unsigned>(stopReason));
        return CONNECTIFC_ERROR_BAD_PARAMETER;
    }
    // Stops silently: neither response type nor last error is set here, and connect and send add
    // none for this code.
    if (stopReason == CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_STOP_WITHOUT_MESSAGE)
        return CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT;

    // Reason 2 reads row 1 and gives RESPONSE_DNS_RESOLUTION_FAILED; reason 10 reads row 9, the
    // captive portal, whose null text leads to the message chosen below.
    const StopReasonEntry& entry = kStopReasons[stopReason - 1];
    data.setResponseType(entry.type);
    data.setResponseString(ConnectIfcData::GetResponseTypeString(entry.type));
    if (entry.text != nullptr) {
        data.setLastError(entry.text, GLOBAL_ERROR_UNKNOWN, false);
    } else {
        // The callback may supply its own wording; without a callback the built-in advice is used.
        const std::string text = m_callback != nullptr ? m_callback->GetCaptivePortalDetectedMsg()
                                                       : std::string(kServiceProviderLogon);
        data.setLastError(text.c_str(), GLOBAL_ERROR_UNKNOWN, true);
    }
    HVX_LOG_RC('W', "ConnectIfc::processNotifyAgentConnectResponse", CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT,
               "The agent stopped the connection: %s", ConnectIfcData::GetResponseTypeString(entry.type).c_str());
    return CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT;
}
