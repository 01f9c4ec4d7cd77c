/*
 * Plays the VPN agent towards a client library: it listens on the IPC depot, exchanges keys with
 * clients that register, answers their requests and sends scripted messages. Incoming requests
 * arrive in OnIpcMessage and answers to its own requests in OnIpcResponse, while OnIpcFrame sees
 * the traffic for the log. Outgoing messages end in sendFrame, which writes at once or queues the
 * write. Delays, state walks and script waits share one queue of timed actions behind a single
 * timer, so nothing here blocks. Sealed messages take their keys from the static sm_answeringKeys,
 * which has to be set before such a message is built or read. Start must succeed before anything
 * is scheduled, and Stop drops what is still queued.
 */
#include "agent-sim/AgentSim.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "agent-sim/AgentDataCrypt.h"
#include "gateway/ConnectIfcData.h"
#include "ipc/CAcknowledge.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CConnectIfcDataTLV.h"
#include "ipc/CConnectFailureTlv.h"
#include "ipc/CEventNotificationTlv.h"
#include "ipc/CExtensibleStats.h"
#include "ipc/CLocalLAN.h"
#include "ipc/CMessageTypeBitmapTlv.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
#include "ipc/CProxyAuthentication.h"
#include "ipc/CRedirectTlv.h"
#include "ipc/CServiceFaultTlv.h"
#include "ipc/CSessionInfoTlv.h"
#include "ipc/CStartParameters.h"
#include "ipc/CStatisticsTlv.h"
#include "ipc/CTerminateTlv.h"
#include "ipc/CUserMessageTlv.h"
#include "ipc/SCEPTlv.h"
#include "ipc/UserAuthenticationTlv.h"

namespace {
// Message types the library sends requests and notices with: 1 tunnel
// set-up and pre-tunnel notices, 4 state, 5 registration, 6 session
// commands, 7 preferences and enrollment notice, 8 session information,
// 9 downloader arguments.
constexpr unsigned kHandledTypes = (1U << 1) | (1U << 4) | (1U << 5) | (1U << 6) | (1U << 7) | (1U << 8) | (1U << 9);
// Time between the steps of a state walk.
constexpr unsigned kStepMs = 100;
// One timer serves the whole simulator, so its expiry handler has no need to look at the id.
constexpr unsigned long kTimerId = 1;
// How often the downloader's "it runs" file is looked for.
constexpr unsigned kDownloaderPollMs = 20;
// Network accessible, in the agent's network-environment values.
constexpr NETENV_STATE kNetworkAccessible = static_cast<NETENV_STATE>(32);
// The fixed session the simulator describes.
const char* const kClientAddress = "192.0.2.10";
// Serves twice: as the primary host address in connect-host answers and as the gateway address in
// session information, so the two agree.
const char* const kGatewayAddress = "127.0.0.1";
// The gateway name connect-interface answers carry.
const char* const kAgentFriendlyHostName = "agent.gateway.test";
// The two times describe one session of an hour: 125 s gone and 3475 s left make 3600 s.
constexpr uint64_t kTimeConnectedSeconds = 125;
constexpr uint64_t kSecondsToDisconnect = 3475;
// A header length the library cannot accept.
constexpr uint16_t kBadHeaderLength = CIpcMessage::HEADER_SIZE - 1;

// Parses a literal address and copies its raw bytes, 4 for IPv4 or 16 for IPv6. The structure
// starts zeroed, so bytes that an IPv4 address does not fill stay zero.
ROUTE Route(const char* address, unsigned char prefix)
{
    ROUTE route{};
    long rc = 0;
    CIPAddr parsed(rc, address);
    std::memcpy(route.address, parsed.getAddressBytes(), parsed.isIPv6() ? 16 : 4);
    route.addressKind = parsed.isIPv6() ? 1 : 0;
    route.prefixLength = prefix;
    return route;
}

// The destination is a single port, so start and end are the same: port 443 gives 443 to 443.
// Source ports are left open up to 65535, and snprintf cuts an address that is too long while
// keeping its NUL.
FW_RULE Rule(FW_Interface interface, FW_Permission permission, FW_Protocol protocol, uint16_t port,
             const char* address, uint32_t prefix)
{
    FW_RULE rule{};
    rule.interface = interface;
    rule.permission = permission;
    rule.protocol = protocol;
    rule.srcPortEnd = 65535;
    rule.dstPortStart = port;
    rule.dstPortEnd = port;
    std::snprintf(rule.dstAddress, sizeof(rule.dstAddress), "%s", address);
    rule.dstPrefixLength = prefix;
    return rule;
}

// --full-session: both address families, split include, routes of every
// kind and two firewall rules.
long AddFullSession(CSessionInfoTlv& info)
{
    // A dynamic route pairs a host name with the address it stands for, here as a single-host /32
    // route.
    DYN_ROUTE wiki{};
    wiki.route = Route("10.9.8.7", 32);
    std::snprintf(wiki.hostName, sizeof(wiki.hostName), "%s", "wiki.example.test");
    long rc = 0;
    // The applied counts must match the routes added above them: two plain and one dynamic IPv4
    // route make 3, and one IPv6 route makes 1. Adding a secure route means raising its family's
    // count. The chain stops at the first setter that fails and returns its code.
    if ((rc = info.setClientIPv6Addr("2001:db8::10")) != 0 ||
        (rc = info.SetTunnelingMode(ADDR_FAMILY_IPV6, TUNNELING_MODE_TUNNEL_ALL)) != 0 ||
        (rc = info.SetDynamicSplitTunDomains(DYN_SPLIT_TUN_INCLUDE, "intranet.example.test")) != 0 ||
        (rc = info.AddSecureRoute(ADDR_FAMILY_IPV4, Route("10.1.0.0", 16), false)) != 0 ||
        (rc = info.AddSecureRoute(ADDR_FAMILY_IPV4, Route("172.16.0.0", 12), false)) != 0 ||
        (rc = info.AddDynamicSecureRoute(ADDR_FAMILY_IPV4, wiki, false)) != 0 ||
        (rc = info.AddSecureRoute(ADDR_FAMILY_IPV6, Route("2001:db8:1::", 48), false)) != 0 ||
        (rc = info.SetAppliedSecureRouteCount(ADDR_FAMILY_IPV4, 3)) != 0 ||
        (rc = info.SetAppliedSecureRouteCount(ADDR_FAMILY_IPV6, 1)) != 0 ||
        (rc = info.AddNonsecureRoute(ADDR_FAMILY_IPV4, Route("192.168.1.0", 24), false)) != 0 ||
        (rc = info.AddFwRule(Rule(FW_INTERFACE_PUBLIC, FW_PERMISSION_ALLOW, FW_PROTOCOL_TCP, 443, "10.0.0.0", 8))) != 0)
        return rc;
    if ((rc = info.AddFwRule(Rule(FW_INTERFACE_PRIVATE, FW_PERMISSION_DENY, FW_PROTOCOL_ANY, 0, "0.0.0.0", 0))) != 0 ||
        (rc = info.SetClientOperatingMode(8)) != 0 || (rc = info.SetAlwaysOnVPN(ALWAYS_ON_VPN_OFF)) != 0 ||
        (rc = info.SetProfileName("Example Profile")) != 0)
        return rc;
    return 0;
}

// Reconnecting and paused sessions count as up as well. This decides whether a state report
// carries tunnel details and whether a state request is preceded by session information and
// statistics.
bool TunnelUp(STATE state)
{
    return state == STATE_CONNECTED || state == STATE_RECONNECTING || state == STATE_PAUSING ||
           state == STATE_PAUSED;
}

// Returns the value with its quotes, ready to be a JSON field. The mask matters where long has 64
// bits: -1 would otherwise print sixteen digits and now gives "0xffffffff". That text needs 13
// characters with its NUL and fits the 16.
std::string Hex32(long value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "\"0x%08lx\"", static_cast<unsigned long>(value) & 0xFFFFFFFFUL);
    return text;
}
} // namespace

AgentSim::AgentSim(const SimOptions& options, FrameLog& log)
    : m_options(options), m_log(log), m_state(static_cast<STATE>(options.initialState))
{
}

// Stop returns at once when the depot is already gone, so calling it before destruction does no
// harm.
AgentSim::~AgentSim() { Stop(); }

// Logs a non-zero result and returns true, so that calls can be chained with ||: the first failure
// is logged under its own name and the setters after it are not run.
bool AgentSim::failed(long rc, const char* what, uint32_t peer)
{
    if (rc == 0)
        return false;
    m_log.Event("failure", peer, "\"what\":" + FrameLog::Quote(what) + ",\"result\":" + Hex32(rc));
    return true;
}

// An empty result tells AgentKeyExchange to generate a fresh pair. With keptKeys "keys" and role
// "user" the path is "keys/user.der", so the two roles do not share a file.
std::string AgentSim::keptPair(const char* role) const
{
    return m_options.keptKeys.empty() ? std::string() : m_options.keptKeys + "/" + role + ".der";
}

