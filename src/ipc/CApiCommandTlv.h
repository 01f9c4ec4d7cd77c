#pragma once
#include <string>

#include "ipc/CIPCTLV.h"

// Commands the agent gives the library: connect (20), pick the best gateway
// (22, answered with the chosen host), warn of an expiring certificate (34).
class CApiCommandTlv : public CIPCTLV {
public:
    CApiCommandTlv(long& result, IPC_MESSAGE_ID id);
    CApiCommandTlv(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester);
    CApiCommandTlv(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request);
    CApiCommandTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected);

    long SetStringParam(const std::string& param);
    long GetStringParam(std::string& param) const;
};
