// AgentIfc's requests that hand the agent data and, but for the start
// parameters, block until its answer arrives on the IPC thread.
#include <unistd.h>

#include "api/AgentIfc.h"
#include "api/ApiIpc.h"
#include "api/ClientIfcBase.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CProcessApi.h"
#include "foundation/CStringUtils.h"
#include "gateway/ConnectIfcData.h"
#include "ipc/CStartParameters.h"

// Builds messages for the agent and, for the connect-host, agent-connect and token requests,
// blocks on an event that the answering side signals. Each waiting request keeps one order: arm
// the event, send, wait, then let requestWaitResult tell an answer from a mere wake-up. Both sides
// share the stored request, response and flags under m_flagsLock and the decoded token under
// m_stateLock; neither is held during a wait, because the answering side needs them.
// SendStartParams does not wait for an answer, but this static lock makes it queue behind
// sendAgentConnectIfcRequest, across all AgentIfc objects.
CManualLock AgentIfc::sm_SendAgentConnectLock;

namespace {
// Atomic because one thread may store it while a request on another thread reads it; 1 leaves the
// waits at their nominal length.
std::atomic<unsigned> g_waitDivisor{1};

// A field's text up to its first NUL, as the agent reads it.
std::string UpToNul(const std::string& text)
{
    // The conversion through c_str() stops at the first NUL: the five characters "ab\0cd" become
    // "ab", and text without a NUL is copied whole.
    return std::string(text.c_str());
}

// The absence of an optional attribute is no failure.
bool IsMissing(long rc)
{
    return rc == TLV_ERROR_NO_ATTRIBUTE;
}
} // namespace

#ifdef HVX_TEST_HOOKS
void AgentIfc::SetRequestWaitDivisorForTesting(unsigned divisor)
{
    // Zero is stored as 1, since RequestWaitMs divides by this value.
    g_waitDivisor = divisor == 0 ? 1 : divisor;
}
#endif

// Integer division scales the limit: a nominal 30000 with a divisor of 100 gives 300, and a
// divisor larger than the nominal value gives 0.
unsigned AgentIfc::RequestWaitMs(unsigned nominal)
{
    return nominal / g_waitDivisor.load();
}

// An event that already exists is kept and reused by later requests, so its old signal state comes
// along and armRequestWait has to reset it.
long AgentIfc::createRequestEvent(std::unique_ptr<CCEvent>& event, const char* name)
{
    if (event)
        return 0;
    long rc = 0;
    auto made = std::make_unique<CCEvent>(rc, -1, CCEvent::EVENT_HANDLE_NONE, name);
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::CCEvent", rc);
        return rc;
    }
    // Ownership moves to the member only after a clean construction; after a failure it stays null
    // and the next request tries again.
    event = std::move(made);
    return 0;
}

// Must run before the request is sent: resetting the event afterwards could wipe out the signal of
// a quick answer. The connection argument is written only on success and belongs to this one wait;
// requestWaitResult needs it back unchanged.
long AgentIfc::armRequestWait(CCEvent& event, unsigned& connection)
{
    // The connection test, the reset and the copy of the counter share one hold of the lock, so a
    // loss recorded under it falls either before the test or after the copy.
    CManualLockGuard guard(m_flagsLock);
    if (m_bDetached || !m_bConnectedToAgent) {
        HVX_LOG_RC('W', "AgentIfc::armRequestWait", GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE,
                   "No connection to the agent: its answer cannot come");
        return GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE;
    }
    const long rc = event.ResetEvent();
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::ResetEvent", rc);
        return rc;
    }
    connection = m_lostConnections;
    return 0;
}

// A wait that failed keeps its own code. A wait that succeeded is still refused if the object was
// detached or the counter moved: armed at 4 and now 5 gives GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE,
// while 4 and 4 gives 0.
long AgentIfc::requestWaitResult(long rc, unsigned connection)
{
    if (rc != 0)
        return rc;
    // The wake-up of a detach or a lost connection carries no answer.
    CManualLockGuard guard(m_flagsLock);
    return m_bDetached || connection != m_lostConnections ? GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE : 0;
}

