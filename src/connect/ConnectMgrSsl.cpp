// The SSL connect: the agent is told which gateway the library is about to
// contact, its answer is applied, the first request goes out (through the
// library's own exchange or through the agent), and a reply that asks for a
// fresh connection is sent again over one.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/HostProfile.h"
#include "crypto/CertResultCodes.h"
#include "gateway/CertObj.h"
#include "gateway/ConnectIfcData.h"
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "gateway/ConnectIfc.h"
#include "connect/SDIMgr.h"
#include "proxy/CPublicProxies.h"
#include "net/URL.h"

namespace {
// The host of a URL built from text, without the port: for a bracketed IPv6
// literal only the colon right after the bracket introduces the port.
std::string HostWithoutPort(const std::string& text)
{
    // The result names a host and nothing else. "gw.example.com:8443" is cut at index 14 and gives
    // "gw.example.com"; a host without a port comes back whole, and an empty host stays empty.
    std::string host = URL(text).getHostFragment();
    size_t colon = std::string::npos;
    if (!host.empty() && host[0] == '[') {
        // For "[2001:db8::1]:443" the closing bracket is at index 12 and the port colon at 13, so
        // the first 13 characters, "[2001:db8::1]", are kept. When nothing follows the bracket,
        // colon stays npos and the colons inside the address are left alone.
        const size_t bracket = host.find(']');
        if (bracket != std::string::npos && bracket + 1 < host.size() && host[bracket + 1] == ':')
            colon = bracket + 1;
    } else {
        // An IPv6 literal has to arrive in brackets: a bare one would be cut at its first colon
        // here.
        colon = host.find(':');
    }
    return colon == std::string::npos ? host : host.substr(0, colon);
}
} // namespace

// Asks the agent about hostAddress, stores its answer in m_agentConnectResponse and applies it at
// once through processNotifyAgentConnectResponse. The answer outlives this call, so connect can
// apply it a second time without asking again.
long ConnectMgr::NotifyAgentOfConnectHostCB(const std::string& hostAddress, bool useProxies)
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 1, "Notifying Agent of connect host '%s'", hostAddress.c_str());
    const std::string protocol = m_ConnectIfcData.m_protocolType == PROTOCOL_TYPE_IPSEC ? HostProfile::ProtocolIPsec
                                                                                       : HostProfile::ProtocolSSL;
    long rc = m_AgentIfc.notifyAgentOfConnectHost(hostAddress, getActiveProfile(), protocol, useProxies);
    if (rc != 0) {
        CAppLog::LogMessage(MID_QRNAPI_E_NO_CONNECT_NOTIFY_RESPONSE, hostAddress.c_str());
        // Marking the stored answer invalid keeps an earlier gateway's answer from being applied
        // to this one; the call below then returns CONNECTMGR_ERROR_NO_RESPONSE_FROM_AGENT.
        m_agentConnectResponse.valid = false;
    } else {
        m_agentConnectResponse = m_AgentIfc.getAgentConnectNotifyResponse();
    }
    rc = processNotifyAgentConnectResponse(useProxies);
    if (rc == 0) {
        // The opening document is built only after the agent's answer has been applied, because
        // that step also hands the device details to AggAuth.
        m_ConnectIfcData.m_aggAuthRequest = m_AggAuth.CreateInitXMLusingCachedAggAuthVersion();
        m_ConnectIfcData.m_bUsePeerPrimaryAddr = true;
        SetConnectHostFqdn(hostAddress);
        return 0;
    }
    // A denial is an expected outcome that connect handles itself, so it is not logged as an
    // error.
    if (rc != CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT)
        HVX_LOG_ERROR("ConnectMgr::processNotifyAgentConnectResponse", rc);
    // The host name is recorded after a denial or another failure too, but not when the agent gave
    // no answer about this host.
    if (rc != CONNECTMGR_ERROR_NO_RESPONSE_FROM_AGENT)
        SetConnectHostFqdn(hostAddress);
    return rc;
}

