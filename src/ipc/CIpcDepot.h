#pragma once
#include <cstdint>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(IPCDEPOT);

// The agent's listening end of the IPC. The library only asks it where the
// agent listens.
class CIpcDepot {
public:
    enum IPCDEPOT_ID : uint32_t { IPCDEPOT_ID_AGENT = 1 };
    static constexpr unsigned short AGENT_DEPOT_PORT = 29754;

    // Depot 1 is the agent's, on port 29754; any other id is refused and
    // leaves port unchanged.
    static long GetDepotPort(IPCDEPOT_ID id, unsigned short& port);
};