// Common send path for the connect-host and token requests. It stamps the client's current tunnel
// scope on the message just before sending, so callers need not set it, and 0 means only that the
// message was handed over, not that it was answered.
long AgentIfc::sendPreTunnelNotification(CNotifyAgentPreTunnelTlv& notification)
{
    // Callers may already hold m_flagsLock, as notifyAgentOfConnectHost does, so the lock has to
    // allow the same thread to take it again.
    CManualLockGuard guard(m_flagsLock);
    long rc = notification.SetVpnTunnelScope(m_pClient->getVpnTunnelScope());
    if (rc != 0) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::SetVpnTunnelScope", rc);
        return rc;
    }
    // With no IPC object the send turns into an error code, which lets the caller give up instead
    // of waiting for an answer.
    rc = m_pApiIpc ? m_pApiIpc->sendPreTunnelNotification(notification) : APIIPC_ERROR_NULL_POINTER;
    if (rc != 0)
        HVX_LOG_ERROR("ApiIpc::sendPreTunnelNotification", rc);
    return rc;
}

// Start parameters.
long AgentIfc::SendStartParams(const START_PARAMS& p)
{
    long rc = 0;
    CStartParameters message(rc, IPC_RESPONSE_AS_MESSAGE);
    if (rc != 0) {
        HVX_LOG_ERROR("CStartParameters::CStartParameters", rc);
        return rc;
    }
    // Each step names its setter for the log; the first failure ends the build.
    const char* failed = nullptr;
    // Once a setter has failed, the later steps return without calling theirs, so rc and failed
    // keep describing the first failure up to the single test after the last step.
    auto step = [&](const char* setter, auto&& set) {
        if (failed != nullptr)
            return;
        rc = set();
        if (rc != 0)
            failed = setter;
    };
    // Empty text leaves the attribute out of the message. The test looks at the whole string, so
    // text that starts with a NUL counts as present and is set as an empty value.
    auto optionalText = [&](const char* setter, const std::string& text,
                            long (CStartParameters::*set)(const std::string&)) {
        if (!text.empty())
            step(setter, [&] { return (message.*set)(UpToNul(text)); });
    };
    // Only the protected form of a credential leaves: the blob as it is, or
    // the clear text, which the message protects under the session key.
    auto credential = [&](const char* enSetter, const char* setter, const START_PARAMS::EncryptedBlob& blob,
                          const SecureString<std::string>& clear,
                          long (CStartParameters::*setEncrypted)(unsigned short, const unsigned char*),
                          long (CStartParameters::*setClear)(const std::string&)) {
        // The blob wins when both forms are present: with a length of 16 the clear text is not
        // looked at. With a length of 0 and no clear text, neither setter runs and the attribute
        // stays out.
        if (blob.length != 0) {
            step(enSetter, [&] { return (message.*setEncrypted)(blob.length, blob.data); });
        } else if (clear.length() != 0) {
            step(setter, [&] {
                const SecureString<std::string> text(clear.c_str());
                return (message.*setClear)(text);
            });
        }
    };

    step("CStartParameters::SetProfileName", [&] { return message.SetProfileName(p.profileName); });
    step("CStartParameters::SetVpnType", [&] { return message.SetVpnType(p.vpnType); });
    if (!p.cfgModules.empty())
        step("CStartParameters::SetCfgModules", [&] { return message.SetCfgModules(p.cfgModules.c_str()); });
    if (!p.cfgServerCertTp.empty())
        step("CStartParameters::SetCfgServerCertTp",
             [&] { return message.SetCfgServerCertTp(p.cfgServerCertTp.c_str()); });
    optionalText("CStartParameters::SetProxyString", p.proxyString, &CStartParameters::SetProxyString);
    optionalText("CStartParameters::SetProxyHost", p.proxyHost, &CStartParameters::SetProxyHost);
    optionalText("CStartParameters::SetProxyPort", p.proxyPort, &CStartParameters::SetProxyPort);
    optionalText("CStartParameters::SetProxyRealm", p.proxyRealm, &CStartParameters::SetProxyRealm);
    step("CStartParameters::SetProxyType", [&] { return message.SetProxyType(p.proxyType); });
    optionalText("CStartParameters::SetProxyMessage", p.proxyMessage, &CStartParameters::SetProxyMessage);
    credential("CStartParameters::SetProxyEnUser", "CStartParameters::SetProxyUser", p.encryptedProxyUser,
               p.proxyUser, &CStartParameters::SetProxyEnUser, &CStartParameters::SetProxyUser);
    credential("CStartParameters::SetProxyEnPswd", "CStartParameters::SetProxyPswd", p.encryptedProxyPassword,
               p.proxyPassword, &CStartParameters::SetProxyEnPswd, &CStartParameters::SetProxyPswd);
    credential("CStartParameters::SetProxyEnAuthority", "CStartParameters::SetProxyAuthority",
               p.encryptedProxyAuthority, p.proxyAuthority, &CStartParameters::SetProxyEnAuthority,
               &CStartParameters::SetProxyAuthority);
    // The identity and the authentication method go out for IPsec only; for other VPN types the
    // values in p are ignored.
    if (p.vpnType == PROTOCOL_TYPE_IPSEC) {
        optionalText("CStartParameters::SetIkeIdentity", p.ikeIdentity, &CStartParameters::SetIkeIdentity);
        step("CStartParameters::SetAuthMethod", [&] { return message.SetAuthMethod(p.authMethod); });
    }
    // From here on the gateway fields are set even when empty, unlike the optional texts above, so
    // an error from one of these setters ends the build.
    step("CStartParameters::SetSGURL", [&] { return message.SetSGURL(p.sgUrl.c_str()); });
    step("CStartParameters::SetPrimarySGIPAddr", [&] { return message.SetPrimarySGIPAddr(p.primarySgIpAddr.c_str()); });
    step("CStartParameters::SetSecondarySGIPAddr",
         [&] { return message.SetSecondarySGIPAddr(p.secondarySgIpAddr.c_str()); });
    step("CStartParameters::SetSGCookie", [&] { return message.SetSGCookie(p.sgCookie.c_str()); });
    step("CStartParameters::SetInvokedByCode", [&] { return message.SetInvokedByCode(p.invokedByCode); });
    step("CStartParameters::SetInitiatorPID", [&] {
        const int pid = getpid();
        return message.SetInitiatorPID(pid);
    });
    step("CStartParameters::SetGUIDesktop", [&] { return message.SetGUIDesktop("DISPLAY"); });
    // An empty certificate description is no failure.
    step("CStartParameters::SetCertificateInfo", [&] {
        const long result = message.SetCertificateInfo(p.certificateInfo);
        return result == CERTIFICATEINFO_ERROR_NO_DATA ? 0 : result;
    });
    // Handled like the certificate above: the no-data code becomes 0, because any other value
    // would make step skip the rest of the message.
    step("CStartParameters::SetAggAuthCertificateInfo", [&] {
        const long result = message.SetAggAuthCertificateInfo(p.aggAuthCertificateInfo);
        return result == CERTIFICATEINFO_ERROR_NO_DATA ? 0 : result;
    });
    step("CStartParameters::SetSGFriendlyHostName",
         [&] { return message.SetSGFriendlyHostName(p.sgFriendlyHostName); });
    if (failed != nullptr) {
        HVX_LOG_ERROR(failed, rc);
        return rc;
    }

    // Taken only after the message is complete, so building it does not hold up others. The send
    // itself may block here for as long as an agent-connect request is waiting for its answer.
    CManualLockGuard guard(sm_SendAgentConnectLock);
    if (!m_pApiIpc || !m_pApiIpc->sendStartParams(message)) {
        HVX_LOG_DEBUG('E', "Failed to send start parameters.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return 0;
}

// Connect-host notification.
long AgentIfc::buildAgentConnectNotifyRequestTLV(const std::string& host, const std::string& profile,
                                                 const std::string& protocol, bool determineProxy)
{
    long rc = 0;
    auto request = std::make_unique<CNotifyAgentPreTunnelTlv>(rc, IPC_MSG_NAPT_CONNECT_HOST, IPC_RESPONSE_AS_MESSAGE);
    // Starts out naming the constructor: if that fails, rc is non-zero, the setters below are
    // short-circuited and this name reaches the log. Otherwise the setter that fails puts its own
    // name here.
    const char* failed = "CNotifyAgentPreTunnelTlv::CNotifyAgentPreTunnelTlv";
    if (rc == 0 && (rc = request->SetHostAddress(host)) != 0)
        failed = "CNotifyAgentPreTunnelTlv::SetHostAddress";
    if (rc == 0 && (rc = request->SetProfileName(profile)) != 0)
        failed = "CNotifyAgentPreTunnelTlv::SetProfileName";
    if (rc == 0 && (rc = request->SetHostProtocol(protocol)) != 0)
        failed = "CNotifyAgentPreTunnelTlv::SetHostProtocol";
    if (rc == 0 && (rc = request->SetUIProcessPID(CProcessApi::GetCurrentProcessId())) != 0)
        failed = "CNotifyAgentPreTunnelTlv::SetUIProcessPID";
    if (rc == 0 && (rc = request->SetDetermineProxy(determineProxy)) != 0)
        failed = "CNotifyAgentPreTunnelTlv::SetDetermineProxy";
    if (rc != 0) {
        CAppLog::LogReturnCode("buildAgentConnectNotifyRequestTLV", __FILE__, __LINE__, 'E', failed,
                               static_cast<unsigned>(rc), nullptr, nullptr);
        return rc;
    }
    CManualLockGuard guard(m_flagsLock);
    // Replaced only by a fully built request; when a setter fails, the previous request stays in
    // place.
    m_pConnectHostRequest = std::move(request);
    return 0;
}

void AgentIfc::setAgentConnectNotifyResponsePending(bool pending)
{
    CManualLockGuard guard(m_flagsLock);
    m_bConnectHostResponsePending = pending;
}

// Returns a copy made under the lock, so the caller can read it while the IPC thread stores
// another response.
AgentIfc::AGENT_NOTIFY_CONNECT_RESPONSE AgentIfc::getAgentConnectNotifyResponse()
{
    CManualLockGuard guard(m_flagsLock);
    return m_connectHostResponse;
}

// Runs one whole exchange and blocks until an answer, a cancel, a lost connection or the time
// limit. The response is left in m_connectHostResponse, to be fetched with
// getAgentConnectNotifyResponse after a result of 0. A cancel is looked for twice, before the
// request is built and after the wait, since it can arrive at either point.
long AgentIfc::notifyAgentOfConnectHost(const std::string& host, const std::string& profile,
                                        const std::string& protocol, bool determineProxy)
{
    long rc = createRequestEvent(m_pConnectHostResponseEvent, "Connect Host Response Event");
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent", rc);
        return rc;
    }
    unsigned connection = 0;
    bool cancelled = false;
    {
        // An answer that arrived after an earlier request gave up is dropped here.
        CManualLockGuard guard(m_flagsLock);
        rc = armRequestWait(*m_pConnectHostResponseEvent, connection);
        m_connectHostResponse.Reset();
        // Read after the reset: a cancel either shows here or signals the wait below.
        cancelled = m_bConnectAttemptCancelled;
    }
    if (rc != 0)
        return rc;
    if (cancelled) {
        HVX_LOG_DEBUG('I', "The connect attempt was cancelled; the agent is not told of %s.", host.c_str());
        return GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE;
    }
    rc = buildAgentConnectNotifyRequestTLV(host, profile, protocol, determineProxy);
    if (rc != 0) {
        HVX_LOG_ERROR("AgentIfc::buildAgentConnectNotifyRequestTLV", rc);
        return rc;
    }
    // Set before the send, because activateAgentConnectNotifyResponseEvent discards answers while
    // the flag is false and a quick one could come before the send returns.
    setAgentConnectNotifyResponsePending(true);
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "CNotifyAgentPreTunnelTlv request message ID '%s'",
                    CStringUtils::IpcMessageIdToString(IPC_MSG_NAPT_CONNECT_HOST, true).c_str());
    {
        CManualLockGuard guard(m_flagsLock);
        rc = sendPreTunnelNotification(*m_pConnectHostRequest);
    }
    if (rc != 0) {
        // Nothing was sent, so the flag goes back at once and a stray answer is not taken for this
        // request.
        setAgentConnectNotifyResponsePending(false);
        HVX_LOG_ERROR("AgentIfc::sendPreTunnelNotification", rc);
        return rc;
    }
    // No lock is held here: the IPC thread needs m_flagsLock to store the answer before it
    // signals. A cancel that came after the earlier check has left the event signalled, so the
    // wait ends at once.
    rc = m_pConnectHostResponseEvent->WaitEvent(RequestWaitMs(CONNECT_HOST_WAIT_MS));
    // Cleared whatever the wait returned, so an answer that comes after the time limit is dropped.
    setAgentConnectNotifyResponsePending(false);
    rc = requestWaitResult(rc, connection);
    if (rc == 0) {
        // A cancel wakes the wait without an answer.
        CManualLockGuard guard(m_flagsLock);
        if (m_bConnectAttemptCancelled)
            rc = GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE;
    }
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::WaitEvent", rc);
    return rc;
}

