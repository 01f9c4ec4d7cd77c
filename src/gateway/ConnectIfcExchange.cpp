// The gateway exchange's two main operations: the first request to a gateway
// (proxies, posture token, redirects, refusal of a gateway that is not ours)
// and every later request of the login dialogue, each finished by mapping its
// outcome onto a response type and a last error.
#include <new>
#include <string>

#include "crypto/CCertStore.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "foundation/CWipedBuffer.h"
#include "gateway/AggAuth.h"
#include "gateway/ConnectIfc.h"
#include "http/CTransport.h"
#include "net/CHttpHeader.h"
#include "proxy/CPublicProxies.h"

namespace {
// Runs the HTTP dialogue with a VPN gateway over the shared m_transport, with ConnectIfcData
// carrying the request in and the response type, cookies and last error out. The order of calls is
// enforced by m_state: connect wants STATE_IDLE and leaves STATE_CONNECTED, and send wants
// STATE_CONNECTED or STATE_AUTHENTICATED. Both begin by setting RESPONSE_FAILED, which
// completeExchange reads as "not yet decided" once the request and its redirects have succeeded.
// Failures take another path, finishFailedConnect for connect and the closing switch for send.
// Headers, method and body set on the transport outlast a request, so each operation undoes its
// own.
constexpr long kPublicProxiesNoInstance = MakeResultCode(FACILITY_PUBLICPROXIES, 0x0B);
const char* const kConnectionHeader = "Connection";
// How much of a refused gateway's body the log quotes: with the URL and the
// headers it must fit one log record, or the note of what was cut is lost.
constexpr size_t kQuotedBodyLimit = 1024;

// Failures of one listed proxy after which the next one is tried.
bool NextProxyMayHelp(long rc, bool proxyAuthRequest)
{
    switch (rc) {
    case CTRANSPORT_ERROR_HOST_RESOLUTION:
    case CTRANSPORT_ERROR_CONNECT_FAILED:
    case CTRANSPORT_ERROR_RECV:
    case CTRANSPORT_ERROR_TIMEOUT:
    case CTRANSPORT_ERROR_BAD_GATEWAY:
    case CTRANSPORT_ERROR_RECEIVE_RESPONSE:
        return true;
    // An HTTP error from the proxy path moves on to the next entry, unless it is a demand for
    // proxy credentials: that one has to reach the user, so the walk stops there.
    case CTRANSPORT_ERROR_HTTP_RETURNED_ERROR:
        return !proxyAuthRequest;
    default:
        return false;
    }
}

// The raw response header with the value of every cookie hidden.
std::string MaskCookieValues(const std::string& rawHeader)
{
    // Works line by line and keeps names and attributes, so the log still shows which cookies
    // came. "Set-Cookie: a=b; path=/" becomes "Set-Cookie: a=****; path=/", while "Cookie: a=1;
    // b=2" becomes "Cookie: a=****; b=****".
    std::string masked;
    size_t start = 0;
    while (start < rawHeader.size()) {
        const size_t end = rawHeader.find('\n', start);
        // The piece includes its line break, so untouched lines are copied exactly; a last line
        // without a break runs to the end of the text.
        std::string line = rawHeader.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        const size_t colon = line.find(':');
        // A line without a colon, such as the status line, gets an empty name and passes through
        // unchanged. Lower case makes the match independent of how the sender wrote the header
        // name.
        const std::string name = CStringUtils::toLower(line.substr(0, colon == std::string::npos ? 0 : colon));
        if (name == "set-cookie" || name == "cookie") {
            // Every name=value pair of a Cookie line; the first of a Set-Cookie line.
            std::string out = line.substr(0, colon + 1);
            size_t at = colon + 1;
            bool first = true;
            while (at < line.size()) {
                const size_t semicolon = line.find(';', at);
                std::string part = line.substr(at, semicolon == std::string::npos ? std::string::npos : semicolon - at);
                const size_t equals = part.find('=');
                if ((first || name == "cookie") && equals != std::string::npos)
                    part = part.substr(0, equals + 1) + "****";
                out += part;
                if (semicolon == std::string::npos)
                    break;
                out += ";";
                at = semicolon + 1;
                first = false;
            }
            // When the last part was masked, its line break went with the value. "Set-Cookie: a=b"
            // with its break would otherwise run into the next header line. A carriage return lost
            // the same way is not put back.
            if (!out.empty() && out.back() != '\n' && line.back() == '\n')
                out += "\n";
            SecureString<std::string>::Reset(line);
            line = out;
        }
        masked += line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return masked;
}
} // namespace

// Each exit on an error before the gateway check goes through finishFailedConnect, which sets the
// response type and takes the Connection header off again. A zero return means that a gateway
// answered; whether the user is logged on has to be read from the response type.
long ConnectIfc::connect(ConnectIfcData& data)
{
    data.setResponseType(RESPONSE_FAILED);
    data.setOrigURL();
    unsigned int authTimeout = 30;
    // Read before changeHttpRequestType can alter the operation, and passed on by the failures
    // that occur before a request is sent.
    const Operation firstOpcode = data.getOpcode();
    long rc = 0;
    if (m_state != STATE_IDLE) {
        rc = CONNECTIFC_ERROR_ALREADY_CONNECTED;
        HVX_LOG_ERROR("ConnectIfc::connect", rc);
        return finishFailedConnect(data, rc, firstOpcode);
    }
    if ((rc = initTransportData(data, authTimeout)) != 0) {
        HVX_LOG_ERROR("ConnectIfc::initTransportData", rc);
        return finishFailedConnect(data, rc, firstOpcode);
    }
    m_transport->SetCertificatePins(data.m_certificatePins);
    if (!data.m_aggAuthFlag.empty() && (rc = changeHttpRequestType(data, false)) != 0) {
        HVX_LOG_ERROR("ConnectIfc::changeHttpRequestType", rc);
        return finishFailedConnect(data, rc, firstOpcode);
    }
    if (data.m_bClientAuthCertNeeded)
        m_transport->SetClientAuthCertNeeded();
    if ((rc = m_transport->AddRequestHeader(kConnectionHeader, "close", false)) != 0) {
        HVX_LOG_ERROR("CTransport::AddRequestHeader", rc);
        return finishFailedConnect(data, rc, firstOpcode);
    }
    // "Connection: close" asks the server to drop the connection after its reply. With a posture
    // token the header is taken off again before the token check, so the first request does not
    // carry it.
    if (data.hasQDKToken()) {
        if ((rc = m_transport->RemoveLastFromRequestHeader(kConnectionHeader)) != 0) {
            HVX_LOG_ERROR("CTransport::RemoveLastFromRequestHeader", rc);
            return finishFailedConnect(data, rc, firstOpcode);
        }
        if ((rc = runPostureCheck(data)) != 0)
            return finishFailedConnect(data, rc, firstOpcode);
    }

    // Read again, because the request type may have changed above. This value decides between GET
    // and POST, and finishFailedConnect needs the operation really sent to judge an empty reply.
    const Operation opcode = data.getOpcode();
    rc = sendThroughProxies(data, authTimeout, opcode == OPERATION_GET);
    if (rc == 0) {
        // Both calls work on the gateway's first answer and so come before handleRedirects, whose
        // further requests can replace the response held by the transport.
        SetAggregateAuthFlag(data, m_transport->GetResponseHeader());
        notifyAcceptableServer(data);
        if ((rc = handleRedirects(data)) != 0)
            HVX_LOG_ERROR("ConnectIfc::handleRedirects", rc);
    }
    if (rc != 0)
        return finishFailedConnect(data, rc, opcode);

    // Set before the product header is checked; refuseForeignGateway puts the state back to
    // STATE_IDLE, so a refused gateway does not leave send usable.
    m_state = STATE_CONNECTED;
    if (m_transport->IsClientAuthCertNeeded())
        data.m_bClientAuthCertNeeded = true;
    // The value "1" marks the client certificate as refused. The type set here survives the switch
    // to RESPONSE_CONNECTED in completeExchange, which leaves a certificate request alone.
    std::string certFailed;
    if (getCookie(COOKIE_CLIENT_CERT_AUTH_FAILED, certFailed) && certFailed == "1")
        data.setResponseType(RESPONSE_REQUEST_CLIENT_CERT);
    // After redirects the peer may differ from the address first asked for, so later requests
    // start from where the dialogue ended up.
    data.setRequestURL(m_transport->GetPeerURL());

    // A failed removal is logged and no more, as the exchange itself has succeeded.
    if (const long removed = m_transport->RemoveLastFromRequestHeader(kConnectionHeader))
        HVX_LOG_ERROR("CTransport::RemoveLastFromRequestHeader", removed);
    // The product header is demanded for PROTOCOL_TYPE_SSL alone; with another protocol type the
    // exchange is completed without this test.
    if (data.m_protocolType == PROTOCOL_TYPE_SSL && !m_transport->GetResponseHeader().hasVeltraneHeader()) {
        refuseForeignGateway(data);
        return CTRANSPORT_ERROR_NON_VELTRANE_GATEWAY;
    }
    completeExchange(data);
    return 0;
}

// Checks the posture token before the first request.
long ConnectIfc::runPostureCheck(ConnectIfcData& data)
{
    // The detailed code goes to the log, while the caller gets one uniform code, which
    // finishFailedConnect turns into RESPONSE_QDK_FAILED. The token data is cleared, so
    // hasQDKToken should not be relied on after a failure.
    const auto failed = [&data](long rc) {
        HVX_LOG_RC('E', "ConnectIfc::checkQDKTokenValidity", rc, "QDK Token Validation failed.");
        data.clearQDKData();
        return CONNECTIFC_ERROR_QDK_TOKEN_INVALID;
    };
    HVX_LOG_DEBUG('I', "Validating QDK Token.");
    long rc = checkQDKTokenValidity(data);
    if (rc != 0)
        return failed(rc);
    if (data.isQDKTokenVerified()) {
        HVX_LOG_DEBUG('I', "QDK Token validated successfully.");
        return 0;
    }
    HVX_LOG_DEBUG('I', "QDK Event Fired, proceeding to authentication.");
    // A zero result without a verified token is no failure yet: unless verification alone was
    // asked for, the first request goes out, and send checks a still unverified token before its
    // own request. In verify-only mode a second check must succeed here.
    if (data.getVerifyQDKTokenOnly() == 0)
        return 0;
    HVX_LOG_DEBUG('I', "Validating QDK Token.");
    rc = checkQDKTokenValidity(data);
    if (rc != 0 || !data.isQDKTokenVerified())
        return failed(rc != 0 ? rc : CONNECTIFC_ERROR_QDK_TOKEN_INVALID);
    HVX_LOG_DEBUG('I', "QDK Token validated successfully.");
    return 0;
}

// Builds the request string afresh on each call, so each proxy tried, and the direct attempt after
// them, gets its own copy.
long ConnectIfc::sendFirstRequest(ConnectIfcData& data, unsigned int authTimeout, bool useGet)
{
    SecureString<std::string> request = getRequestString(data, "&", 1);
    return sendRequest(data, data.getRequestURL(), static_cast<int>(authTimeout), true, useGet, request);
}

// Three sources are tried in order: a proxy already set in the data, the public proxy list, and a
// direct connection. A proxy set in the data is binding: if it fails, its error is returned
// without trying the list or going direct.
long ConnectIfc::sendThroughProxies(ConnectIfcData& data, unsigned int authTimeout, bool useGet)
{
    long rc = 0;
    if (data.hasProxy()) {
        if (data.getProxy()->getProxyType() == PROXY_TYPE_NONE)
            return sendDirect(data, authTimeout, useGet, false);
        if ((rc = m_transport->SetProxy(data.getProxy())) != 0) {
            HVX_LOG_ERROR("CTransport::SetProxy", rc);
            return rc;
        }
        rc = sendFirstRequest(data, authTimeout, useGet);
        // Gives the demand for credentials its own code, so that finishFailedConnect can ask the
        // user for them instead of reporting a plain HTTP error.
        if (rc == CTRANSPORT_ERROR_HTTP_RETURNED_ERROR && m_transport->GetResponseHeader().isProxyAuthRequest())
            rc = CONNECTIFC_ERROR_PROXY_AUTH_REQUIRED;
        if (rc != 0)
            HVX_LOG_ERROR("ConnectIfc::sendRequest", rc);
        return rc;
    }

    // From here on, each way out has to call releaseInstance once to match this acquire.
    CPublicProxies* proxies = CPublicProxies::acquireInstance();
    if (proxies == nullptr) {
        HVX_LOG_ERROR("CPublicProxies::acquireInstance", kPublicProxiesNoInstance);
        return kPublicProxiesNoInstance;
    }
    if (proxies->GetState() != CProxyCommonInfo::STATE_SERVERS_FOUND) {
        proxies->releaseInstance();
        return sendDirect(data, authTimeout, useGet, false);
    }
    // One ProxyIfc is stored in the data and refilled for each list entry. When the loop stops on
    // an error, the data therefore still describes the proxy that caused it, which is what a
    // request for credentials needs.
    data.setProxy(new (std::nothrow) ProxyIfc(PROXY_TYPE_BASIC, false));
    if (!data.hasProxy()) {
        proxies->releaseInstance();
        HVX_LOG_ERROR("new", CONNECTIFC_ERROR_MEMALLOC_FAILED);
        return CONNECTIFC_ERROR_MEMALLOC_FAILED;
    }
    bool restart = true;
    bool proxyFailed = false;
    while (proxies->NextProxyServer(restart)) {
        const CProxyServer& server = proxies->GetCurProxyServer();
        ProxyIfc* proxy = data.getProxy();
        // The numeric address is preferred, and the name serves when the entry has no address.
        proxy->m_host = server.m_address.isZero() ? server.m_name : std::string(server.m_address.getIPAddrStr());
        proxy->m_port = std::to_string(server.m_port);
        if ((rc = m_transport->SetProxy(proxy)) != 0) {
            HVX_LOG_ERROR("CTransport::SetProxy", rc);
            proxies->releaseInstance();
            return rc;
        }
        rc = sendFirstRequest(data, authTimeout, useGet);
        if (rc == 0) {
            proxies->SetState(CProxyCommonInfo::STATE_SERVERS_FOUND);
            proxies->releaseInstance();
            return 0;
        }
        const std::string description = "connection via proxy [" + proxy->m_host + "]:" + proxy->m_port;
        const bool authRequest = m_transport->GetResponseHeader().isProxyAuthRequest();
        if (NextProxyMayHelp(rc, authRequest)) {
            HVX_LOG_RC('W', "ConnectIfc::sendRequest", rc, "%s", description.c_str());
            proxyFailed = true;
            continue;
        }
        // An HTTP error gets this far just when the proxy wants credentials, since
        // NextProxyMayHelp has already sent the other HTTP errors on to the next entry.
        if (rc == CTRANSPORT_ERROR_HTTP_RETURNED_ERROR) {
            rc = CONNECTIFC_ERROR_PROXY_AUTH_REQUIRED;
            HVX_LOG_RC('E', "ConnectIfc::sendRequest", rc, "%s", description.c_str());
        } else {
            HVX_LOG_RC('E', "ConnectIfc::sendRequest", rc, "%s", description.c_str());
        }
        proxies->releaseInstance();
        return rc;
    }
    // Reached when the list is used up. The last proxy's error is dropped and the direct attempt
    // decides the result; proxyFailed stays false if the list gave no entry at all, and then no
    // fallback is logged.
    proxies->SetState(CProxyCommonInfo::STATE_SERVERS_FOUND);
    proxies->releaseInstance();
    return sendDirect(data, authTimeout, useGet, proxyFailed);
}

// Records "no proxy" in the data as well as in the transport. While that record stands,
// sendThroughProxies takes its direct branch at once and does not walk the public list again.
long ConnectIfc::sendDirect(ConnectIfcData& data, unsigned int authTimeout, bool useGet, bool afterProxyFailure)
{
    data.clearProxy();
    data.setProxy(new (std::nothrow) ProxyIfc(PROXY_TYPE_NONE, false));
    long rc = m_transport->SetNoProxy();
    if (rc != 0) {
        HVX_LOG_ERROR("CTransport::SetNoProxy", rc);
        return rc;
    }
    if (afterProxyFailure) {
        const CIPAddr& primary = data.getPeerPrimaryAddr();
        HVX_LOG_DEBUG('W', "Falling back to direct connect to %s at IP address %s", data.getHost().c_str(),
                      primary.isZero() ? "" : primary.getIPAddrStr());
    }
    rc = sendFirstRequest(data, authTimeout, useGet);
    if (rc != 0)
        HVX_LOG_ERROR("ConnectIfc::sendRequest", rc);
    return rc;
}

// A gateway that answered without the product header is not one of ours:
// what it sent is logged for diagnosis, without cookie values, the query and
// most of the body.
void ConnectIfc::refuseForeignGateway(ConnectIfcData& data)
{
    const CWipedBuffer& body = m_transport->GetResponseData();
    // Built from pointer and length, since the body need not end in a NUL. A body of 1500 bytes
    // gives its first 1024 and a note of 476 more; one of exactly 1024 is quoted whole without a
    // note.
    std::string quoted(reinterpret_cast<const char*>(body.data()),
                       body.size() < kQuotedBodyLimit ? body.size() : kQuotedBodyLimit);
    if (body.size() > kQuotedBodyLimit)
        quoted += "\n[" + std::to_string(body.size() - kQuotedBodyLimit) + " more bytes not shown]";
    const std::string masked = AggAuth::Mask(quoted);
    SecureString<std::string>::Reset(quoted);
    const std::string headers = MaskCookieValues(m_transport->GetRawResponseHeader());
    HVX_LOG_DEBUG('E', "Non-Veltrane gateway detected.\nRequest URL: %s\nResponse:\n%s\nResponse headers:\n%s\n",
                  WithoutQuery(m_transport->GetPeerURL()).c_str(), masked.c_str(), headers.c_str());
    // Undoes the STATE_CONNECTED set by connect, so that a new connect is accepted.
    m_state = STATE_IDLE;
    data.setResponseType(RESPONSE_FAILED);
    data.setLastError(TranslateStatusCode(CTRANSPORT_ERROR_NON_VELTRANE_GATEWAY),
                      CTRANSPORT_ERROR_NON_VELTRANE_GATEWAY, false);
}

// Turns a result code into the response type the caller acts on and returns the same code. Most
// cases fall through to the translated last error at the end; those that return early do so to
// keep an error text of their own.
long ConnectIfc::finishFailedConnect(ConnectIfcData& data, long result, Operation firstOpcode)
{
    // The transport may be missing if its setup failed. Where it exists, the Connection header
    // must go, or it would ride on later requests.
    if (m_transport) {
        if (const long removed = m_transport->RemoveLastFromRequestHeader(kConnectionHeader))
            HVX_LOG_ERROR("CTransport::RemoveLastFromRequestHeader", removed);
    }
    switch (result) {
    case CONNECTIFC_ERROR_QDK_TOKEN_INVALID:
        data.setResponseType(RESPONSE_QDK_FAILED);
        break;
    case CONNECTIFC_ERROR_PROXY_AUTH_REQUIRED: {
        if (!data.hasProxy())
            data.setProxy(new (std::nothrow) ProxyIfc(PROXY_TYPE_BASIC, false));
        if (data.hasProxy() && m_transport) {
            // A scheme other than Basic or NTLM leaves the proxy type as it was; the realm is
            // looked up for the chosen scheme in each case.
            const std::string scheme = m_transport->PickProxyAuthScheme();
            if (scheme == "Basic")
                data.getProxy()->setProxyType(PROXY_TYPE_BASIC);
            else if (scheme == "NTLM")
                data.getProxy()->setProxyType(PROXY_TYPE_NTLM);
            data.getProxy()->m_realm = m_transport->GetResponseHeader().getProxyAuthRealm(scheme);
        }
        data.setResponseType(RESPONSE_REQUEST_PROXY_AUTH);
        m_state = STATE_IDLE;
        data.m_contentType = CONTENT_XML;
        break;
    }
    case CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT:
        // processNotifyAgentConnectResponse has already stored the type and text that belong to
        // the agent's stop reason, and the generic message below would overwrite them.
        return result;
    case CONNECTIFC_ERROR_REDIRECT_NOT_HANDLED:
        data.setResponseType(RESPONSE_INTERNAL_ERROR);
        break;
    case CTRANSPORT_ERROR_HOST_RESOLUTION:
    case CTRANSPORT_ERROR_CONNECT_FAILED:
    case CTRANSPORT_ERROR_TIMEOUT:
        data.setResponseType(RESPONSE_HOST_UNREACHABLE);
        break;
    case CTRANSPORT_ERROR_EMPTY_REPLY:
        // An empty reply to a POST switches the request type and reports failure; no second
        // request is sent here. After any other operation the host counts as unreachable.
        if (firstOpcode == OPERATION_POST) {
            if (const long rc = changeHttpRequestType(data, true))
                HVX_LOG_ERROR("ConnectIfc::changeHttpRequestType", rc);
            data.setResponseType(RESPONSE_FAILED);
        } else {
            data.setResponseType(RESPONSE_HOST_UNREACHABLE);
        }
        break;
    case CTRANSPORT_ERROR_NON_FIPS_SERVER_CERT: {
        data.setResponseType(RESPONSE_SERVER_CERT_ERROR);
        std::string reasons;
        // The reason bits become one text line each and stand as the last error in place of the
        // translated code, hence the early return.
        const unsigned int bits = m_transport ? m_transport->getCertConfirmReasons() : 0;
        for (const std::string& reason : CCertStore::GetFIPSReasonStrings(bits))
            reasons += reason + "\n";
        data.setLastError(reasons.c_str(), GLOBAL_ERROR_UNKNOWN, false);
        return result;
    }
    case CTRANSPORT_ERROR_PEER_CERT:
    case CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED:
    case CTRANSPORT_ERROR_CERTIFICATE_SECURITY_THREAT_DETECTED:
    case CTRANSPORT_ERROR_NSS_INIT_FAILED:
    case CTRANSPORT_ERROR_NO_CERT_STORE:
    case CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_ALWAYS_ON:
    case CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_SBL:
    case CTRANSPORT_ERROR_VERIFY_CERT_PIN_CHECK_FAILED:
        data.setResponseType(RESPONSE_SERVER_CERT_ERROR);
        break;
    case CTRANSPORT_ERROR_PEER_CERT_REJECTED:
        data.setResponseType(RESPONSE_PEER_CERT_REJECTED);
        break;
    case CTRANSPORT_ERROR_SSL_HANDSHAKE:
        data.setResponseType(RESPONSE_TLS_HANDSHAKE_FAILED);
        break;
    case CTRANSPORT_ERROR_USER_CERT_PASSWORD:
        data.setResponseType(RESPONSE_REQUEST_CLIENT_CERT_PIN);
        break;
    case CTRANSPORT_ERROR_USER_CERT_SIGNHASH:
        data.setResponseType(RESPONSE_CLIENT_CERT_SIGNING_FAILED);
        break;
    default:
        data.setResponseType(RESPONSE_FAILED);
        break;
    }
    data.setLastError(TranslateStatusCode(result), result, false);
    return result;
}

// Unlike connect, it leaves m_state alone on failure, so the dialogue can go on with another send.
// Proxies are not chosen again here.
long ConnectIfc::send(ConnectIfcData& data)
{
    data.setResponseType(RESPONSE_FAILED);
    unsigned int authTimeout = 30;
    long rc = 0;
    // Clears what an earlier answer left in the data, so that a failed request is not read
    // together with the previous response.
    const auto finish = [&data](long result) {
        data.clearResponseString();
        data.m_contentType = CONTENT_UNKNOWN;
        data.setLastError(TranslateStatusCode(result), result, false);
        return result;
    };
    if (m_state != STATE_CONNECTED && m_state != STATE_AUTHENTICATED) {
        HVX_LOG_ERROR("ConnectIfc::send", CONNECTIFC_ERROR_NOT_CONNECTED);
        return finish(CONNECTIFC_ERROR_NOT_CONNECTED);
    }
    if ((rc = initTransportData(data, authTimeout)) != 0) {
        HVX_LOG_ERROR("ConnectIfc::initTransportData", rc);
    } else if (hasCookie(COOKIE_AUTH) && !peerIsGateway(data)) {
        HVX_LOG_ERROR("ConnectIfc::send", CONNECTIFC_ERROR_HOST_CHANGED);
        return finish(CONNECTIFC_ERROR_HOST_CHANGED);
    } else {
        if (data.hasQDKToken() && !data.isQDKTokenVerified()) {
            HVX_LOG_DEBUG('I', "Validating QDK Token.");
            rc = checkQDKTokenValidity(data);
            if (rc != 0 || !data.isQDKTokenVerified()) {
                HVX_LOG_RC('E', "ConnectIfc::checkQDKTokenValidity", rc != 0 ? rc : CONNECTIFC_ERROR_QDK_TOKEN_INVALID,
                           "QDK Token Validation failed.");
                data.clearQDKData();
                data.setResponseType(RESPONSE_QDK_FAILED);
                return finish(CONNECTIFC_ERROR_QDK_TOKEN_INVALID);
            }
            HVX_LOG_DEBUG('I', "QDK Token validated successfully.");
        }
        {
            // The inner block ends the life of the request string as soon as it is sent, before
            // redirects are followed.
            SecureString<std::string> request = getRequestString(data, "&", 1);
            rc = sendRequest(data, data.getRequestURL(), static_cast<int>(authTimeout), true,
                             data.getOpcode() == OPERATION_GET, request);
        }
        // The steps form a chain in which the first failure decides rc. Its last two put the
        // transport back to GET with an empty body, so the next use does not repeat this request's
        // data; if either fails, the whole send is reported as failed.
        if (rc != 0) {
            HVX_LOG_ERROR("ConnectIfc::sendRequest", rc);
        } else if ((rc = handleRedirects(data)) != 0) {
            HVX_LOG_ERROR("ConnectIfc::handleRedirects", rc);
        } else if ((rc = m_transport->SetUseHttpGet(true)) != 0) {
            HVX_LOG_ERROR("CTransport::SetUseHttpGet", rc);
        } else if ((rc = m_transport->SetRequestString("")) != 0) {
            HVX_LOG_ERROR("CTransport::SetRequestString", rc);
        }
    }
    if (rc == 0) {
        std::string certFailed;
        if (getCookie(COOKIE_CLIENT_CERT_AUTH_FAILED, certFailed) && certFailed == "1")
            data.setResponseType(RESPONSE_REQUEST_CLIENT_CERT);
        data.setRequestURL(m_transport->GetPeerURL());
        completeExchange(data);
        return 0;
    }
    switch (rc) {
    case CONNECTIFC_ERROR_QDK_TOKEN_INVALID:
        data.setResponseType(RESPONSE_QDK_FAILED);
        break;
    case CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT:
        // As in finishFailedConnect, the type and text stored for the agent's stop reason must
        // survive, so finish is skipped.
        return rc;
    case CONNECTIFC_ERROR_REDIRECT_NOT_HANDLED:
        data.setResponseType(RESPONSE_INTERNAL_ERROR);
        break;
    case CTRANSPORT_ERROR_HOST_RESOLUTION:
    case CTRANSPORT_ERROR_CONNECT_FAILED:
    case CTRANSPORT_ERROR_TIMEOUT:
        data.setResponseType(RESPONSE_HOST_UNREACHABLE);
        break;
    // Here a bad server certificate gives RESPONSE_FAILED, whereas connect reports
    // RESPONSE_SERVER_CERT_ERROR for the same code.
    case CTRANSPORT_ERROR_PEER_CERT:
        HVX_LOG_RC('W', "ConnectIfc::sendRequest", rc, "Unable to validate Server certificate.");
        data.setResponseType(RESPONSE_FAILED);
        break;
    case CTRANSPORT_ERROR_SSL_HANDSHAKE:
        data.setResponseType(RESPONSE_TLS_HANDSHAKE_FAILED);
        break;
    case CTRANSPORT_ERROR_USER_CERT_SIGNHASH:
        data.setResponseType(RESPONSE_CLIENT_CERT_SIGNING_FAILED);
        break;
    default:
        data.setResponseType(RESPONSE_FAILED);
        break;
    }
    return finish(rc);
}

void ConnectIfc::storeTextResponse(ConnectIfcData& data)
{
    // For a body that is not text, the response string is left as it was.
    if (!m_transport->GetResponseHeader().isContentTypeText())
        return;
    const CWipedBuffer& body = m_transport->GetResponseData();
    SecureString<std::string> text(reinterpret_cast<const char*>(body.data()), body.size());
    data.setResponseString(text);
}

// Settles the response type in rising priority: connected, client certificate wanted, user
// authenticated. Callers must enter with RESPONSE_FAILED or RESPONSE_REQUEST_CLIENT_CERT, since
// any other type is replaced by RESPONSE_CONNECTED.
void ConnectIfc::completeExchange(ConnectIfcData& data)
{
    // Without the aggregate flag, a needed but absent client certificate is turned into a request
    // for one. With the flag set, this shortcut is skipped and the answer counts as connected.
    if (data.m_aggAuthFlag.empty() && data.m_bClientAuthCertNeeded && !data.hasClientAuthCert() &&
        data.getResponseType() == RESPONSE_FAILED)
        data.setResponseType(RESPONSE_REQUEST_CLIENT_CERT);
    if (data.getResponseType() != RESPONSE_REQUEST_CLIENT_CERT)
        data.setResponseType(RESPONSE_CONNECTED);
    storeTextResponse(data);
    convertContentTypeToXML(data);

    // A value that could break a header line is never kept: it would travel
    // back in one.
    SecureString<std::string> auth;
    if (getCookie(COOKIE_AUTH, auth)) {
        if (!IsHeaderValueSafe(auth, true)) {
            HVX_LOG_RC('E', "ConnectIfc::IsHeaderValueSafe", CONNECTIFC_ERROR_BAD_PARAMETER,
                       "The session cookie holds a line break or NUL; it is not kept.");
        } else {
            HVX_LOG_DEBUG('I', "Auth Cookie acquired");
            data.setAuthCookie(auth);
            // Replaces even a pending certificate request, as a kept session cookie means that the
            // logon succeeded.
            data.setResponseType(RESPONSE_USER_AUTHENTICATED);
            SecureString<std::string> config;
            if (getCookie(COOKIE_CONFIG, config)) {
                if (!IsHeaderValueSafe(config, true)) {
                    HVX_LOG_RC('E', "ConnectIfc::IsHeaderValueSafe", CONNECTIFC_ERROR_BAD_PARAMETER,
                               "The configuration cookie holds a line break or NUL; it is not kept.");
                } else {
                    HVX_LOG_DEBUG('I', "Config Cookie acquired");
                    data.setConfigCookie(config);
                    // Needs both cookies: with the session cookie alone the response type says
                    // authenticated, but m_state stays as it was. The configuration cookie stored
                    // here is the one requestLogout later demands.
                    m_state = STATE_AUTHENTICATED;
                }
            }
        }
    }
    // Clears the error of an earlier attempt, so that success is not reported beside an old
    // message.
    data.setLastError(nullptr, 0, false);
}
