// The connect folder's objects as the client makes them: each reaches the
// client through a forwarder of its own and the agent through its interface.
#include <memory>

#include "api/AgentIfc.h"
#include "api/ClientIfcBase.h"
#include "api/ConnectClientForwarder.h"
#include "connect/CHeadendSelection.h"
#include "connect/ConnectMgr.h"
#include "connect/SDIMgr.h"

ConnectMgr::ConnectMgr(ClientIfcBase& client, AgentIfc& agentIfc)
    : ConnectMgr(std::make_unique<ConnectClientForwarder>(client), agentIfc)
{
}

SDIMgr::SDIMgr(ClientIfcBase& clientIfc) : SDIMgr(std::make_unique<ConnectClientForwarder>(clientIfc))
{
}

CHeadendSelection::CHeadendSelection(ClientIfcBase* client, const std::string& defaultHostName,
                                     unsigned int attemptMode, long& result)
    : CHeadendSelection(client != nullptr ? std::make_unique<ConnectClientForwarder>(*client) : nullptr,
                        defaultHostName, attemptMode, result)
{
}
