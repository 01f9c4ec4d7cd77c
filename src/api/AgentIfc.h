#pragma once
#include "api/ApiTypes.h"

// The library's side of the agent service. So far only the conversion of
// the agent's states into the states the application sees.
class AgentIfc {
public:
    // 0 to 6 unchanged, 7 (authenticating) as Disconnected, anything else -1.
    static VPNState convertToVPNState(STATE state);
};