// The user pair exists once Start has made it; the management pair is made here on first use. Null
// means that making it failed, which is already logged, so callers just give up on their message.
AgentKeyExchange* AgentSim::keysFor(bool management, uint32_t peer)
{
    if (!management)
        return m_userKeys.get();
    // Made when a management client first needs it: most runs see none, and a
    // pair is an RSA key generation, the costliest step of the simulator's start.
    if (m_managementKeys == nullptr) {
        long rc = 0;
        auto keys = std::make_unique<AgentKeyExchange>(rc, keptPair("management"));
        if (rc == 0 && m_options.offerKeyBits != 0)
            rc = keys->OfferKey(m_options.offerKeyBits, m_options.offerKeyExponent);
        // The pair is stored only after success, so a failed attempt leaves m_managementKeys null
        // and the next call tries again.
        if (failed(rc, "AgentKeyExchange", peer))
            return nullptr;
        m_managementKeys = std::move(keys);
    }
    return m_managementKeys.get();
}

// Brings the parts up in the order they depend on each other: context, timer on the context's
// timer list, keys, depot, listening. The first failure is returned, and what was set up before it
// stays until Stop or destruction.
long AgentSim::Start(CExecutionContext::INSTANCE_ID context)
{
    m_context.AttachInstance(CExecutionContext::acquireInstance(context));
    if (m_context.get() == nullptr)
        return EXECUTIONCONTEXT_ERROR_NO_INSTANCE;
    long rc = 0;
    // The timer has to exist before the first schedule call, because armTimer uses it without a
    // check.
    m_timer = std::make_unique<CTimer>(rc, m_context->GetTimerList(), static_cast<ITimerCB*>(this), nullptr, kTimerId);
    if (rc != 0)
        return rc;
    // Made before listening starts, since startKeyExchange and the sealed messages use m_userKeys
    // as soon as a client has registered.
    m_userKeys = std::make_unique<AgentKeyExchange>(rc, keptPair("user"));
    if (rc == 0 && m_options.offerKeyBits != 0)
        rc = m_userKeys->OfferKey(m_options.offerKeyBits, m_options.offerKeyExponent);
    if (rc != 0)
        return rc;
    if ((rc = CIpcDepot::CreateSingletonInstance(m_depot)) != 0)
        return rc;
    // Observer and message callback are in place before listening begins, so the first frame of
    // the first client is already logged and handled.
    m_depot->setFrameObserver(this);
    if ((rc = m_depot->registerMessageCBInterface(kHandledTypes, this)) != 0)
        return rc;
    rc = m_depot->initiateIpcListening(context, CIpcDepot::IPCDEPOT_ID_AGENT);
    // The watch for the downloader's file starts only when such a file is configured, and then
    // renews itself.
    if (rc == 0 && !m_options.downloaderSignal.empty())
        schedule(kDownloaderPollMs, [this] { watchDownloader(); });
    return rc;
}

// Takes back what Start set up: listening ends first, then the callbacks are removed, then the
// depot is released. A null m_depot is the mark for "stopped" that sendFrame and OnIpcResponse
// check.
void AgentSim::Stop()
{
    if (m_depot == nullptr)
        return;
    m_depot->terminateIpcListening();
    m_depot->deregisterMessageCBInterface(this, kHandledTypes);
    m_depot->setFrameObserver(nullptr);
    m_depot->releaseInstance();
    m_depot = nullptr;
    // Queued actions refer to this object and to the running session, so they are dropped. A timer
    // expiry that still comes finds the queue empty and does nothing.
    m_actions.clear();
}

// ---- timed actions ----

void AgentSim::schedule(unsigned delayMs, std::function<void()> action)
{
    // The queue is ordered by due time. The timer is armed again after each insertion, because the
    // new action may be due before the one it was set for.
    m_actions.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(action));
    armTimer();
}

// Sets the one timer for the earliest action, replacing whatever it was set to before. With an
// empty queue it stays stopped.
void AgentSim::armTimer()
{
    m_timer->StopTimer();
    if (m_actions.empty())
        return;
    // The cast cuts fractions, so the timer may fire slightly early: 2.7 ms left gives a wait of 2
    // ms. OnTimerExpired then finds nothing due and arms again, now with 0 ms. An overdue action
    // gives a negative wait, which max turns into 0.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(m_actions.begin()->first - Clock::now());
    m_timer->StartTimer(static_cast<unsigned long>(std::max<long long>(0, wait.count())));
}

void AgentSim::OnTimerExpired(void*, unsigned long)
{
    // Equal times keep their order: a multimap inserts after its equals.
    while (!m_actions.empty() && m_actions.begin()->first <= Clock::now()) {
        // The action is moved out and its entry erased before it runs, because it may call
        // schedule or Stop, which change the queue. No iterator is held across the call.
        auto action = std::move(m_actions.begin()->second);
        m_actions.erase(m_actions.begin());
        action();
    }
    // Needed even when nothing ran, as after an early expiry; without it the remaining actions
    // would wait for the next schedule call.
    armTimer();
}

// ---- sending ----

void AgentSim::send(const CIPCTLV& body, CIpcDepot::APP_FILTER filter, const char* what)
{
    // A message that cannot be built is logged under what and dropped; the caller is not told.
    CIpcMessage* built = nullptr;
    if (failed(body.getIpcMessage(built), what))
        return;
    // The frame came from the IPC layer and has to go back through destroyIpcMessage, hence the
    // deleter. It runs when the last copy of the pointer goes, which for a delayed write is after
    // the queued action has run.
    sendFrame(FramePtr(built, [](CIpcMessage* frame) { frame->destroyIpcMessage(); }), filter);
}

// Sends an answer under the fault options. id is the id of the request, not of the answer: an
// acknowledgement is withheld or delayed by the message it acknowledges.
void AgentSim::sendAnswer(const CIPCTLV& body, IPC_MESSAGE_ID id, const char* what)
{
    if (m_options.noAnswer.count(id) != 0)
        return;
    unsigned extra = 0;
    // Only the first answer to an id is late. With 500 ms for the id and a general delay of 20 ms,
    // the first answer goes out after 520 ms and the second after 20 ms.
    const auto late = m_options.lateAnswerMs.find(id);
    if (late != m_options.lateAnswerMs.end() && m_answersSent[id] == 0)
        extra = late->second;
    // Counted before the message is built, so an answer that fails to build still uses up the late
    // turn.
    ++m_answersSent[id];
    CIpcMessage* built = nullptr;
    if (failed(body.getIpcMessage(built), what))
        return;
    sendFrame(FramePtr(built, [](CIpcMessage* frame) { frame->destroyIpcMessage(); }), CIpcDepot::APP_FILTER_ALL,
              extra);
}

// Writes at once when the total delay is 0, otherwise through the queue. Frames with the same
// delay keep their order, but one with an extra delay can be overtaken by frames sent after it.
void AgentSim::sendFrame(FramePtr frame, CIpcDepot::APP_FILTER filter, unsigned extraDelayMs)
{
    auto write = [this, frame, filter] {
        // After Stop there is no depot to write to, and the frame is dropped without a log entry.
        if (m_depot == nullptr)
            return;
        bool sent = false;
        const long rc = m_depot->writeIpc(*frame, filter, nullptr, &sent);
        if (rc != 0)
            failed(rc, "CIpcDepot::writeIpc", frame->peerId);
    };
    const unsigned delayMs = m_options.delayMs + extraDelayMs;
    if (delayMs == 0)
        write();
    else
        schedule(delayMs, write);
}

// ---- traffic record and connection faults ----

void AgentSim::OnIpcFrame(bool sent, const CIpcMessage& frame, void* context)
{
    // The tracker names the connection. Without one the frame is still logged, as peer 0 with an
    // empty name, but it does not count towards dropAfter.
    auto* tracker = static_cast<CIpcDepot::CIpcTransportTracker*>(context);
    const uint32_t peer = tracker != nullptr ? tracker->GetPeerId() : 0;
    m_log.Frame(sent, frame, peer, tracker != nullptr ? tracker->GetApplicationName() : std::string());
    if (sent || tracker == nullptr || m_options.dropAfter == 0)
        return;
    // Received frames are counted per peer. Testing for equality makes the drop happen once: with
    // dropAfter 3 the third frame marks the connection, and a fourth that still arrives does not
    // mark it again. A dropAfter of 0 turns this off.
    if (++m_framesIn[peer] == m_options.dropAfter) {
        m_log.Event("dropping", peer);
        m_depot->markTransportForDeletion(tracker);
    }
}

// ---- registration and key exchange ----

void AgentSim::OnPrincipalAppRegistered(CMessageTypeBitmapTlv&) { startKeyExchange(false); }

void AgentSim::OnMgmtAppRegistered(CMessageTypeBitmapTlv&) { startKeyExchange(true); }

