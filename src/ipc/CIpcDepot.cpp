#include "ipc/CIpcDepot.h"

long CIpcDepot::GetDepotPort(IPCDEPOT_ID id, unsigned short& port)
{
    if (id != IPCDEPOT_ID_AGENT)
        return IPCDEPOT_ERROR_BAD_PARAMETER;
    port = AGENT_DEPOT_PORT;
    return 0;
}
