// Stand-ins for the statistics model's readers of agent reports, so that the
// agent's messages can be handled before that model exists: the state report
// is decoded for the session, nothing is exported. Removed when the model lands.
#include <atomic>

#include "api/ApiIpc.h"
#include "api/VPNStats.h"
#include "foundation/CAppLog.h"
#include "ipc/CSessionInfoTlv.h"
#include "ipc/CStateTlv.h"
#include "ipc/CStatisticsTlv.h"

namespace {
constexpr NETENV_STATE kNetworkAccessible = static_cast<NETENV_STATE>(32);
// Set by session information, cleared on disconnect; one record per process is all the IPC thread keeps.
std::atomic<bool> g_hasSessionInfo{false};
} // namespace

const std::string VPNStats::ServerHostName = "Connected To: ";

bool VPNStatsBase::setStateInfo(CStateTlv* tlv, STATE& state, VPNCON_SUBSTATE& subState, STATE& mgmtState,
                                VPNCON_SUBSTATE& mgmtSubState, NETENV_STATE& netEnv, NETCTRL_STATE& netCtrl,
                                NETWORK_TYPE& netType)
{
    state = STATE_DISCONNECTED;
    subState = VPNCON_SUBSTATE_NORMAL;
    mgmtState = STATE_DISCONNECTED;
    mgmtSubState = VPNCON_SUBSTATE_NORMAL;
    netEnv = kNetworkAccessible;
    netCtrl = NETCTRL_AVAILABLE;
    netType = NETWORK_TYPE_UNDEFINED;
    if (tlv == nullptr)
        return false;
    tlv->getSessionState(state);
    tlv->getSessionSubState(subState);
    tlv->getNetEnvState(netEnv);
    tlv->getNetCtrlState(netCtrl);
    tlv->getNetType(netType);
    if (tlv->getMgmtTunSessionState(mgmtState) == 0)
        tlv->getMgmtTunSessionSubState(mgmtSubState);
    return true;
}

void VPNStatsBase::setConnectionStatistics(CStatisticsTlv*) {}

void VPNStatsBase::setSessionInfo(CSessionInfoTlv* tlv)
{
    std::string host;
    if (tlv != nullptr && tlv->getSGHostName(host) == 0)
        setStatValue(m_sessionMap, VPNStats::ServerHostName, host);
    g_hasSessionInfo = true;
}

void VPNStatsBase::setTNDInfo(CSessionInfoTlv&) {}

bool VPNStatsBase::ClearVPNSessionStats()
{
    return true;
}

void VPNStatsBase::setDisconnected()
{
    g_hasSessionInfo = false;
}

bool VPNStatsBase::hasSessionInfo() const
{
    return g_hasSessionInfo;
}

bool ApiIpc::exportStats(const std::string&)
{
    HVX_LOG_RC('E', "VPNStatsWriter::exportStats", APIIPC_ERROR_NOT_IMPLEMENTED, "statistics export is not available");
    return false;
}