// Applies the stored answer in a fixed order: old proxies out, device details, new proxies, then
// the exchange, which decides whether the connect may continue. It is called both for a fresh
// answer and for one being reused, so it must work when run repeatedly on the same data.
long ConnectMgr::processNotifyAgentConnectResponse(bool useProxies)
{
    // The proxy list belongs to one answer. It is released before anything else, so the early
    // return for an invalid answer leaves no proxies of the previous gateway behind.
    if (m_pPublicProxies != nullptr) {
        m_pPublicProxies->releaseInstance();
        m_pPublicProxies = nullptr;
    }
    const IConnectAgent::AGENT_NOTIFY_CONNECT_RESPONSE& answer = m_agentConnectResponse;
    if (!answer.valid) {
        HVX_LOG_RC('E', "ConnectMgr::processNotifyAgentConnectResponse", CONNECTMGR_ERROR_NO_RESPONSE_FROM_AGENT,
                   "Invalid agent response");
        // After this error connect skips the exchange but still calls processIfcData, so the
        // record needs a response type that belongs to this failure and not to an earlier reply.
        m_ConnectIfcData.setResponseType(static_cast<ResponseType>(32));
        return CONNECTMGR_ERROR_NO_RESPONSE_FROM_AGENT;
    }
    AggAuth::SetPXIdexParameters({{"platform-version", answer.platformVersion},
                                  {"device-type", answer.deviceType},
                                  {"unique-id", answer.deviceUniqueId},
                                  {"unique-id-global", answer.deviceGlobalUniqueId},
                                  {"computer-name", answer.deviceName}},
                                 answer.macAddresses);
    // With no proxies wanted or none named, m_pPublicProxies stays null.
    if (useProxies && !answer.proxyString.empty()) {
        if (m_pPublicProxies == nullptr) {
            const long rc = CPublicProxies::CreateSingletonInstance(m_pPublicProxies, nullptr);
            if (rc != 0) {
                HVX_LOG_RC('W', "CPublicProxies::createSingletonInstance", rc, nullptr);
                return rc;
            }
        }
        const long rc = m_pPublicProxies->AddProxyServersToList(answer.proxyString, true);
        if (rc != 0) {
            HVX_LOG_ERROR("CPublicProxies::AddProxyServersToListFromString", rc);
            return rc;
        }
    }
    // The exchange gets the answer last. After connect has dropped an exchange for a new
    // connection, this is where the next one learns the addresses, proxies and keys again.
    ConnectIfc* exchange = getConnectIfc();
    if (exchange == nullptr)
        return CONNECTMGR_ERROR_NULL_POINTER;
    const long rc = exchange->processNotifyAgentConnectResponse(
        answer.connectContinue, answer.connectStopReason, answer.primaryHostIpAddress, answer.secondaryHostIpAddress,
        answer.proxyString, answer.strapPublicKey, answer.strapDhPublicKey, answer.hostRequiresProxyWithAlwaysOn,
        answer.hostMightRequireProxyWithAlwaysOn, useProxies, m_ConnectIfcData);
    if (rc != 0 && rc != CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT)
        HVX_LOG_ERROR("ConnectIfc::processNotifyAgentConnectResponse", rc);
    return rc;
}