// Compares against the stored request and sets matches to false first, so an error never reads as
// a match. A request for "HostA" and an answer for "hosta" give false with a result of 0; only a
// missing request or an unreadable host gives an error.
long AgentIfc::isNotifyAgentResponseMatchingRequest(const std::string& host, bool& matches)
{
    matches = false;
    CManualLockGuard guard(m_flagsLock);
    if (!m_pConnectHostRequest) {
        HVX_LOG_DEBUG('E', "AgentConnectNotify request TLV unavailable.");
        return GLOBAL_ERROR_NULL_POINTER;
    }
    std::string requested;
    const long rc = m_pConnectHostRequest->GetHostAddress(requested);
    if (rc != 0) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::GetHostAddress", rc);
        return rc;
    }
    // Byte for byte: an answer for the same host in another spelling belongs to another request.
    matches = requested == host;
    return 0;
}

void AgentIfc::setConnectAttemptCancelled(bool cancelled)
{
    CManualLockGuard guard(m_flagsLock);
    // Stored before the events are signalled, so the woken connect-host wait finds it set. It
    // stays set until a call with false clears it, and until then new connect-host requests are
    // refused before sending.
    m_bConnectAttemptCancelled = cancelled;
    if (!cancelled)
        return;
    // The event does not exist until a first request has created it.
    if (m_pConnectHostResponseEvent)
        m_pConnectHostResponseEvent->SetEvent();
    // A late signal is dropped by the next request's reset.
    if (m_pAgentConnectResponseEvent)
        m_pAgentConnectResponseEvent->SetEvent();
}

