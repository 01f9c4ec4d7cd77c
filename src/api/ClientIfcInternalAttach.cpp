#include "api/ClientIfcInternal.h"
#include "api/ClientIfcInternalNotBuilt.h"

// Attach and rebuild; detach lives with the teardown.
bool ClientIfcInternal::attach(ClientType, bool, bool, bool)
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::hasFullCapabilities()
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::resetQuarantinedReconnect()
{
    HVX_NOT_BUILT();
}
