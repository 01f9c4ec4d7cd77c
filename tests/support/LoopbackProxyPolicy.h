#pragma once
// What the client internals answer the public proxy list, for tests that run
// the gateway exchange without them: IPv4, every proxy reachable, no DNS
// servers of its own (so a first request without proxy servers goes directly).
#include "net/CIPAddrList.h"
#include "proxy/CPublicProxies.h"

class LoopbackProxyPolicy : public IPublicProxiesCB {
public:
    long GetDnsServersForNameResolution(CIPAddrList& servers) override
    {
        servers = CIPAddrList();
        return 0;
    }
    bool IsProxyConnectionFeasible(const CIPAddr&) override { return true; }
    long GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) override
    {
        first = ADDR_FAMILY_IPV4;
        second = ADDR_FAMILY_NONE;
        return 0;
    }
};
