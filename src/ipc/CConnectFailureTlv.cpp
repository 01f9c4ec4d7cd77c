/*
 * Carries one value, the failure reason, as attribute 1 of its own message; both accessors use the
 * same field constant, and the id and type are supplied only when a new message is built.
 */
#include "ipc/CConnectFailureTlv.h"

namespace {
constexpr IpcField<CONNECT_FAILURE_REASON> kFailureReason{1, IpcEncoding::Fixed};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CConnectFailureTlv::MESSAGE_ID);
} // namespace

CConnectFailureTlv::CConnectFailureTlv(long& result) : CIPCTLV(result, MESSAGE_ID, kType) {}

CConnectFailureTlv::CConnectFailureTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame) {}

long CConnectFailureTlv::SetFailureReason(CONNECT_FAILURE_REASON reason) { return setField(kFailureReason, reason); }
long CConnectFailureTlv::GetFailureReason(CONNECT_FAILURE_REASON& reason) const
{
    return getField(kFailureReason, reason);
}
