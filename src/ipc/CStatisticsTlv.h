#pragma once
#include "ipc/CExtensibleStats.h"
#include "ipc/CIPCTLV.h"

// The agent's traffic and session counters: one attribute holding a
// serialised CExtensibleStats.
class CStatisticsTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_STATISTICS;

    CStatisticsTlv(long& result, CIpcMessage& frame);

    long SetStatisticsInfo(CExtensibleStats& stats);
    // Adds the blob's counters to stats; a blob of more than 64 records is refused.
    long GetStatisticsInfo(CExtensibleStats& stats) const;
};
