#include "api/ClientIfcInternal.h"
#include "api/ClientIfcInternalNotBuilt.h"

// Automatic headend selection.
void ClientIfcInternal::startAHS(unsigned int, const ProxyIfc&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::AHSSelectedHost(unsigned int, const std::vector<std::string>&, long, const std::string&)
{
    HVX_NOT_BUILT();
}

std::vector<std::string> ClientIfcInternal::getAHSHostList()
{
    HVX_NOT_BUILT({});
}

unsigned int ClientIfcInternal::getAHSState()
{
    HVX_NOT_BUILT(0);
}

bool ClientIfcInternal::IsAHSCachingRestricted()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isAHSHasRun()
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::handleAHSPreferences(unsigned)
{
    HVX_NOT_BUILT();
}
