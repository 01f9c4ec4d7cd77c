#pragma once
#include <cstdint>

#include "ipc/CIPCTLV.h"

// Accompanies a local-policy change: whether the system must restart.
enum SYSTEM_RESTART_REASON : uint32_t {
    SYSTEM_RESTART_NONE = 0,
    SYSTEM_RESTART_REQUIRED = 1,
};

// The agent tells of a changed local policy or profile; the library also
// builds one for itself when the VPN disconnects.
class CEventNotificationTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_EVENT_NOTIFICATION;

    enum EVENT_CODE : uint32_t {
        EVENT_LOCAL_POLICY_CHANGED = 1,
        EVENT_PROFILE_CHANGED = 2,
        EVENT_VPN_DISCONNECTED = 3, // only built inside the library
    };

    explicit CEventNotificationTlv(long& result);
    CEventNotificationTlv(long& result, CIpcMessage& frame);

    long SetEventCode(EVENT_CODE code);
    long GetEventCode(EVENT_CODE& code) const;
    long SetSystemRestartReason(SYSTEM_RESTART_REASON reason);
    long GetSystemRestartReason(SYSTEM_RESTART_REASON& reason) const;
};
