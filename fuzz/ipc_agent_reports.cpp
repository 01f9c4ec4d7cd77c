// label: ipc
// The agent's state, session-info and statistics reports: the input is one
// message body, framed under each of the three ids and read with every getter
// the client uses, the two-phase route and rule lists included.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/CSessionInfoTlv.h"
#include "ipc/CStateTlv.h"
#include "ipc/CStatisticsTlv.h"

namespace {
// Wraps the input as the body of a state, a session-info and a statistics message in turn, and
// hands each frame to the reader for its id. A reader builds the typed message over the frame,
// gives up if the constructor reports an error, and otherwise calls the getters, mostly ignoring
// their results. FrameHolder owns the frame for one round, so it must outlive the reader that
// borrows it. At the end the bytes also go straight into the statistics container, without a
// frame.
struct FrameHolder {
    CIpcMessage* frame = nullptr;
    // Covers every way out of a round, including a failed build, where there may be no frame to
    // destroy.
    ~FrameHolder()
    {
        if (frame != nullptr)
            frame->destroyIpcMessage();
    }
};

// Builds a frame with room for size bytes and then fills in the body, so the header is well formed
// and only the body is arbitrary. The caller has already limited size. On false the holder still
// cleans up.
bool Frame(FrameHolder& holder, IPC_MESSAGE_ID id, const uint8_t* body, size_t size)
{
    const CIpcResponseInfo none(nullptr, 0, 0);
    if (CIpcMessage::buildIpcMessage(holder.frame, static_cast<unsigned>(size), id, IpcCatalogueType(id), none,
                                     false) != 0)
        return false;
    // An empty input may come with a null pointer, which memcpy must not be given even for a
    // length of 0.
    if (size != 0)
        std::memcpy(holder.frame->body(), body, size);
    return true;
}

void ReadState(CIpcMessage& frame)
{
    // Starts as a failure, so the message is used only if the constructor sets 0.
    long rc = -1;
    CStateTlv m(rc, frame);
    if (rc != 0)
        return;
    STATE state;
    VPNCON_SUBSTATE subState;
    // The zero matters for count: if its getter fails without writing, the tunnel loop below does
    // not run.
    unsigned count = 0, active = 0;
    NETENV_STATE env;
    NETCTRL_STATE ctrl;
    NETWORK_TYPE type;
    MUS_STATUS mus;
    std::string text;
    bool flag = false;
    m.getSessionState(state);
    m.getSessionSubState(subState);
    m.getAggregateTunnelState(state);
    m.getTunnelCount(count);
    m.getNetEnvState(env);
    m.getNetCtrlState(ctrl);
    m.getNetType(type);
    m.getMgmtTunSessionState(state);
    m.getMgmtTunSessionSubState(subState);
    m.getMgmtTunSGHostName(text);
    m.GetMUSStatus(mus);
    m.GetMUSHostAddr(text);
    m.getActiveTunnelIndex(active);
    m.getUserTunnelStateOnly(flag);
    m.getACBrowserForCPRemediation(flag);
    // The count comes from the peer; the occurrences run out long before it.
    for (unsigned t = 0; t < count && t < 64; ++t) {
        ProtocolVersion version;
        ProtocolCipher cipher;
        COMPR_ALGORITHM compression;
        // Ends the loop at the first index that has neither a state nor a protocol version; having
        // one of them is enough to go on. A claimed count of 1000 with two tunnels present thus
        // stops at index 2, and the 64 bounds the loop in any case.
        if (m.getTunnelState(t, state) != 0 && m.getTunnelProtocolVersion(t, version) != 0)
            break;
        m.getTunnelProtocolCipher(t, cipher);
        m.getTunnelComprAlgorithm(t, compression);
    }
}

// Reads a variable-length list in two calls. The first offers no buffer and must answer
// TLV_ERROR_INSUFFICIENT_BUFFER with the size needed; any other result, success included, ends the
// read. The second call fills the buffer.
template <typename Status, typename Get>
void ReadRecords(Get get)
{
    unsigned size = 0;
    if (get(static_cast<Status*>(nullptr), size) != TLV_ERROR_INSUFFICIENT_BUFFER)
        return;
    // The size counts bytes, not records, and the buffer gets exactly that many, so writing more
    // than was announced runs off the allocation.
    std::vector<unsigned char> buffer(size);
    get(reinterpret_cast<Status*>(buffer.data()), size);
}

void ReadSessionInfo(CIpcMessage& frame)
{
    long rc = -1;
    CSessionInfoTlv m(rc, frame);
    if (rc != 0)
        return;
    std::string text;
    unsigned short port = 0;
    unsigned mode = 0;
    m.getClientIPv4Addr(text);
    m.getClientIPv6Addr(text);
    m.getSGAddr(text);
    m.getSGHostName(text);
    m.getProxyIPAddr(text);
    m.getProxyHostName(text);
    m.getProxyPort(port);
    // The route lists are kept per address family, so each getter is asked for both. The lambdas
    // bind the family and give ReadRecords one common call shape.
    for (ADDR_FAMILY family : {ADDR_FAMILY_IPV4, ADDR_FAMILY_IPV6}) {
        TUNNELING_MODE tunneling;
        m.GetTunnelingMode(family, tunneling);
        ReadRecords<ROUTES_STATUS>([&](ROUTES_STATUS* s, unsigned& n) { return m.GetSecureRoutes(family, s, n); });
        ReadRecords<ROUTES_STATUS>([&](ROUTES_STATUS* s, unsigned& n) { return m.GetNonsecureRoutes(family, s, n); });
        ReadRecords<DYN_ROUTES_STATUS>(
            [&](DYN_ROUTES_STATUS* s, unsigned& n) { return m.GetDynamicSecureRoutes(family, s, n); });
        ReadRecords<DYN_ROUTES_STATUS>(
            [&](DYN_ROUTES_STATUS* s, unsigned& n) { return m.GetDynamicNonsecureRoutes(family, s, n); });
        m.GetAppliedSecureRouteCount(family, port);
        m.GetAppliedNonsecureRouteCount(family, port);
    }
    ReadRecords<FW_RULES_STATUS>([&](FW_RULES_STATUS* s, unsigned& n) { return m.GetFwRules(s, n); });
    m.GetDynamicSplitTunDomains(DYN_SPLIT_TUN_EXCLUDE, text);
    m.GetDynamicSplitTunDomains(DYN_SPLIT_TUN_INCLUDE, text);
    QUARANTINE_STATE quarantine;
    ALWAYS_ON_VPN alwaysOn;
    CSessionInfoTlv::SESSION_INFO_SCOPE scope;
    ConnectProtocolType protocol;
    m.GetClientOperatingMode(mode);
    m.GetInvokedByCode(text);
    m.GetQuarantineState(quarantine);
    m.GetAlwaysOnVPN(alwaysOn);
    m.GetDAPUserMessage(text);
    m.GetVpnProtocol(protocol);
    m.GetAdministrativeDomain(text);
    m.GetProfileName(text);
    m.GetOnConnectScriptName(text);
    m.GetOnDisconnectScriptName(text);
    m.GetSessionInfoScope(scope);
    m.GetSGFriendlyHostName(text);
    m.GetExternalSSOLogoutUrl(text);
}

// Unpacks the message into a statistics container, then looks up, aggregates and serialises what
// arrived, so the later steps work on values chosen by the input.
void ReadStatistics(CIpcMessage& frame)
{
    long rc = -1;
    CStatisticsTlv m(rc, frame);
    if (rc != 0)
        return;
    CExtensibleStats stats(rc);
    if (m.GetStatisticsInfo(stats) != 0)
        return;
    stats.ContainsStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL, STAT_SESSION_DISCONNECT);
    stats.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_BYTES_SENT);
    stats.Aggregate();
    unsigned char* data = nullptr;
    unsigned length = 0;
    // Called with a null pointer and length 0, so no buffer is offered for the output.
    stats.GetSerialized(data, length);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Larger bodies are dropped before framing, which also keeps the narrowing of size in Frame
    // harmless.
    if (size > CIpcMessage::MAX_BODY_SIZE)
        return 0;
    const struct {
        IPC_MESSAGE_ID id;
        void (*read)(CIpcMessage&);
    } readers[] = {{IPC_MSG_STATE, ReadState}, {IPC_MSG_SESSION_INFO, ReadSessionInfo}, {IPC_MSG_STATISTICS, ReadStatistics}};
    for (const auto& reader : readers) {
        // Declared inside the loop so that each frame is destroyed before the next is built.
        FrameHolder holder;
        if (Frame(holder, reader.id, data, size))
            reader.read(*holder.frame);
    }
    long rc = -1;
    CExtensibleStats raw(rc);
    raw.DeSerialize(data, static_cast<unsigned>(size));
    return 0;
}