// Answering side of notifyAgentOfConnectHost. The message is parsed into a local object first, so
// a malformed answer leaves the shared response untouched. The response is then stored only if a
// request is pending and its host matches, and the event is signalled after that, so the waiter
// finds it in place.
void AgentIfc::activateAgentConnectNotifyResponseEvent(CNotifyAgentPreTunnelTlv& message)
{
    AGENT_NOTIFY_CONNECT_RESPONSE response;
    long rc = processAgentConnectNotifyResponseTLV(message, response);
    if (rc != 0) {
        // The waiter is not woken and runs into its time limit.
        HVX_LOG_ERROR("AgentIfc::processAgentConnectNotifyResponseTLV", rc);
        return;
    }
    {
        CManualLockGuard guard(m_flagsLock);
        if (!m_bConnectHostResponsePending) {
            HVX_LOG_DEBUG('I',
                          "Received a connect response from agent when the api is not actively waiting for a response.");
            return;
        }
        bool matches = false;
        rc = isNotifyAgentResponseMatchingRequest(response.hostAddress, matches);
        if (rc != 0) {
            HVX_LOG_ERROR("AgentIfc::isNotifyAgentResponseMatchingRequest", rc);
            // The comparison itself failed, so the response is emptied but the event is still
            // signalled: the waiter ends early with no usable data instead of sitting out its time
            // limit.
            m_connectHostResponse.Reset();
        } else if (matches) {
            m_connectHostResponse = std::move(response);
        } else {
            HVX_LOG_DEBUG('I', "Ignoring connect activation as response from agent do not match the latest request.");
            // Returning without a signal leaves the waiter running, so the answer to the latest
            // request can still reach it.
            return;
        }
    }
    if (m_pConnectHostResponseEvent) {
        rc = m_pConnectHostResponseEvent->SetEvent();
        if (rc != 0)
            HVX_LOG_ERROR("CCEvent::SetEvent", rc);
    }
}

