#pragma once
#include <cstdint>

#include "ipc/CIPCTLV.h"

// The agent asks the library to end: why, and within how many milliseconds.
class CTerminateTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_BAD_VPN_CONFIG;

    enum REASON_CODE : uint32_t {
        REASON_UNKNOWN = 0,
        REASON_SYSTEM_SHUTDOWN = 1,
        REASON_SERVICE_FAILURE = 2,
        REASON_SERVICE_STOPPED = 3,
        REASON_USER_LOGOFF = 4,
        REASON_SOFTWARE_UPDATE = 5,
        REASON_SOFTWARE_UNINSTALL = 6,
        REASON_SBL_BYPASS = 7,
        REASON_USER_TUNNEL_STARTED = 8,
    };

    explicit CTerminateTlv(long& result);
    CTerminateTlv(long& result, CIpcMessage& frame);

    long SetReasonCode(REASON_CODE reason);
    long GetReasonCode(REASON_CODE& reason) const;
    long SetDelayLimit(uint64_t milliseconds);
    long GetDelayLimit(uint64_t& milliseconds) const;

    // "UNLISTED" for a value outside the table.
    static const char* GetReasonCodeText(REASON_CODE reason);
};