// The registration callback does not say which client registered, so the trackers are searched for
// the role. Connections already marked for deletion are passed over, and of several matches the
// last in the depot's order is taken.
void AgentSim::startKeyExchange(bool management)
{
    const unsigned role = management ? CIpcDepot::MANAGEMENT_TYPE_BIT : CIpcDepot::PRINCIPAL_TYPE_BIT;
    const CIpcDepot::CIpcTransportTracker* client = nullptr;
    for (const CIpcDepot::CIpcTransportTracker* tracker : m_depot->GetTrackers()) {
        if (!tracker->IsMarkedForDeletion() && (tracker->GetNegotiatedTypes() & role) != 0)
            client = tracker;
    }
    if (client == nullptr)
        return;
    // The pair is chosen by role here and again in OnIpcResponse. Both must choose alike, or the
    // answer would be unwrapped with a private key that does not belong to the public key sent.
    AgentKeyExchange* keys = keysFor(management, client->GetPeerId());
    if (keys == nullptr)
        return;
    CIpcMessage* built = nullptr;
    const auto scope = management ? VPN_TUNNEL_SCOPE_MANAGEMENT : VPN_TUNNEL_SCOPE_USER;
    if (failed(keys->BuildRequest(this, scope, built), "AgentKeyExchange::BuildRequest", client->GetPeerId()))
        return;
    // The answer carries the peer id back, naming the client that gave it.
    built->peerId = client->GetPeerId();
    // Scope in the message and filter on the write both follow the management flag and have to be
    // changed together.
    sendFrame(FramePtr(built, [](CIpcMessage* frame) { frame->destroyIpcMessage(); }),
              management ? CIpcDepot::APP_FILTER_MANAGEMENT : CIpcDepot::APP_FILTER_PRINCIPAL);
}

// Sorts answers to the simulator's own requests by message id. Enrollment, host selection and
// login answers are handled first; what reaches the end has to be a key exchange from a client
// still known to the depot, and everything else is logged as unexpected.
void AgentSim::OnIpcResponse(CIpcMessage* response)
{
    if (response == nullptr || m_depot == nullptr)
        return;
    const uint32_t peer = response->peerId;
    CIpcDepot::CIpcTransportTracker* client = m_depot->findTracker(peer);
    if (response->messageId == IPC_MSG_SCEP) {
        logEnrollmentAnswer(*response, peer);
        return;
    }
    // Headend selection: the host the client chose goes into the log.
    if (response->messageId == IPC_MSG_API_CMD_HOST_SELECTION) {
        long rc = 0;
        std::string host;
        // An answer that cannot be read is still logged, just without the host field.
        const CApiCommandTlv answer(rc, *response, IPC_MSG_API_CMD_HOST_SELECTION);
        if (rc == 0)
            rc = answer.GetStringParam(host);
        m_log.Event("answer", peer, "\"id\":" + std::to_string(response->messageId) +
                                        (rc == 0 ? ",\"host\":" + FrameLog::Quote(host) : std::string()));
        return;
    }
    // Needs a running IKEv2 login. Without one, for example after a scripted USER_AUTH step, the
    // answer falls through and is logged as unexpected.
    if (response->messageId == IPC_MSG_USER_AUTHENTICATION && m_ikev2 != nullptr) {
        // Set again here because a management client's message may have pointed the static keys
        // elsewhere since the request went out. OnAnswer reads the sealed answer through the same
        // key factory.
        sm_answeringKeys = &m_userKeys->Manager();
        m_ikev2->OnAnswer(*response);
        return;
    }
    if (response->messageId == IPC_MSG_LOCALLAN || response->messageId == IPC_MSG_PROXYAUTH) {
        m_log.Event("answer", peer, "\"id\":" + std::to_string(response->messageId));
        return;
    }
    // client is null when the connection has gone since the request, and then there is no role by
    // which to choose the key pair.
    if (response->messageId != IPC_MSG_KEY_EXCHANGE || client == nullptr) {
        m_log.Event("unexpected-response", peer, "\"id\":" + std::to_string(response->messageId));
        return;
    }
    // Acts out an agent that rejects the exchange: the answer is not unwrapped and the connection
    // is marked for deletion.
    if (m_options.refuseKeyExchange) {
        m_log.Event("key-exchange-refused", peer);
        m_depot->markTransportForDeletion(client);
        return;
    }
    const bool management = (client->GetNegotiatedTypes() & CIpcDepot::MANAGEMENT_TYPE_BIT) != 0;
    unsigned keyRef = 0;
    VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_UNDEFINED;
    AgentKeyExchange* keys = keysFor(management, peer);
    if (keys == nullptr || failed(keys->TakeAnswer(*response, keyRef, scope), "AgentKeyExchange::TakeAnswer", peer))
        return;
    // Logs the scope and the library's reference for the key, not the key itself.
    m_log.Event("keys-exchanged", peer,
                "\"scope\":" + std::to_string(scope) + ",\"keyRef\":" + std::to_string(keyRef));
}

// ---- requests ----

void AgentSim::OnIpcMessage(CIpcMessage& message, bool, bool, bool, bool& incapable)
{
    // Each known request goes to its handler. An id not listed sets incapable, which tells the
    // caller that nobody here handled the message; the notices in the last group are listed so
    // that they do not end up there.
    switch (message.messageId) {
    case IPC_MSG_STATE:
        answerState(message);
        break;
    case IPC_MSG_SESSION_INFO:
        answerSessionInfo(message);
        break;
    case IPC_MSG_STARTPARMS:
        answerStartParams(message);
        break;
    case IPC_MSG_DOWNLOADER_ARGS:
        // The arguments are logged before the outcome is chosen, so the record shows them for
        // failed starts too.
        checkDownloaderArgs(message);
        // A failed tunnel leaves the downloader waiting, as a real one would.
        if (m_options.downloaderFailureReason != 0 &&
            (m_options.downloaderFailureCount == 0 || m_downloaderFailures < m_options.downloaderFailureCount)) {
            // A count of 0 fails every attempt. With a count of 2 the first two attempts fail and
            // the third walks the tunnel up.
            ++m_downloaderFailures;
            failStart(m_options.downloaderFailureReason);
        } else
            walkUp([this] { downloaderMayEnd(); });
        break;
    case IPC_MSG_CMD_DISCONNECT:
        walkDown();
        break;
    case IPC_MSG_CMD_RESETSTATS:
        // The flag stays set, so later statistics also show zero counters, until the next tunnel
        // start clears it.
        m_statisticsReset = true;
        broadcastStatistics();
        break;
    case IPC_MSG_PREFERENCE_UPDATE:
        acknowledge(message, IPC_MSG_ACK_AGENT_PREFUPDT_RESULT, m_options.preferenceAck);
        break;
    case IPC_MSG_NAPT_CONNECT_HOST:
        answerConnectHost(message);
        break;
    case IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN:
        answerSsoToken(message);
        break;
    case IPC_MSG_CONNECTIFCDATA:
        answerConnectIfcData(message);
        break;
    case IPC_MSG_NAPT_CONNECT_FAILURE:
    case IPC_MSG_NAPT_CONNECT_CANCELED:
    case IPC_MSG_NAPT_SERVER_CERT_ACCEPTABLE:
    case IPC_MSG_NAAT_SCEP_INITIATE:
        break; // notices: taken, nothing to answer
    default:
        incapable = true;
        break;
    }
}

// The request's response information ties the acknowledgement to the waiting call, while ackId
// says which kind it is and value carries the verdict.
void AgentSim::acknowledge(CIpcMessage& request, IPC_MESSAGE_ID ackId, int32_t value)
{
    long rc = 0;
    CAcknowledge ack(rc, ackId, request.responseInfo());
    if (failed(rc, "CAcknowledge") || failed(ack.setAckValue(value), "CAcknowledge::setAckValue"))
        return;
    sendAnswer(ack, static_cast<IPC_MESSAGE_ID>(request.messageId), "CAcknowledge::getIpcMessage");
}

// Besides answering, the first state request starts the script: the beforeState steps go out ahead
// of the answer, the rest after it. By then the client is known to be listening for state.
void AgentSim::answerState(CIpcMessage& request)
{
    // With the tunnel up, what the client shows of it comes before the state.
    if (TunnelUp(m_state)) {
        broadcastSessionInfo();
        broadcastStatistics();
    }
    // A STATE step here changes m_state before the answer is filled, so the answer reports the new
    // state. Waits have no effect in this list, because runStep passes over them.
    if (!m_scriptStarted) {
        for (const ScriptStep& step : m_options.beforeState)
            runStep(step);
    }
    long rc = 0;
    CStateTlv answer(rc, request.responseInfo());
    if (failed(rc, "CStateTlv"))
        return;
    fillState(answer);
    CIpcMessage* built = nullptr;
    if (failed(answer.getIpcMessage(built), "CStateTlv::getIpcMessage"))
        return;
    // Changed in the finished frame, since a normal build would give a correct length. It applies
    // to each state answer while the option is on.
    if (m_options.badHeaderLength)
        built->headerLength = kBadHeaderLength;
    // Goes straight to sendFrame, so the options that withhold or delay an answer by its id do not
    // touch state answers.
    sendFrame(FramePtr(built, [](CIpcMessage* frame) { frame->destroyIpcMessage(); }), CIpcDepot::APP_FILTER_ALL);
    // The flag makes the script run once per simulator; later state requests are only answered. A
    // failure above leaves it false, and the next request then runs the beforeState steps again.
    if (!m_scriptStarted) {
        m_scriptStarted = true;
        if (m_options.noticeEveryMs != 0)
            streamNotice();
        runScript(0);
    }
}