// Reads the answer in three groups: attributes that must be there, attributes that may be missing,
// and those that depend on connectContinue. On an error r may be partly filled, so callers must go
// by the return code.
long AgentIfc::processAgentConnectNotifyResponseTLV(const CNotifyAgentPreTunnelTlv& message,
                                                    AGENT_NOTIFY_CONNECT_RESPONSE& r)
{
    r.Reset();
    long rc = 0;
    const char* failed = nullptr;
    // Stops at the first failure, as the start parameters do; for this group a missing attribute
    // is an error like any other.
    auto required = [&](const char* getter, auto&& get) {
        if (failed == nullptr && (rc = get()) != 0)
            failed = getter;
    };
    required("CNotifyAgentPreTunnelTlv::GetProfileHostAddress", [&] { return message.GetHostAddress(r.hostAddress); });
    required("CNotifyAgentPreTunnelTlv::GetProxyString", [&] { return message.GetProxyString(r.proxyString); });
    required("CNotifyAgentPreTunnelTlv::GetHostRequiresProxyWithAlwaysOn",
             [&] { return message.GetHostRequiresProxyWithAlwaysOn(r.hostRequiresProxyWithAlwaysOn); });
    required("CNotifyAgentPreTunnelTlv::GetHostMightRequireProxyWithAlwaysOn",
             [&] { return message.GetHostMightRequireProxyWithAlwaysOn(r.hostMightRequireProxyWithAlwaysOn); });
    required("CNotifyAgentPreTunnelTlv::GetConnectContinue", [&] { return message.GetConnectContinue(r.connectContinue); });
    if (failed != nullptr) {
        HVX_LOG_ERROR(failed, rc);
        return rc;
    }

    // Each row pairs a getter with the field it fills and the log level for a missing value, so
    // another optional text needs only a new row. A missing device name is logged as a warning,
    // the others as information.
    struct Optional {
        const char* getter;
        char missingImportance;
        long (CNotifyAgentPreTunnelTlv::*get)(std::string&) const;
        std::string* field;
    } const optionals[] = {
        {"CNotifyAgentPreTunnelTlv::GetPlatformVersion", 'I', &CNotifyAgentPreTunnelTlv::GetPlatformVersion,
         &r.platformVersion},
        {"CNotifyAgentPreTunnelTlv::GetDeviceType", 'I', &CNotifyAgentPreTunnelTlv::GetDeviceType, &r.deviceType},
        {"CNotifyAgentPreTunnelTlv::GetDeviceUniqueID", 'I', &CNotifyAgentPreTunnelTlv::GetDeviceUniqueID,
         &r.deviceUniqueId},
        {"CNotifyAgentPreTunnelTlv::GetDeviceGlobalUniqueID", 'I', &CNotifyAgentPreTunnelTlv::GetDeviceGlobalUniqueID,
         &r.deviceGlobalUniqueId},
        {"CNotifyAgentPreTunnelTlv::GetDeviceName", 'W', &CNotifyAgentPreTunnelTlv::GetDeviceName, &r.deviceName},
    };
    // A missing attribute leaves its code in rc, but the loop goes on and the next call overwrites
    // it; a different error ends the parse.
    for (const Optional& optional : optionals) {
        rc = (message.*optional.get)(*optional.field);
        if (IsMissing(rc)) {
            HVX_LOG_RC(optional.missingImportance, optional.getter, rc, nullptr);
        } else if (rc != 0) {
            HVX_LOG_ERROR(optional.getter, rc);
            return rc;
        }
    }
    rc = message.GetMacAddresses(r.macAddresses);
    if (IsMissing(rc)) {
        HVX_LOG_RC('I', "CNotifyAgentPreTunnelTlv::GetMacAddresses", rc, nullptr);
    } else if (rc != 0) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::GetMacAddresses", rc);
        return rc;
    }
    rc = message.GetStrapPublicKey(r.strapPublicKey);
    // A missing key is passed over without a log entry; other errors end the parse. The same holds
    // for the next key.
    if (rc != 0 && !IsMissing(rc)) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::GetStrapPublicKey", rc);
        return rc;
    }
    rc = message.GetStrapDHPublicKey(r.strapDhPublicKey);
    if (rc != 0 && !IsMissing(rc)) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::GetStrapDHPublicKey", rc);
        return rc;
    }
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STRAP, 1, "Got new public key '%s' from VPN Agent", r.strapPublicKey.c_str());

    // The agent's verdict decides what else must be present. To go on, the primary address is
    // required and the secondary may be missing; to stop, the reason is required. For example, a
    // continue with a primary address alone clears the secondary field and still returns 0.
    if (r.connectContinue) {
        rc = message.GetPrimaryHostIPAddress(r.primaryHostIpAddress);
        if (rc != 0) {
            HVX_LOG_RC('E', "CNotifyAgentPreTunnelTlv::GetPrimaryHostIPAddress", rc, "primary address not available");
            return rc;
        }
        rc = message.GetSecondaryHostIPAddress(r.secondaryHostIpAddress);
        if (IsMissing(rc)) {
            r.secondaryHostIpAddress.clear();
        } else if (rc != 0) {
            HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::GetSecondaryHostIPAddress", rc);
            return rc;
        }
    } else {
        rc = message.GetConnectStopReason(r.connectStopReason);
        if (rc != 0) {
            HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::GetConnectStopReason", rc);
            return rc;
        }
    }
    // Set last, so only a response that passed every check above is marked valid.
    r.valid = true;
    return 0;
}

