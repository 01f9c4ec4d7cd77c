#pragma once
#include "ipc/CIPCTLV.h"

// Announces the orderly end of a connection; normally sent empty.
class CIpcClosingTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_IPC_CLOSING;

    explicit CIpcClosingTlv(long& result);
    CIpcClosingTlv(long& result, CIpcMessage& frame);

    long SetExitStatus(int status);
    long GetExitStatus(int& status) const;
};
