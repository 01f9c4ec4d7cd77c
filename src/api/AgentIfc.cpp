#include "api/AgentIfc.h"

#include "ipc/CStateTlv.h"

VPNState AgentIfc::convertToVPNState(STATE state)
{
    if (state <= STATE_PAUSED)
        return static_cast<VPNState>(state);
    if (state == STATE_AUTHENTICATING)
        return VPNSTATE_DISCONNECTED;
    return VPNSTATE_UNKNOWN;
}
