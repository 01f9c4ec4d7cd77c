#pragma once
#include "ipc/CIPCTLV.h"

// Acknowledgements of the agent: tunnel start (3), downloader result (9),
// preference update (18), and the depot's answer to a request nobody takes (12).
class CAcknowledge : public CIPCTLV {
public:
    CAcknowledge(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester);
    CAcknowledge(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request);
    CAcknowledge(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected);

    long setAckValue(int value);
    long getAckValue(int& value) const;
    long setSystemErrorValue(unsigned value);
    long getSystemErrorValue(unsigned& value) const;
};