// The version is already in the record's prepared document, for every connection of the loop.
bool ConnectMgr::connect(const std::string& host, bool notifyAgent, AGGAUTH_VERSION)
{
    // target and notify change on each turn of the loop, while host keeps the caller's value.
    std::string target = host;
    bool notify = notifyAgent;
    // A gateway that keeps asking for a new connection without a reply for
    // the user ends the attempt as a failed reply does.
    for (unsigned connections = 1;; ++connections) {
        if (isAttemptEnded()) {
            HVX_LOG_DEBUG('I', "The connect attempt was stopped or cancelled; %s is not contacted.", target.c_str());
            return false;
        }
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 2, "Connecting to host '%s', Notify Agent '%s'",
                        target.c_str(), notify ? "YES" : "NO");
        long rc = 0;
        if (notify) {
            rc = NotifyAgentOfConnectHostCB(hostAddressFromName(target), true);
        } else {
            // The gateway is the one already announced, or the caller wants no notice, so the
            // stored answer is applied again without asking the agent.
            rc = processNotifyAgentConnectResponse(true);
            if (rc != 0 && rc != CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT)
                HVX_LOG_ERROR("ConnectMgr::processNotifyAgentConnectResponse", rc);
        }
        // This kind of denial is temporary: the attempt waits and is then made again as a new
        // connect request, with nothing shown to the user here.
        if (rc == CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT &&
            m_agentConnectResponse.connectStopReason == CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_STOP_WITHOUT_MESSAGE) {
            HVX_LOG_DEBUG('I', "Delaying the SSL VPN connection as the management tunnel is terminating");
            // A false result means that the wait did not run its course, so no new request may
            // follow.
            if (!pauseAttempt(MGMT_TUNNEL_DELAY_MS))
                return false;
            // The current request is marked as finished before the next one is made. The new
            // request starts from getConnectHost(), so a target reached through this loop is given
            // up along with the loop's count.
            setConnectRequestActive(false);
            return connectRequest(getConnectHost(), m_ClientCallsCB.isUsingEventModel(), true);
        }
        // The attempt can be stopped while the agent is being asked, so the state is read again
        // before the gateway is contacted.
        if (isAttemptEnded()) {
            HVX_LOG_DEBUG('I', "The connect attempt was stopped or cancelled; %s is not contacted.", target.c_str());
            return false;
        }
        // Just two results keep the gateway from being contacted, a missing answer and a denial.
        // Both still go on to processIfcData below, which turns them into the outcome.
        if (rc != CONNECTMGR_ERROR_NO_RESPONSE_FROM_AGENT && rc != CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT) {
            m_ClientCallsCB.setStandaloneConnection(true);
            setConnectionType(CONNECTION_TYPE_SSL);
            m_pSDIMgr->reset(SDIMgr::RESET_ALL);
            m_ConnectIfcData.setOpcode(OPERATION_GET);
            // This replaces the value NotifyAgentOfConnectHostCB set, so the choice held in
            // m_bUsePrimaryAddress counts for the exchange.
            m_ConnectIfcData.m_bUsePeerPrimaryAddr = m_bUsePrimaryAddress;
            // Decided once per connection and before the first request. doConnectIfcConnect reads
            // the flag for later sends as well, and cleanAfterConnect uses it to tell whether the
            // agent has something to clean up.
            m_bAgentConnectNeeded = m_ConnectIfcData.m_protocolType == PROTOCOL_TYPE_IPSEC ||
                                    certNeedsAgentConnect(m_ConnectIfcData.getClientAuthCert());
            // A nonzero result here means that there was no exchange object at all. A request that
            // failed on its way also returns 0 and is judged by processIfcData.
            rc = doConnectIfcConnect(false);
            if (rc != 0) {
                HVX_LOG_ERROR("ConnectMgr::doConnectIfcConnect", rc);
                return false;
            }
        }
        if (!processIfcData()) {
            HVX_LOG_DEBUG('E', "ConnectMgr::processIfcData failed");
            return false;
        }
        if (!m_ConnectIfcData.m_bNewConnectionNeeded)
            return true;
        if (connections >= MAX_NEW_CONNECTIONS) {
            HVX_LOG_RC('E', "ConnectMgr::connect", CONNECTMGR_ERROR_UNEXPECTED,
                       "%s asked for a new connection %u times in a row; giving up", target.c_str(), connections);
            m_connectFailureKind = CONNECT_FAILURE_KIND_GATEWAY;
            errorNotice("Connection attempt has failed.", true, "");
            return false;
        }

        // The old exchange goes first, so the next turn cannot send over the connection the
        // gateway wants replaced.
        dropConnectIfc();
        const std::string asked = HostWithoutPort(hostAddressFromName(target));
        std::string next = URL(m_ConnectIfcData.getURL()).getHostFragment();
        // The agent is asked again only when the host changes. If "gw.example.com:8443" was asked
        // and the record now names "gw.example.com", the ports are left out of the comparison,
        // notify becomes false and the stored answer serves again.
        notify = asked != next;
        // A new host is announced with its port, for example "gw2.example.com:8443". For an
        // unchanged host the port can be left off, because target then serves just the log and the
        // next comparison.
        if (notify && m_ConnectIfcData.hasPort()) {
            // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic push
            #pragma GCC diagnostic ignored "-Wrestrict"
            #endif
            next += ":" + m_ConnectIfcData.getPort();
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic pop
            #endif
        }
        target = next;
        // Suppression set during one connection must not silence the errors of the next.
        m_ClientCallsCB.unsetOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
    }
}

