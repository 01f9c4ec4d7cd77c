#pragma once
#include "ipc/CIPCTLV.h"

// The library's session commands: reset statistics (10) and disconnect (11).
// Neither carries an attribute.
class CSessionCommandTlv : public CIPCTLV {
public:
    CSessionCommandTlv(long& result, IPC_MESSAGE_ID id);
    // A received command of the expected id; another command id is refused.
    CSessionCommandTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected);
};