void AgentSim::answerSessionInfo(CIpcMessage& request)
{
    long rc = 0;
    // Built with the request's response information, which makes it an answer; the content is the
    // same as in the unsolicited broadcast. It is sent without sendAnswer, so withheld and late
    // answers do not apply here.
    CSessionInfoTlv answer(rc, request.responseInfo());
    if (failed(rc, "CSessionInfoTlv") || failed(fillSessionInfo(answer), "CSessionInfoTlv setters"))
        return;
    send(answer, CIpcDepot::APP_FILTER_ALL, "CSessionInfoTlv::getIpcMessage");
}

// Answers the host check before a connection: echoes or replaces the host, fills in the fields the
// library needs, and says whether the attempt may go on.
void AgentSim::answerConnectHost(CIpcMessage& request)
{
    long rc = 0;
    CNotifyAgentPreTunnelTlv notice(rc, request, IPC_MSG_NAPT_CONNECT_HOST);
    std::string host;
    if (failed(rc, "CNotifyAgentPreTunnelTlv") || failed(notice.GetHostAddress(host), "GetHostAddress"))
        return;
    // Kept for fillSessionInfo, which reports it as the gateway's host name. It is the host the
    // client asked for, even when the answer names another.
    m_gatewayHost = host;
    CNotifyAgentPreTunnelTlv answer(rc, IPC_MSG_NAPT_CONNECT_HOST, request.responseInfo());
    const std::string& answered = m_options.connectHostAnswer.empty() ? host : m_options.connectHostAnswer;
    // The library checks the host and needs the proxy text, even empty, and the verdict.
    if (failed(rc, "CNotifyAgentPreTunnelTlv") || failed(answer.SetHostAddress(answered), "SetHostAddress") ||
        failed(answer.SetProxyString(std::string()), "SetProxyString") ||
        failed(answer.SetHostRequiresProxyWithAlwaysOn(false), "SetHostRequiresProxyWithAlwaysOn") ||
        failed(answer.SetHostMightRequireProxyWithAlwaysOn(false), "SetHostMightRequireProxyWithAlwaysOn") ||
        failed(answer.SetPrimaryHostIPAddress(kGatewayAddress), "SetPrimaryHostIPAddress"))
        return;
    // A stopping answer goes out as often as asked; the answers after it let the attempt go on.
    const bool stop = m_options.connectHostStopReason != 0 &&
                      (m_options.connectHostStopCount == 0 || m_connectHostStops < m_options.connectHostStopCount);
    // A stop count of 0 stops every attempt. With a count of 1 the first attempt is told to stop
    // with the configured reason and the second may continue.
    if (stop) {
        ++m_connectHostStops;
        if (failed(answer.SetConnectContinue(false), "SetConnectContinue") ||
            failed(answer.SetConnectStopReason(static_cast<CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON>(
                       m_options.connectHostStopReason)),
                   "SetConnectStopReason"))
            return;
    } else if (failed(answer.SetConnectContinue(true), "SetConnectContinue")) {
        return;
    }
    // Without a configured address the attribute is left out altogether instead of being sent
    // empty.
    if (!m_options.secondaryAddress.empty() &&
        failed(answer.SetSecondaryHostIPAddress(m_options.secondaryAddress), "SetSecondaryHostIPAddress"))
        return;
    sendAnswer(answer, IPC_MSG_NAPT_CONNECT_HOST, "CNotifyAgentPreTunnelTlv::getIpcMessage");
}

void AgentSim::answerSsoToken(CIpcMessage& request)
{
    long rc = 0;
    CNotifyAgentPreTunnelTlv notice(rc, request, IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN);
    std::string token;
    if (failed(rc, "CNotifyAgentPreTunnelTlv") || failed(notice.GetEncodedSSOToken(token), "GetEncodedSSOToken"))
        return;
    // Nothing to decode here: the token goes back as it came.
    CNotifyAgentPreTunnelTlv answer(rc, IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN, request.responseInfo());
    if (failed(rc, "CNotifyAgentPreTunnelTlv") || failed(answer.SetDecodedSSOToken(token), "SetDecodedSSOToken"))
        return;
    sendAnswer(answer, IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN, "CNotifyAgentPreTunnelTlv::getIpcMessage");
}

// The TLV classes take a plain function pointer that has no room for an object, so the keys travel
// through the static sm_answeringKeys. A new object is made for each call, and no pointer to it is
// kept here. Without keys the caller gets an error and a null pointer.
long AgentSim::AnsweringCrypt(IDataCrypt*& crypt)
{
    crypt = sm_answeringKeys != nullptr ? new AgentDataCrypt(*sm_answeringKeys) : nullptr;
    return crypt != nullptr ? 0 : OBFUSCATIONMGR_ERROR_NULL_POINTER;
}

// Reads the client's connect record and sends it back with a positive result. The keys follow the
// client's role and are set before the request is parsed; the answer is built with the same ones.
void AgentSim::answerConnectIfcData(CIpcMessage& request)
{
    const CIpcDepot::CIpcTransportTracker* client = m_depot->findTracker(request.peerId);
    const bool management =
        client != nullptr && (client->GetNegotiatedTypes() & CIpcDepot::MANAGEMENT_TYPE_BIT) != 0;
    AgentKeyExchange* keys = keysFor(management, request.peerId);
    sm_answeringKeys = keys != nullptr ? &keys->Manager() : nullptr;
    long rc = 0;
    CConnectIfcDataTLV received(rc, request, &AgentSim::AnsweringCrypt);
    AgentConnectRequestType type = AgentConnectRequestConnect;
    if (failed(rc, "CConnectIfcDataTLV", request.peerId) ||
        failed(received.GetConnectMessageType(type), "GetConnectMessageType", request.peerId))
        return;
    m_log.Event("connect-ifc", request.peerId, "\"type\":" + std::to_string(type));
    // The record comes back as it came, marked as handled by the agent.
    // Read as far as it goes: the library's protected proxy credentials stop it.
    ConnectIfcData record;
    // The result is logged but deliberately not acted on: a read that stops half-way leaves the
    // fields read so far, and these are enough for the answer.
    failed(record.populateDataFromTlv(received), "ConnectIfcData::populateDataFromTlv", request.peerId);
    record.m_connectMessageResult = 0;
    record.setResponseType(RESPONSE_CONNECTED);
    record.m_sgFriendlyHostName = kAgentFriendlyHostName;
    CConnectIfcDataTLV answer(rc, request.responseInfo(), &AgentSim::AnsweringCrypt);
    if (failed(rc, "CConnectIfcDataTLV", request.peerId) ||
        failed(record.populateTlvFromData(answer), "ConnectIfcData::populateTlvFromData", request.peerId))
        return;
    sendAnswer(answer, IPC_MSG_CONNECTIFCDATA, "CConnectIfcDataTLV::getIpcMessage");
}

// ---- reports ----

void AgentSim::fillState(CStateTlv& report) const
{
    // The library reads them in this order; the remediation-browser flag must be there.
    report.setSessionState(m_state);
    report.setSessionSubState(VPNCON_SUBSTATE_NORMAL);
    report.setAggregateTunnelState(m_state);
    // Tunnel details go in only while the tunnel is up. One tunnel is described, so the count is
    // 1, the active index is 0 and each list gets one entry.
    if (TunnelUp(m_state)) {
        report.setTunnelCount(1);
        report.setActiveTunnelIndex(0);
        report.addTunnelState(m_state);
        report.addTunnelProtocolVersion(PROTOCOL_VERSION_TLS_1_2);
        report.addTunnelProtocolCipher(PROTOCOL_CIPHER_FIRST);
        report.addTunnelComprAlgorithm(COMPR_NONE);
    }
    report.setNetEnvState(kNetworkAccessible);
    report.setNetCtrlState(NETCTRL_AVAILABLE);
    report.setNetType(NETWORK_TYPE_UNTRUSTED);
    report.setACBrowserForCPRemediation(false);
}

// Fills both the answer to a request and the broadcast, so a client sees the same session either
// way. The first setter that fails ends the filling, and its code is returned.
long AgentSim::fillSessionInfo(CSessionInfoTlv& info) const
{
    long rc = 0;
    // m_gatewayHost comes from the latest connect-host request. A full session splits IPv4 by the
    // routes that AddFullSession adds; otherwise all IPv4 traffic is tunnelled.
    if ((rc = info.setClientIPv4Addr(kClientAddress)) == 0 && (rc = info.setSGAddr(kGatewayAddress)) == 0 &&
        (rc = info.setSGHostName(m_gatewayHost)) == 0)
        rc = info.SetTunnelingMode(ADDR_FAMILY_IPV4,
                                   m_options.fullSession ? TUNNELING_MODE_SPLIT_INCLUDE : TUNNELING_MODE_TUNNEL_ALL);
    if (rc == 0 && m_options.fullSession)
        rc = AddFullSession(info);
    // m_starts counts tunnel starts from 1. With quarantinedSessions 2 the first and second
    // sessions are quarantined and the third is not; before any start nothing is.
    if (rc == 0 && m_starts != 0 && m_starts <= m_options.quarantinedSessions)
        rc = info.SetQuarantineState(QUARANTINE_STATE_QUARANTINED);
    return rc;
}