// Sends the record's request, either as the opening connect or, with send true, over the existing
// connection. Failures of the transfer are logged and still return 0: callers such as connect and
// resendAuthPollRequest take the verdict from processIfcData.
long ConnectMgr::doConnectIfcConnect(bool send)
{
    if (m_bAgentConnectNeeded) {
        const long rc = connectViaAgent(send ? AgentConnectRequestSend : AgentConnectRequestConnect);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::connectViaAgent", rc);
        return 0;
    }
    ConnectIfc* exchange = getConnectIfc();
    if (exchange == nullptr) {
        HVX_LOG_ERROR("ConnectMgr::getConnectIfc", CONNECTMGR_ERROR_NULL_POINTER);
        errorNotice("Failed to initialize connection subsystem.", false, "");
        return CONNECTMGR_ERROR_NULL_POINTER;
    }
    const long rc = send ? exchange->send(m_ConnectIfcData) : exchange->connect(m_ConnectIfcData);
    if (rc != 0)
        HVX_LOG_ERROR(send ? "ConnectIfc::send" : "ConnectIfc::connect", rc);
    return 0;
}

// Lets the agent carry out the exchange: the record is handed over, the request is made, and the
// agent's reply is copied back into m_ConnectIfcData. The returned value is the exchange's own
// result, or an error found before the agent was asked.
long ConnectMgr::connectViaAgent(AgentConnectRequestType type)
{
    bool thumbprintSent = false;
    switch (type) {
    case AgentConnectRequestSend:
        HVX_LOG_DEBUG('I', "ConnectMgr::connectViaAgent AgentConnectRequestSend");
        break;
    case AgentConnectRequestConnect: {
        HVX_LOG_DEBUG('I', "ConnectMgr::connectViaAgent AgentConnectRequestConnect");
        CertObj* certificate = m_ConnectIfcData.getClientAuthCert();
        // The opening connect identifies the certificate to the agent by its thumbprint, so
        // without a certificate or a thumbprint nothing is sent.
        if (certificate == nullptr) {
            HVX_LOG_ERROR("ConnectIfcData::getClientAuthCert", GLOBAL_ERROR_NULL_POINTER);
            return GLOBAL_ERROR_NULL_POINTER;
        }
        const std::string thumbprint = certificate->getCertThumbprint();
        if (thumbprint.empty()) {
            HVX_LOG_ERROR("ConnectIfcData::getClientAuthCert", GLOBAL_ERROR_UNEXPECTED);
            return GLOBAL_ERROR_UNEXPECTED;
        }
        // These fields have to be in the record before setConnectIfcData hands it to the agent
        // below.
        m_ConnectIfcData.m_clientCertThumbprint = thumbprint;
        m_ConnectIfcData.m_sgFriendlyHostName = getConnectHost();
        m_ConnectIfcData.m_pid = static_cast<int>(getpid());
        thumbprintSent = true;
        break;
    }
    default:
        // The cleanup request also ends up here if passed in; cleanAfterConnect sends that one
        // directly because it has no reply to copy.
        HVX_LOG_ERROR("connectViaAgent", GLOBAL_ERROR_UNEXPECTED);
        return GLOBAL_ERROR_UNEXPECTED;
    }

    m_AgentIfc.setConnectIfcData(m_ConnectIfcData);
    m_AgentIfc.sendAgentConnectIfcRequest(type);
    long result = 0;
    {
        // The lock covers the copy and the reset together, so no other holder of it sees a
        // half-read reply. It is released before the exchange state and the certificate list are
        // touched.
        CManualLockGuard guard(m_AgentIfc.getConnectIfcDataLock());
        ConnectIfcData* agentCopy = m_AgentIfc.getConnectIfcData();
        if (agentCopy == nullptr)
            return GLOBAL_ERROR_NULL_POINTER;
        ConnectIfcData& from = *agentCopy;
        // The reply is taken over field by field. Fields not listed, such as m_aggAuthRequest,
        // keep the client's own value, so a new field that the agent fills must be added here to
        // reach the client.
        m_ConnectIfcData.setHost(URL(from.getURL()).getHostFragment());
        m_ConnectIfcData.setLocation(from.getLocation());
        // Without a port in the reply the record keeps the one it had; the proxy below follows the
        // same rule.
        if (from.hasPort())
            m_ConnectIfcData.setPort(from.getPort());
        m_ConnectIfcData.setOrigURL(from.getOrigURL());
        m_ConnectIfcData.updateHostAddresses(from.getPeerPrimaryAddr().getIPAddrStr(),
                                             from.getPeerSecondaryAddr().getIPAddrStr());
        m_ConnectIfcData.setGroupURLCookie(from.getGroupURLCookie());
        m_ConnectIfcData.clearAuthCookie();
        m_ConnectIfcData.setAuthCookie(from.getAuthCookie());
        m_ConnectIfcData.setConfigCookie(from.getConfigCookie());
        m_ConnectIfcData.m_contentType = from.m_contentType;
        m_ConnectIfcData.setResponseType(from.getResponseType());
        m_ConnectIfcData.clearResponseString();
        m_ConnectIfcData.setResponseString(from.getResponseString());
        m_ConnectIfcData.m_bClientAuthCertNeeded = from.m_bClientAuthCertNeeded;
        m_ConnectIfcData.m_lastError = from.m_lastError;
        m_ConnectIfcData.m_lastErrorCode = from.m_lastErrorCode;
        m_ConnectIfcData.m_bLastErrorCaptivePortal = from.m_bLastErrorCaptivePortal;
        // The record gets its own ProxyIfc, because the agent's copy is reset at the end of this
        // block.
        if (from.hasProxy())
            m_ConnectIfcData.setProxy(new ProxyIfc(*from.getProxy()));
        m_ConnectIfcData.setOpcode(from.getOpcode());
        m_ConnectIfcData.m_aggAuthFlag = from.m_aggAuthFlag;
        m_ConnectIfcData.m_qdkToken = from.m_qdkToken;
        m_ConnectIfcData.m_qdkTicket = from.m_qdkTicket;
        m_ConnectIfcData.m_qdkStubURL = from.m_qdkStubURL;
        m_ConnectIfcData.m_qdkStartURL = from.m_qdkStartURL;
        // Both marks are only ever raised here: a reply without them leaves an earlier mark in
        // place.
        if (from.isQDKTokenVerified())
            m_ConnectIfcData.setQDKTokenVerified();
        if (from.hasQDKEventFired())
            m_ConnectIfcData.setQDKEventFired();
        m_ConnectIfcData.setServerCertThumbprint(from.getServerCertThumbprint());
        m_ConnectIfcData.m_bAgentResponseReceived = true;
        m_ConnectIfcData.m_strapPubKey = from.m_strapPubKey;
        m_ConnectIfcData.m_strapDHPubKey = from.m_strapDHPubKey;
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STRAP, 1, "Populating ConnectIfcData with public key: %s",
                        from.m_strapPubKey.c_str());
        // The exchange's result travels in the agent's copy: it is read
        // before that copy is reset, so a failure never reads as success.
        result = from.m_connectMessageResult;
        m_ConnectIfcData.m_connectMessageResult = result;
        from.reset();
        from.clearAggAuthData();
    }
    ConnectIfc* exchange = getConnectIfc();
    // A config cookie means authenticated, even when the exchange reported an error. Without a
    // cookie, success gives the connected state and an error leaves the state as it was.
    if (result != 0) {
        HVX_LOG_ERROR("AgentIfc::getAgentConnectIfcResponse", result);
        if (exchange != nullptr && m_ConnectIfcData.hasConfigCookie())
            exchange->setState(ConnectIfc::STATE_AUTHENTICATED);
    } else if (exchange != nullptr) {
        exchange->setState(m_ConnectIfcData.hasConfigCookie() ? ConnectIfc::STATE_AUTHENTICATED
                                                              : ConnectIfc::STATE_CONNECTED);
    }
    // This reply costs the client its machine-store certificates, so they are not offered again
    // from this list. The type then becomes RESPONSE_FAILED, and processIfcData treats the reply
    // as an ordinary failure.
    if (m_ConnectIfcData.getResponseType() == RESPONSE_SERVER_CERT_ERROR) {
        CAppLog::LogMessage(MID_QRNAPI_W_CLEARED_PRIVILEGED_CLIENT_CERTS_DUE_TO_POLICY);
        removeMachineStoreClientCerts();
        m_ConnectIfcData.setResponseType(RESPONSE_FAILED);
    }
    if (thumbprintSent &&
        ((m_ConnectIfcData.m_bClientAuthCertNeeded && !m_ConnectIfcData.m_bClientCertAuthFailed) ||
         (m_ConnectIfcData.m_bMultiCertAuthRequired && !m_ConnectIfcData.m_bMultiCertReplySent)))
        HVX_LOG_DEBUG('I', "[MCA] One certificate sent at protocol layer");
    return result;
}

