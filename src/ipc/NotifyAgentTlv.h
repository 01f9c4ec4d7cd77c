#pragma once
#include <string>

#include "ipc/CIPCTLV.h"

// Tells the agent that the gateway asked for a legacy certificate enrollment,
// and at which SCEP host.
class NotifyAgentTlv : public CIPCTLV {
public:
    NotifyAgentTlv(long& result, IPC_MESSAGE_ID id);
    NotifyAgentTlv(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester);
    NotifyAgentTlv(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request);
    NotifyAgentTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected);

    long SetSCEPHostUrl(const std::string& url);
    long GetSCEPHostUrl(std::string& url) const;

private:
    void finishConstruction(long& result, IPC_MESSAGE_ID id) const;
};