void AgentSim::broadcastState()
{
    long rc = 0;
    // Built without response information, so it goes out as an unsolicited report and not as the
    // answer to a request.
    CStateTlv report(rc);
    if (failed(rc, "CStateTlv"))
        return;
    fillState(report);
    send(report, CIpcDepot::APP_FILTER_ALL, "CStateTlv::getIpcMessage");
}

void AgentSim::broadcastSessionInfo()
{
    long rc = 0;
    CSessionInfoTlv info(rc);
    if (failed(rc, "CSessionInfoTlv") || failed(fillSessionInfo(info), "CSessionInfoTlv setters"))
        return;
    send(info, CIpcDepot::APP_FILTER_ALL, "CSessionInfoTlv::getIpcMessage");
}

// Sends counters a test can predict: type 5, for example, reads 5000 in the total category, or 0
// after a reset.
void AgentSim::broadcastStatistics()
{
    long rc = 0;
    CExtensibleStats stats(rc);
    CStatisticsTlv message(rc);
    if (failed(rc, "CStatisticsTlv"))
        return;
    // Fixed counters: type t counts 1000 t until the client resets them.
    for (unsigned type = STAT_ENCRYPTED_BYTES_SENT; type <= STAT_OUTBOUND_BYPASSED; ++type)
        stats.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, static_cast<StatType>(type),
                                 m_statisticsReset ? 0 : 1000ULL * type);
    stats.Aggregate();
    // The two times are written after the counters and outside their pattern, and a reset does not
    // change them.
    stats.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, STAT_TIME_CONNECTED, kTimeConnectedSeconds);
    stats.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, STAT_SESSION_DISCONNECT, kSecondsToDisconnect);
    if (failed(message.SetStatisticsInfo(stats), "CStatisticsTlv::SetStatisticsInfo"))
        return;
    send(message, CIpcDepot::APP_FILTER_ALL, "CStatisticsTlv::getIpcMessage");
}

// Once the simulator runs, the state changes only through here, so a change is not made without
// telling the clients.
void AgentSim::setState(STATE state)
{
    m_state = state;
    broadcastState();
}

// Reports connecting now and connected after connectedMs, then runs whenUp if one is given.
// Session information and statistics follow the connected state at once.
void AgentSim::walkUp(std::function<void()> whenUp)
{
    m_statisticsReset = false;
    setState(STATE_CONNECTING);
    // The lambda remembers the number of its walk. If this is walk 1 and a disconnect or a second
    // start raises m_walk to 2, the action finds 1 != 2 and returns, and whenUp is not run either.
    schedule(m_options.connectedMs, [this, walk = ++m_walk, whenUp = std::move(whenUp)] {
        // A disconnect meanwhile ended this walk: the tunnel never comes up.
        if (walk != m_walk)
            return;
        setState(STATE_CONNECTED);
        broadcastSessionInfo();
        broadcastStatistics();
        if (whenUp)
            whenUp();
    });
}

// Logs the start parameters, acknowledges them, then decides how the tunnel start turns out: a
// configured failure first, then the IKEv2 script, then the general startAnswer.
void AgentSim::answerStartParams(CIpcMessage& message)
{
    long rc = 0;
    CStartParameters params(rc, message);
    std::string profile, url, primary, secondary, invokedBy, friendly, cookie;
    ConnectProtocolType vpnType{};
    unsigned short proxyType = 0;
    USER_AUTH_METHOD authMethod{};
    std::string ikeIdentity;
    // Both buffers start zeroed so that they can be logged as text when nothing was written. The
    // lengths tell the getters how much room there is.
    char modules[1024] = {};
    char serverCertHash[256] = {};
    unsigned modulesLength = sizeof(modules);
    unsigned hashLength = sizeof(serverCertHash);
    // The getters' results are not looked at: the event shows whatever the variables hold
    // afterwards, empty or zero where nothing was filled in.
    if (rc == 0) {
        params.GetProfileName(profile);
        params.GetVpnType(vpnType);
        params.GetCfgModules(modules, modulesLength);
        params.GetCfgServerCertTp(serverCertHash, hashLength);
        params.GetSGURL(url);
        params.GetPrimarySGIPAddr(primary);
        params.GetSecondarySGIPAddr(secondary);
        params.GetInvokedByCode(invokedBy);
        params.GetSGFriendlyHostName(friendly);
        params.GetProxyType(proxyType);
        params.GetSGCookie(cookie);
        // Authentication method and IKE identity are read for IPsec alone; for other types the log
        // shows the initial zero and an empty text.
        if (vpnType == PROTOCOL_TYPE_IPSEC) {
            params.GetAuthMethod(authMethod);
            params.GetIkeIdentity(ikeIdentity);
        }
    }
    // The cookie by its length only.
    m_log.Event("start-params", message.peerId,
                "\"profile\":" + FrameLog::Quote(profile) + ",\"vpnType\":" + std::to_string(vpnType) +
                    ",\"modules\":" + FrameLog::Quote(modules) + ",\"serverCertHash\":" +
                    FrameLog::Quote(serverCertHash) + ",\"url\":" + FrameLog::Quote(url) + ",\"primary\":" +
                    FrameLog::Quote(primary) + ",\"secondary\":" + FrameLog::Quote(secondary) +
                    ",\"invokedBy\":" + FrameLog::Quote(invokedBy) + ",\"friendlyHost\":" +
                    FrameLog::Quote(friendly) + ",\"proxyType\":" + std::to_string(proxyType) +
                    ",\"cookieLength\":" + std::to_string(cookie.size()) +
                    ",\"authMethod\":" + std::to_string(authMethod) + ",\"ikeIdentity\":" + FrameLog::Quote(ikeIdentity));
    // The cookie is a session secret. Its length has been logged by now, so the text is
    // overwritten.
    std::fill(cookie.begin(), cookie.end(), '\0');
    // Sent before the outcome is played, so that without an extra delay on it the library has its
    // acknowledgement before the first state report.
    acknowledge(message, IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT);
    // Counted before the outcome is known, so a start that fails also counts as a session for the
    // quarantine option.
    ++m_starts;
    if (m_options.startFailureReason != 0 &&
        (m_options.startFailureCount == 0 || m_startFailures < m_options.startFailureCount)) {
        // A startFailureCount of 0 fails every start; with 1 the first start fails and the second
        // goes on to the login or the walk below.
        ++m_startFailures;
        failStart(m_options.startFailureReason);
        return;
    }
    // Needs both IPsec and a script. An IPsec start without a script is answered by startAnswer
    // like the others.
    if (vpnType == PROTOCOL_TYPE_IPSEC && !m_options.ikev2Script.empty()) {
        startIkev2(message.peerId);
        return;
    }
    // "connected" walks up after the configured time. "at-once" sends both states back to back,
    // without session information or statistics. "disconnected" gives up after one step. Another
    // value sends nothing beyond the acknowledgement.
    const std::string& how = m_options.startAnswer;
    if (how == "connected") {
        walkUp();
    } else if (how == "at-once") {
        m_statisticsReset = false;
        setState(STATE_CONNECTING);
        setState(STATE_CONNECTED);
    } else if (how == "disconnected") {
        setState(STATE_CONNECTING);
        schedule(kStepMs, [this] { setState(STATE_DISCONNECTED); });
    }
}

// The reason goes out before the states, so the client knows it when the disconnect arrives. If
// the reason cannot be built, the states still follow and the attempt comes to an end.
void AgentSim::failStart(unsigned reason)
{
    long rc = 0;
    CConnectFailureTlv failure(rc);
    if (!failed(rc, "CConnectFailureTlv") &&
        !failed(failure.SetFailureReason(static_cast<CONNECT_FAILURE_REASON>(reason)), "SetFailureReason"))
        send(failure, CIpcDepot::APP_FILTER_ALL, "CConnectFailureTlv::getIpcMessage");
    setState(STATE_CONNECTING);
    schedule(kStepMs, [this] { setState(STATE_DISCONNECTED); });
}

// Ties AgentIkev2 to this simulator through callbacks: relay builds and sends a sealed request,
// later uses the timer queue, done ends the login. AgentIkev2 itself needs neither depot nor
// timer.
void AgentSim::startIkev2(uint32_t peer)
{
    auto relay = [this](const std::function<long(UserAuthenticationTlv&)>& fill) {
        // Set for each request and not just once, because messages of a management client point
        // the same static at other keys in between.
        sm_answeringKeys = &m_userKeys->Manager();
        long rc = 0;
        // Passing this as the requester brings the answer back to OnIpcResponse, which hands it on
        // to m_ikev2. If fill fails, nothing is sent.
        UserAuthenticationTlv request(rc, static_cast<IIpcResponseCB*>(this), &AgentSim::AnsweringCrypt);
        if (!failed(rc, "UserAuthenticationTlv") && !failed(fill(request), "UserAuthenticationTlv::Set"))
            send(request, CIpcDepot::APP_FILTER_PRINCIPAL, "UserAuthenticationTlv::getIpcMessage");
    };
    auto later = [this](unsigned ms, std::function<void()> action) { schedule(ms, std::move(action)); };
    // The tunnel comes up only for a login the library accepted; otherwise
    // the attempt ends as a failed tunnel start does.
    auto done = [this](long status) {
        if (status == 0) {
            walkUp();
            return;
        }
        setState(STATE_CONNECTING);
        schedule(kStepMs, [this] { setState(STATE_DISCONNECTED); });
    };
    // A new start replaces the login of an earlier one and begins at the first line. AgentIkev2
    // keeps a reference to the script, so m_options.ikev2Script must stay in place as long as
    // m_ikev2 exists.
    m_ikev2 = std::make_unique<AgentIkev2>(m_options.ikev2Script, m_log, &AgentSim::AnsweringCrypt, relay, later, done);
    // Goes through the same step as a script line, so the request is built in one place.
    m_ikev2->SetDownloaderArgsAsk([this] {
        ScriptStep step;
        step.kind = ScriptStep::DNLDR_ARGS_REQUEST;
        step.first = m_options.dnldrRequestId;
        sendConnectMgrMessage(step);
    });
    m_ikev2->SetStateReport([this](unsigned state) { setState(static_cast<STATE>(state)); });
    // Comes after both setters, since the script's first lines may already ask for downloader
    // arguments or report a state.
    m_ikev2->Start(peer);
}

