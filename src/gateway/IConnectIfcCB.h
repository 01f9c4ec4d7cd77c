#pragma once
// What the gateway exchange asks of its owner (the connection manager): the
// certificate question the transport asks during a handshake, the agent's
// word on a new host and on an accepted server, and the captive-portal text.
#include <string>

#include "net/CIPAddr.h"
#include "http/CTransport.h"

class IConnectIfcCB : public ITransportCB {
public:
    ~IConnectIfcCB() override = default;

    // The agent is told the host a redirect leads to. On return the record's
    // addresses belong to that host; CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT
    // when the agent refused it.
    virtual long NotifyAgentOfConnectHostCB(const std::string& host, bool determineProxy) = 0;
    // The gateway at address answered over TLS; the result is only logged.
    virtual long NotifyAgentOfAcceptableServerCert(const CIPAddr& address) = 0;
    virtual std::string GetCaptivePortalDetectedMsg() = 0;
};
