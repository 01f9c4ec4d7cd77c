#pragma once
#include <cstdint>

#include "ipc/CIPCTLV.h"

// The agent's reason for a failed connect; the values are the agent's.
enum CONNECT_FAILURE_REASON : uint32_t {};

class CConnectFailureTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_CONNECT_FAILURE;

    explicit CConnectFailureTlv(long& result);
    // The dispatcher picks the class by id, so id and type are not checked here.
    CConnectFailureTlv(long& result, CIpcMessage& frame);

    long SetFailureReason(CONNECT_FAILURE_REASON reason);
    long GetFailureReason(CONNECT_FAILURE_REASON& reason) const;
};