void AgentSim::walkDown()
{
    // Makes a pending walkUp action out of date, so connected is not reported after the
    // disconnect.
    ++m_walk;
    setState(STATE_DISCONNECTING);
    schedule(m_options.disconnectMs, [this] { setState(STATE_DISCONNECTED); });
}

// ---- script ----

void AgentSim::runScript(size_t from)
{
    // Runs steps until one has to wait, then leaves and is called again with the index to go on
    // from. For STATE, WAIT 200, EVENT it sends the state, schedules runScript(2) and returns; 200
    // ms later the event goes out.
    for (size_t index = from; index < m_options.script.size(); ++index) {
        const ScriptStep& step = m_options.script[index];
        if (step.kind == ScriptStep::WAIT) {
            schedule(step.first, [this, index] { runScript(index + 1); });
            return;
        }
        if (step.kind == ScriptStep::SCEP_AWAIT) {
            // logEnrollmentAnswer picks this index up. An answer that came before this step does
            // not count, and without a later one the script stays here and script-done is not
            // logged.
            m_resumeOnEnrollmentAnswer = index + 1;
            return;
        }
        runStep(step);
    }
    m_log.Event("script-done", 0);
}

// One script line that sends something (waits are the script's own).
void AgentSim::runStep(const ScriptStep& step)
{
    long rc = 0;
    // State, session, message and event steps are handled here, and the connection manager's kinds
    // go to their own method. The rest goes to sendNotice, which ignores kinds it does not know,
    // waits among them.
    switch (step.kind) {
    case ScriptStep::STATE:
        setState(static_cast<STATE>(step.first));
        break;
    case ScriptStep::SESSION_INFO:
        broadcastSessionInfo();
        break;
    case ScriptStep::STATISTICS:
        broadcastStatistics();
        break;
    case ScriptStep::USER_MESSAGE: {
        CUserMessageTlv message(rc, static_cast<USER_MESSAGE_TYPE>(step.first));
        // One text: the count travels as its own attribute (7).
        if (!failed(rc, "CUserMessageTlv") && !failed(message.AddMessage(step.text, false), "AddMessage") &&
            !failed(message.AddAttribute(7, 1), "AddAttribute"))
            send(message, CIpcDepot::APP_FILTER_ALL, "CUserMessageTlv::getIpcMessage");
        break;
    }
    // first is the event code and second the restart reason; both are set whatever the event is.
    case ScriptStep::EVENT: {
        CEventNotificationTlv event(rc);
        if (!failed(rc, "CEventNotificationTlv") &&
            !failed(event.SetEventCode(static_cast<CEventNotificationTlv::EVENT_CODE>(step.first)), "SetEventCode") &&
            !failed(event.SetSystemRestartReason(static_cast<SYSTEM_RESTART_REASON>(step.second)),
                    "SetSystemRestartReason"))
            send(event, CIpcDepot::APP_FILTER_ALL, "CEventNotificationTlv::getIpcMessage");
        break;
    }
    case ScriptStep::DNLDR_ARGS_REQUEST:
    case ScriptStep::USER_AUTH:
    case ScriptStep::REDIRECT:
    case ScriptStep::CERT_EXPIRY:
        sendConnectMgrMessage(step);
        break;
    default:
        sendNotice(step);
        break;
    }
}

// --notices-every-ms: an information notice of two parts, the first to be
// translated, the second its number.
void AgentSim::streamNotice()
{
    long rc = 0;
    CUserMessageTlv message(rc, static_cast<USER_MESSAGE_TYPE>(3));
    // Attribute 7 carries the number of texts as in a scripted user message, here 2. The running
    // number starts at 1, so a gap in what the client shows points to a lost notice.
    if (!failed(rc, "CUserMessageTlv") && !failed(message.AddMessage("Streamed notice ", true), "AddMessage") &&
        !failed(message.AddMessage(std::to_string(++m_noticesStreamed), false), "AddMessage") &&
        !failed(message.AddAttribute(7, 2), "AddAttribute"))
        send(message, CIpcDepot::APP_FILTER_ALL, "CUserMessageTlv::getIpcMessage");
    // Scheduled again even when this notice could not be built. The stream goes on until Stop
    // clears the queue.
    schedule(m_options.noticeEveryMs, [this] { streamNotice(); });
}