// Agent-connect request.
long AgentIfc::sendAgentConnectIfcRequest(AgentConnectRequestType type)
{
    // Start parameters wait while this request waits.
    CManualLockGuard guard(sm_SendAgentConnectLock);
    // A second thread queues at the lock above rather than reaching this test while a request is
    // waiting.
    if (m_bAgentConnectRequestActive) {
        HVX_LOG_ERROR("sendAgentConnectIfcRequest", GLOBAL_ERROR_UNEXPECTED);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    long rc = createRequestEvent(m_pAgentConnectResponseEvent, "Agent Connect Response Event");
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent", rc);
        return rc;
    }
    unsigned connection = 0;
    rc = armRequestWait(*m_pAgentConnectResponseEvent, connection);
    if (rc != 0)
        return rc;
    // Raised before the send, so that an answer arriving at once is not logged as unexpected.
    m_bAgentConnectRequestActive = true;
    // Nothing sent means no answer can come: the caller hears it at once.
    rc = m_pApiIpc ? m_pApiIpc->processAgentConnectIfcRequest(type) : GLOBAL_ERROR_NOT_INITIALIZED;
    if (rc != 0) {
        HVX_LOG_ERROR("ApiIpc::processAgentConnectIfcRequest", rc);
        // Has to be lowered on this path too; left set, it would make each later request fail the
        // test at the top.
        m_bAgentConnectRequestActive = false;
        return rc;
    }
    rc = m_pAgentConnectResponseEvent->WaitEvent(RequestWaitMs(AGENT_CONNECT_WAIT_MS));
    // Turns a wake-up caused by a detach or a lost connection into an error, so it is not taken
    // for the agent's answer.
    rc = requestWaitResult(rc, connection);
    if (rc != 0)
        HVX_LOG_RC('W', "CCEvent::WaitEvent", rc, "Waiting for Agent timed out!");
    m_bAgentConnectRequestActive = false;
    return rc;
}

