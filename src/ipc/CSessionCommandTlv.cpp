/*
 * Builds or accepts a message that is one of two session commands, told apart by id alone.
 */
#include "ipc/CSessionCommandTlv.h"

namespace {
constexpr IPC_MESSAGE_ID kIds[] = {IPC_MSG_CMD_RESETSTATS, IPC_MSG_CMD_DISCONNECT};
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(IPC_MSG_CMD_RESETSTATS);
// Both constructors use the single kType, so the two ids must share one catalogue type.
static_assert(kType == IpcCatalogueType(IPC_MSG_CMD_DISCONNECT));
} // namespace

CSessionCommandTlv::CSessionCommandTlv(long& result, IPC_MESSAGE_ID id) : CIPCTLV(result, id, kType)
{
    if (result == 0)
        result = validateMessageId(id, kIds);
}

CSessionCommandTlv::CSessionCommandTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected)
    : CIPCTLV(result, frame)
{
    if (result == 0)
        result = checkIdAndType(kIds, expected, kType);
}