// The agent's other unsolicited messages; requests carry a cookie so that
// the library's answer comes back to OnIpcResponse.
void AgentSim::sendNotice(const ScriptStep& step)
{
    long rc = 0;
    // Kinds built with this as requester expect an answer in OnIpcResponse; the others are sent
    // and forgotten.
    switch (step.kind) {
    case ScriptStep::ACK: {
        // Built as an answer, then sent as a plain message: no request of the library waits for it.
        CAcknowledge ack(rc, static_cast<IPC_MESSAGE_ID>(step.first), CIpcResponseInfo());
        CIpcMessage* built = nullptr;
        if (failed(rc, "CAcknowledge") || failed(ack.setAckValue(static_cast<int>(step.second)), "setAckValue") ||
            failed(ack.getIpcMessage(built), "CAcknowledge::getIpcMessage"))
            break;
        // The finished frame still carries the response bit and a cookie from being built as an
        // answer. Both have to go, or the library would look for a request that this answers.
        built->type = static_cast<uint8_t>(built->type & ~CIpcMessage::RESPONSE_BIT);
        built->responseCookie = 0;
        sendFrame(FramePtr(built, [](CIpcMessage* frame) { frame->destroyIpcMessage(); }), CIpcDepot::APP_FILTER_ALL);
        break;
    }
    // first is the reason code, second the delay limit.
    case ScriptStep::TERMINATE: {
        CTerminateTlv terminate(rc);
        if (!failed(rc, "CTerminateTlv") &&
            !failed(terminate.SetReasonCode(static_cast<CTerminateTlv::REASON_CODE>(step.first)), "SetReasonCode") &&
            !failed(terminate.SetDelayLimit(step.second), "SetDelayLimit"))
            send(terminate, CIpcDepot::APP_FILTER_ALL, "CTerminateTlv::getIpcMessage");
        break;
    }
    // The answer is only logged by its id; its content is not read.
    case ScriptStep::LOCAL_LAN: {
        CLocalLAN request(rc, static_cast<IIpcResponseCB*>(this));
        if (!failed(rc, "CLocalLAN"))
            send(request, CIpcDepot::APP_FILTER_ALL, "CLocalLAN::getIpcMessage");
        break;
    }
    // first is the fault type; any non-zero second sets the status.
    case ScriptStep::SERVICE_FAULT: {
        CServiceFaultTlv fault(rc);
        if (!failed(rc, "CServiceFaultTlv") &&
            !failed(fault.SetType(static_cast<CServiceFaultTlv::TLV_FAULT_TYPE>(step.first)), "SetType") &&
            !failed(fault.SetStatus(step.second != 0), "SetStatus"))
            send(fault, CIpcDepot::APP_FILTER_ALL, "CServiceFaultTlv::getIpcMessage");
        break;
    }
    // Sends the reason alone. Unlike failStart it leaves the state as it is, so a script can place
    // the state changes itself.
    case ScriptStep::CONNECT_FAILURE: {
        CConnectFailureTlv failure(rc);
        if (!failed(rc, "CConnectFailureTlv") &&
            !failed(failure.SetFailureReason(static_cast<CONNECT_FAILURE_REASON>(step.first)), "SetFailureReason"))
            send(failure, CIpcDepot::APP_FILTER_ALL, "CConnectFailureTlv::getIpcMessage");
        break;
    }
    case ScriptStep::INITIATE_CONNECT: {
        CApiCommandTlv command(rc, IPC_MSG_API_CMD_INITIATE_CONNECT);
        if (!failed(rc, "CApiCommandTlv"))
            send(command, CIpcDepot::APP_FILTER_ALL, "CApiCommandTlv::getIpcMessage");
        break;
    }
    // Sent with a requester, so the host the client chose comes back and is logged.
    case ScriptStep::HOST_SELECTION: {
        CApiCommandTlv command(rc, IPC_MSG_API_CMD_HOST_SELECTION, static_cast<IIpcResponseCB*>(this));
        if (!failed(rc, "CApiCommandTlv"))
            send(command, CIpcDepot::APP_FILTER_ALL, "CApiCommandTlv::getIpcMessage");
        break;
    }
    case ScriptStep::SCEP_STATUS: {
        SCEPTlv status(rc, IPC_MSG_SCEP);
        if (!failed(rc, "SCEPTlv") && !failed(status.SetMessageType(SCEP_TLV_DISPLAY_STATUS), "SetMessageType") &&
            !failed(status.SetNotificationID(static_cast<SCEP_NOTIFICATION_TYPE>(step.first)), "SetNotificationID"))
            send(status, CIpcDepot::APP_FILTER_ALL, "SCEPTlv::getIpcMessage");
        break;
    }
    // text is the gateway host and profile an optional profile name, left out when empty. If the
    // answer carries an import password, logEnrollmentAnswer keeps it for a later SCEP_IMPORT
    // step.
    case ScriptStep::SCEP_INFO_REQUEST: {
        SCEPTlv request(rc, IPC_MSG_SCEP, static_cast<IIpcResponseCB*>(this));
        if (!failed(rc, "SCEPTlv") &&
            !failed(request.SetMessageType(SCEP_TLV_CERT_INFO_REQUEST), "SetMessageType") &&
            !failed(request.SetInfoRequestType(SCEP_INFO_REQUEST_ENROLLMENT_DATA), "SetInfoRequestType") &&
            !failed(request.SetSGHost(step.text), "SetSGHost") &&
            (step.profile.empty() || !failed(request.SetProfileName(step.profile), "SetProfileName")))
            send(request, CIpcDepot::APP_FILTER_ALL, "SCEPTlv::getIpcMessage");
        break;
    }
    // text is the thumbprint of the certificate asked about; the days in the answer go into the
    // log.
    case ScriptStep::SCEP_EXPIRY: {
        SCEPTlv request(rc, IPC_MSG_SCEP, static_cast<IIpcResponseCB*>(this));
        if (!failed(rc, "SCEPTlv") &&
            !failed(request.SetMessageType(SCEP_TLV_CERT_INFO_REQUEST), "SetMessageType") &&
            !failed(request.SetInfoRequestType(SCEP_INFO_REQUEST_CERT_EXPIRY), "SetInfoRequestType") &&
            !failed(request.SetCertThumbprint(step.text), "SetCertThumbprint"))
            send(request, CIpcDepot::APP_FILTER_ALL, "SCEPTlv::getIpcMessage");
        break;
    }
    case ScriptStep::SCEP_IMPORT: {
        // An agent that uses the password of this enrollment sends it along
        // (sealed with the user client's session key); one that uses the
        // installation's import password sends none.
        const bool configured = step.first == 1;
        std::vector<unsigned char> pkcs12;
        // The bundle is made first, so a missing password or file ends the step before any message
        // is built.
        if (!makeEnrolledPkcs12(step, configured, pkcs12))
            break;
        // Only the variant that sends a password needs the keys, but they must be in place when
        // SetP12Password asks for them.
        sm_answeringKeys = &m_userKeys->Manager();
        SCEPTlv request(rc, IPC_MSG_SCEP, static_cast<IIpcResponseCB*>(this));
        if (!failed(rc, "SCEPTlv") && !failed(request.SetMessageType(SCEP_TLV_IMPORT_CERT), "SetMessageType") &&
            !failed(request.SetP12Data(pkcs12), "SetP12Data") &&
            !failed(request.SetCertAccessControl(0), "SetCertAccessControl") &&
            (configured || !failed(request.SetP12Password(m_importPassword, &AgentSim::AnsweringCrypt),
                                   "SetP12Password")))
            send(request, CIpcDepot::APP_FILTER_ALL, "SCEPTlv::getIpcMessage");
        break;
    }
    // text is the proxy's name and profile the realm, which is left out when empty.
    case ScriptStep::PROXY_AUTH: {
        // A realm makes it Basic on the library's side; without one the scheme says.
        CProxyAuthentication request(rc, static_cast<IIpcResponseCB*>(this));
        if (!failed(rc, "CProxyAuthentication") && !failed(request.SetServerName(step.text), "SetServerName") &&
            (step.profile.empty() || !failed(request.SetRealm(step.profile), "SetRealm")) &&
            !failed(request.SetScheme("Basic"), "SetScheme"))
            send(request, CIpcDepot::APP_FILTER_ALL, "CProxyAuthentication::getIpcMessage");
        break;
    }
    // Has no requester, so no answer is expected: whether the certificate was deleted does not
    // show here.
    case ScriptStep::SCEP_DELETE: {
        SCEPTlv request(rc, IPC_MSG_SCEP);
        if (!failed(rc, "SCEPTlv") && !failed(request.SetMessageType(SCEP_TLV_DELETE_CERT), "SetMessageType") &&
            !failed(request.SetCertThumbprint(step.text), "SetCertThumbprint"))
            send(request, CIpcDepot::APP_FILTER_ALL, "SCEPTlv::getIpcMessage");
        break;
    }
    default:
        break;
    }
}

// Packs the PEM certificate at step.text and the PEM key at step.profile into a password-protected
// PKCS #12 bundle. pkcs12 is written only on success.
bool AgentSim::makeEnrolledPkcs12(const ScriptStep& step, bool configured, std::vector<unsigned char>& pkcs12)
{
    // m_importPassword is set only by an enrollment answer that carries one. A script that does
    // not use the configured password therefore needs an information request and a SCEP_AWAIT
    // before its import.
    const SecureString<std::string> password =
        configured ? SecureString<std::string>(HVX_ENROLL_IMPORT_PASSWORD) : m_importPassword;
    if (password.length() == 0) {
        // Called just for its log entry; there is no failed call behind it.
        failed(TLV_ERROR_BAD_PARAMETER, "no import password agreed");
        return false;
    }
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    // A file that cannot be opened or parsed leaves its pointer null. No error is raised here; the
    // missing part is noticed when the bundle is to be made.
    if (BIO* in = BIO_new_file(step.text.c_str(), "r")) {
        certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        BIO_free(in);
    }
    if (BIO* in = BIO_new_file(step.profile.c_str(), "r")) {
        key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO_free(in);
    }
    // The zeros leave encryption algorithms and iteration counts to OpenSSL's defaults.
    PKCS12* bundle = certificate != nullptr && key != nullptr
                         ? PKCS12_create(password.c_str(), "enrolled", key, certificate, nullptr, 0, 0, 0, 0, 0)
                         : nullptr;
    unsigned char* der = nullptr;
    // With der null, i2d_PKCS12 allocates the output itself, which is why it is released with
    // OPENSSL_free.
    const int length = bundle != nullptr ? i2d_PKCS12(bundle, &der) : -1;
    if (length > 0)
        pkcs12.assign(der, der + length);
    // These functions accept null, so success and each kind of failure share one cleanup.
    OPENSSL_free(der);
    PKCS12_free(bundle);
    EVP_PKEY_free(key);
    X509_free(certificate);
    // A failed read leaves entries in this thread's OpenSSL error queue, where a later, unrelated
    // call could take them for its own.
    ERR_clear_error();
    if (length <= 0) {
        failed(TLV_ERROR_BAD_PARAMETER, "enrolled PKCS12");
        return false;
    }
    return true;
}

// The library's answer to an enrollment request: its status and what it
// carries, never the challenge password itself.
void AgentSim::logEnrollmentAnswer(CIpcMessage& response, uint32_t peer)
{
    // Status and type must be readable, otherwise the answer is dropped after the failure is
    // logged, and a waiting script is not resumed. Name, passwords and days are optional and are
    // logged as found.
    long rc = 0;
    SCEPTlv answer(rc, response, IPC_MSG_SCEP);
    int64_t status = 0;
    std::vector<unsigned char> distName;
    std::string caPassword;
    SCEP_TLV_TYPE type{};
    if (failed(rc, "SCEPTlv", peer) || failed(answer.GetMessageStatus(status), "GetMessageStatus", peer) ||
        failed(answer.GetMessageType(type), "GetMessageType", peer))
        return;
    const bool hasName = answer.GetDistName(distName) == 0;
    const bool hasPassword = answer.GetCAPass(caPassword) == 0;
    // Only its presence is reported, so the text is overwritten as soon as that is known.
    std::fill(caPassword.begin(), caPassword.end(), '\0');
    // The import password, readable only with this client's session key.
    const CIpcDepot::CIpcTransportTracker* client = m_depot != nullptr ? m_depot->findTracker(peer) : nullptr;
    const bool management =
        client != nullptr && (client->GetNegotiatedTypes() & CIpcDepot::MANAGEMENT_TYPE_BIT) != 0;
    // The password was sealed by the answering client, so the pair has to match that client's
    // role. If there is none, the static becomes null and the read below fails without stopping
    // the log entry.
    AgentKeyExchange* keys = keysFor(management, peer);
    sm_answeringKeys = keys != nullptr ? &keys->Manager() : nullptr;
    SecureString<std::string> importPassword;
    const bool hasImportPassword = answer.GetP12Password(importPassword, &AgentSim::AnsweringCrypt) == 0;
    // An answer without an import password leaves the one learnt earlier in place.
    if (hasImportPassword)
        m_importPassword = importPassword;
    int64_t days = 0;
    const bool hasDays = answer.GetCertExpiry(days) == 0;
    std::string fields = "\"id\":27,\"status\":" + Hex32(static_cast<long>(status)) +
                         ",\"type\":" + std::to_string(type);
    if (hasDays)
        fields += ",\"days\":" + std::to_string(days);
    if (hasName) {
        std::string name;
        // The name is DER, not text, so it is logged as two hex digits per byte; byte 0x0a becomes
        // "0a".
        for (unsigned char byte : distName) {
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", byte);
            name += two;
        }
        fields += ",\"distName\":\"" + name + "\"";
    }
    fields += std::string(",\"caPassword\":") + (hasPassword ? "true" : "false");
    fields += std::string(",\"importPassword\":") + (hasImportPassword ? "true" : "false");
    m_log.Event("answer", peer, fields);
    // The index is copied and cleared first, so a second answer does not resume the script twice
    // and the script may set a new waiting point. schedule(0) lets this handler return before the
    // next steps run from the timer.
    if (m_resumeOnEnrollmentAnswer) {
        const size_t next = *m_resumeOnEnrollmentAnswer;
        m_resumeOnEnrollmentAnswer.reset();
        schedule(0, [this, next] { runScript(next); });
    }
}