void AgentIfc::setConnectIfcData(ConnectIfcData& data)
{
    // Copied before the lock is taken, which keeps the lock short; the caller keeps its own object
    // and the previous copy is replaced whole.
    auto copy = std::make_unique<ConnectIfcData>(data);
    CManualLockGuard guard(m_connectIfcDataLock);
    m_pConnectIfcData = std::move(copy);
}

// Signals even when no request is active, after logging a warning. If no request has created the
// event yet, there is nothing to signal and the result is 0.
long AgentIfc::activateAgentConnectResponseEvent()
{
    if (!m_bAgentConnectRequestActive)
        HVX_LOG_RC('W', "AgentIfc::activateAgentConnectResponseEvent", GLOBAL_ERROR_UNEXPECTED,
                   "Unexpected IPC from Agent");
    // A late signal is dropped by the next request's reset.
    return m_pAgentConnectResponseEvent ? m_pAgentConnectResponseEvent->SetEvent() : 0;
}

// Single-sign-on token decoding.
long AgentIfc::decodeSSOToken(const std::string& encoded, std::string& decoded)
{
    unsigned connection = 0;
    {
        // m_stateLock covers arming and sending, with m_flagsLock taken inside it by the helpers;
        // code that needs both must keep this order. The block ends before the wait because
        // onSSOTokenDecoded takes m_stateLock to store the token.
        CManualLockGuard guard(m_stateLock);
        if (!m_pDecodeEvent) {
            HVX_LOG_DEBUG('E', "Unexpected null decode event");
            return GLOBAL_ERROR_NULL_POINTER;
        }
        // The answer to an earlier request that gave up must not end this wait.
        long rc = armRequestWait(*m_pDecodeEvent, connection);
        if (rc != 0)
            return rc;
        // Removes what an earlier, abandoned request may have left, so this call cannot return an
        // old token.
        SecureString<std::string>::Reset(static_cast<std::string&>(m_decodedToken));
        CNotifyAgentPreTunnelTlv request(rc, IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN, IPC_RESPONSE_AS_MESSAGE);
        if (rc != 0) {
            HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::CNotifyAgentPreTunnelTlv", rc);
            return rc;
        }
        rc = request.SetEncodedSSOToken(encoded);
        if (rc != 0) {
            HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::SetEncodedSSOToken", rc);
            return rc;
        }
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "CNotifyAgentPreTunnelTlv request message ID '%s'",
                        CStringUtils::IpcMessageIdToString(IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN, true).c_str());
        rc = sendPreTunnelNotification(request);
        if (rc != 0) {
            HVX_LOG_ERROR("AgentIfc::sendPreTunnelNotification", rc);
            return rc;
        }
    }
    const long rc = requestWaitResult(m_pDecodeEvent->WaitEvent(RequestWaitMs(SSO_TOKEN_DECODE_WAIT_MS)), connection);
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::WaitEvent", rc);
        return rc;
    }
    {
        CManualLockGuard guard(m_stateLock);
        // Copied out and then reset under the same lock, leaving the caller's string as the one to
        // look after.
        decoded.assign(m_decodedToken.c_str());
        SecureString<std::string>::Reset(static_cast<std::string&>(m_decodedToken));
    }
    // A signal alone does not prove success: an empty token is reported as an error even though
    // the wait returned 0.
    if (decoded.empty()) {
        HVX_LOG_DEBUG('E', "Unexpected empty token");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "token decoded");
    return 0;
}

// Answering side of decodeSSOToken. It takes the text by value so that it can reset its own copy
// once m_decodedToken holds the token.
void AgentIfc::onSSOTokenDecoded(std::string decoded)
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "onSSOTokenDecoded entry");
    CManualLockGuard guard(m_stateLock);
    m_decodedToken = SecureString<std::string>(decoded);
    SecureString<std::string>::Reset(decoded);
    if (!m_pDecodeEvent) {
        HVX_LOG_DEBUG('E', "Unexpected null decode event");
        return;
    }
    // The token is stored before the signal, and the woken thread takes m_stateLock before
    // reading, so it cannot see a half-written value.
    const long rc = m_pDecodeEvent->SetEvent();
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::SetEvent", rc);
}
