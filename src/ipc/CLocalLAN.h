#pragma once
#include "ipc/CIPCTLV.h"

// The agent asks whether the user wants local-LAN access; the library always
// answers with the flag set.
class CLocalLAN : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_LOCALLAN;

    CLocalLAN(long& result, IIpcResponseCB* requester);
    CLocalLAN(long& result, const CIpcResponseInfo& request);
    CLocalLAN(long& result, CIpcMessage& frame);

    long SetLocalLANFlag(bool wanted);
    long GetLocalLANFlag(bool& wanted) const;
};