// ---- the downloader and the connection manager's messages ----

void AgentSim::watchDownloader()
{
    // File errors are ignored: a path that cannot be checked counts as "not there yet" and is
    // looked at again at the next poll.
    std::error_code ignored;
    if (!std::filesystem::exists(m_options.downloaderSignal, ignored)) {
        schedule(kDownloaderPollMs, [this] { watchDownloader(); });
        return;
    }
    // Removed so that the same run is not seen again at the next poll; a later run has to create
    // the file anew.
    std::filesystem::remove(m_options.downloaderSignal, ignored);
    m_log.Event("downloader-running", 0);
    // The request for arguments waits for downloaderAskMs after the file was seen, while the
    // polling below goes on independently of it.
    schedule(m_options.downloaderAskMs, [this] {
        ScriptStep step;
        step.kind = ScriptStep::DNLDR_ARGS_REQUEST;
        step.first = m_options.dnldrRequestId;
        sendConnectMgrMessage(step);
    });
    // A later run of the downloader asks again.
    schedule(kDownloaderPollMs, [this] { watchDownloader(); });
}

// The tunnel is up: the downloader that waits for "<signal>.up" may end.
void AgentSim::downloaderMayEnd()
{
    if (m_options.downloaderSignal.empty())
        return;
    // For the signal file "run" this creates "run.up". An existing file is truncated, so an
    // earlier session's copy does no harm.
    std::ofstream(m_options.downloaderSignal + ".up", std::ios::trunc) << "up\n";
    m_log.Event("downloader-may-end", 0);
}

// The attributes of the answer in order, secrets by length only; the
// aggregate-auth form must carry its set.
void AgentSim::checkDownloaderArgs(CIpcMessage& answer)
{
    // Walks the attributes of the body by hand, so the log shows their order and lengths even for
    // attributes no class here reads. Values are not logged, apart from a digest of the logout
    // URL.
    std::string types;
    std::string logoutUrl;
    std::set<unsigned> seen;
    const unsigned char* body = answer.body();
    size_t at = 0;
    // An attribute has a header of 4 bytes, type and length, both high byte first. Fewer than 4
    // bytes left end the loop.
    while (at + 4 <= answer.bodyLength) {
        const unsigned type = static_cast<unsigned>((body[at] << 8) | body[at + 1]);
        const unsigned length = static_cast<unsigned>((body[at + 2] << 8) | body[at + 3]);
        // With the top bit set the value sits in the length field itself and no data follows.
        // Bytes 80 07 00 01 are type 7 with 2 value bytes and move on by 4; 00 21 00 05 is type 33
        // and moves on by 4 + 5 = 9.
        const bool basic = (type & 0x8000u) != 0;
        types += (types.empty() ? "" : ",") + std::string("{\"t\":") + std::to_string(type & 0x7FFFu) +
                 ",\"len\":" + std::to_string(basic ? 2 : length) + "}";
        seen.insert(type & 0x7FFFu);
        // The external sign-on's logout URL, up to its NUL.
        if (type == 33 && at + 4 + length <= answer.bodyLength) {
            // The condition above has checked that the value lies within the body, and strnlen
            // stops at its end when there is no NUL.
            const char* text = reinterpret_cast<const char*>(body + at + 4);
            logoutUrl.assign(text, strnlen(text, length));
        }
        // A length that reaches past the end carries at beyond the body: in a body of 12 bytes a
        // first attribute of length 10 gives 14. The loop ends and complete becomes false.
        at += 4 + (basic ? 0 : length);
    }
    static const unsigned kAggAuthForm[] = {1, 2, 3, 4, 15, 34, 28, 29, 14, 13, 17, 18, 32};
    // Attribute 1 tells the forms apart. Its presence makes the whole list required; for the other
    // form complete only says that the attributes filled the body exactly.
    const bool aggAuth = seen.count(1) != 0;
    bool complete = at == answer.bodyLength;
    for (unsigned type : kAggAuthForm)
        complete = complete && (!aggAuth || seen.count(type) != 0);
    m_log.Event("dnldr-args", 0,
                std::string("\"form\":") + (aggAuth ? "\"aggregate-auth\"" : "\"other\"") +
                    ",\"complete\":" + (complete ? "true" : "false") + ",\"attrs\":[" + types + "]" +
                    (seen.count(33) != 0 ? ",\"logoutUrlDigest\":\"" + FrameLog::Sha256Hex(logoutUrl) + "\"" : ""));
}

// Sends the connection manager's kinds, both for script lines and for the requests that the
// downloader watch and the IKEv2 login make through a step of their own.
void AgentSim::sendConnectMgrMessage(const ScriptStep& step)
{
    long rc = 0;
    switch (step.kind) {
    case ScriptStep::DNLDR_ARGS_REQUEST: {
        // The request has no body the library reads.
        const auto id = static_cast<IPC_MESSAGE_ID>(step.first);
        // The message consists of its header with a body length of 0; first supplies the id.
        CIpcMessage* built = nullptr;
        if (!failed(CIpcMessage::buildIpcMessage(built, 0, id, static_cast<IPC_MESSAGE_TYPE>(12), CIpcResponseInfo(),
                                                 false),
                    "CIpcMessage::buildIpcMessage"))
            sendFrame(FramePtr(built, [](CIpcMessage* frame) { frame->destroyIpcMessage(); }),
                      CIpcDepot::APP_FILTER_ALL);
        break;
    }
    case ScriptStep::USER_AUTH: {
        // The message exists only sealed, here with the full client's keys.
        sm_answeringKeys = &m_userKeys->Manager();
        UserAuthenticationTlv request(rc, static_cast<IIpcResponseCB*>(this), &AgentSim::AnsweringCrypt);
        if (failed(rc, "UserAuthenticationTlv"))
            break;
        // first picks the request type. Another number leaves rc at 0, so the message is sent
        // without a type, which lets a script see how the library takes it.
        switch (step.first) {
        case 1: rc = request.SetTypeAsAggAuth(); break;
        case 2: rc = request.SetTypeAsEapCredentials(); break;
        case 3: rc = request.SetTypeAsCertThumbprint(); break;
        case 4: rc = request.SetTypeAsCertSigning(); break;
        default: break; // no type: the library cannot tell it
        }
        if (!failed(rc, "UserAuthenticationTlv::SetType"))
            send(request, CIpcDepot::APP_FILTER_ALL, "UserAuthenticationTlv::getIpcMessage");
        break;
    }
    case ScriptStep::REDIRECT: {
        // profile holds "primary,secondary". Without a comma find returns npos, so substr(0, npos)
        // takes the whole text as primary and the secondary address is set empty.
        const size_t comma = step.profile.find(',');
        CRedirectTlv redirect(rc);
        if (!failed(rc, "CRedirectTlv") && !failed(redirect.SetRedirectAddress(step.text), "SetRedirectAddress") &&
            !failed(redirect.SetPrimaryIPAddress(step.profile.substr(0, comma)), "SetPrimaryIPAddress") &&
            !failed(redirect.SetSecondaryIPAddress(comma == std::string::npos ? "" : step.profile.substr(comma + 1)),
                    "SetSecondaryIPAddress"))
            send(redirect, CIpcDepot::APP_FILTER_ALL, "CRedirectTlv::getIpcMessage");
        break;
    }
    // text goes out unchanged as the command's string parameter. There is no requester, so no
    // answer is expected.
    case ScriptStep::CERT_EXPIRY: {
        CApiCommandTlv command(rc, IPC_MSG_API_CMD_WARN_CERT_EXPIRY);
        if (!failed(rc, "CApiCommandTlv") && !failed(command.SetStringParam(step.text), "SetStringParam"))
            send(command, CIpcDepot::APP_FILTER_ALL, "CApiCommandTlv::getIpcMessage");
        break;
    }
    default:
        break;
    }
}
