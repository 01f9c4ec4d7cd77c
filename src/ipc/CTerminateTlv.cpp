/*
 * Carries a termination notice as two attributes, a reason code and a delay limit in milliseconds.
 * One constructor starts an empty message; the other parses a received frame and then checks its
 * id and type against the same constants.
 */
#include "ipc/CTerminateTlv.h"

#include <iterator>

namespace {
constexpr IpcField<CTerminateTlv::REASON_CODE> kReasonCode{1, IpcEncoding::Basic16};
constexpr IpcField<uint64_t> kDelayLimit{2, IpcEncoding::Fixed};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CTerminateTlv::MESSAGE_ID);

// Indexed by REASON_CODE, so the order must follow the enum and a new reason needs its text at the
// same position.
constexpr const char* kReasonTexts[] = {
    "UNKNOWN",          "SYSTEM_SHUTDOWN",    "SERVICE_FAILURE", "SERVICE_STOPPED",     "USER_LOGOFF",
    "SOFTWARE_UPDATE", "SOFTWARE_UNINSTALL", "SBL_BYPASS",      "USER_TUNNEL_STARTED",
};
} // namespace

CTerminateTlv::CTerminateTlv(long& result) : CIPCTLV(result, MESSAGE_ID, kType) {}

CTerminateTlv::CTerminateTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CTerminateTlv::SetReasonCode(REASON_CODE reason) { return setField(kReasonCode, reason); }
long CTerminateTlv::GetReasonCode(REASON_CODE& reason) const { return getField(kReasonCode, reason); }
long CTerminateTlv::SetDelayLimit(uint64_t milliseconds) { return setField(kDelayLimit, milliseconds); }
long CTerminateTlv::GetDelayLimit(uint64_t& milliseconds) const { return getField(kDelayLimit, milliseconds); }

const char* CTerminateTlv::GetReasonCodeText(REASON_CODE reason)
{
    // Nine texts cover 0 to 8: 8 gives "USER_TUNNEL_STARTED", 9 gives "UNLISTED".
    return reason < std::size(kReasonTexts) ? kReasonTexts[reason] : "UNLISTED";
}