void ConnectMgr::removeMachineStoreClientCerts()
{
    // The store type is tested as a bit mask, so one matching bit is enough to remove an entry.
    // Null entries stay in the list.
    constexpr unsigned machineStores =
        CERT_STORE_MSCAPI_MACHINE | CERT_STORE_MSCAPI_SCARD_MACHINE | CERT_STORE_FILE_MACHINE | CERT_STORE_MAC_SYSTEM;
    m_clientCertList.remove_if(
        [](CertObj* certificate) { return certificate != nullptr && (certificate->GetStoreType() & machineStores) != 0; });
}

// The agent gets the record while its aggregate-auth data is still there; the client's own data is
// cleared afterwards, even if the agent's cleanup failed.
void ConnectMgr::cleanAfterConnect()
{
    if (m_bAgentConnectNeeded) {
        m_AgentIfc.setConnectIfcData(m_ConnectIfcData);
        const long rc = m_AgentIfc.sendAgentConnectIfcRequest(AgentConnectRequestCleanup);
        if (rc != 0)
            HVX_LOG_ERROR("AgentIfc::sendAgentConnectIfcRequest", rc);
    }
    m_ConnectIfcData.clearAggAuthData();
}

bool ConnectMgr::IsQdkTokenVerified()
{
    // The lock is a static member of ConnectIfcData, so it is one lock for all records and not one
    // per manager.
    CManualLockGuard guard(ConnectIfcData::sm_ConnectIfcDataLock);
    return m_ConnectIfcData.isQDKTokenVerified();
}
