/*
 * Carries a single flag, held as a 16-bit field, in a request, its response or a received frame.
 */
#include "ipc/CLocalLAN.h"

namespace {
constexpr IpcField<bool> kLocalLANFlag{1, IpcEncoding::Basic16};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CLocalLAN::MESSAGE_ID);
} // namespace

CLocalLAN::CLocalLAN(long& result, IIpcResponseCB* requester) : CIPCTLV(result, MESSAGE_ID, kType, requester) {}

CLocalLAN::CLocalLAN(long& result, const CIpcResponseInfo& request) : CIPCTLV(result, MESSAGE_ID, kType, request) {}

CLocalLAN::CLocalLAN(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // An error from the base constructor is kept, since the check would overwrite it; a mismatch
    // reaches the caller through result.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CLocalLAN::SetLocalLANFlag(bool wanted) { return setField(kLocalLANFlag, wanted); }
long CLocalLAN::GetLocalLANFlag(bool& wanted) const { return getField(kLocalLANFlag, wanted); }
