#pragma once
#include <cstdint>

#include "ipc/CIPCTLV.h"

// A fault of one of the agent's services, or its recovery.
class CServiceFaultTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_SERVICE_FAULT;

    // The kinds are the agent's.
    enum TLV_FAULT_TYPE : uint32_t {};

    explicit CServiceFaultTlv(long& result);
    CServiceFaultTlv(long& result, CIpcMessage& frame);

    long SetType(TLV_FAULT_TYPE type);
    long GetType(TLV_FAULT_TYPE& type) const;
    long SetStatus(bool status);
    long GetStatus(bool& status) const;
};
