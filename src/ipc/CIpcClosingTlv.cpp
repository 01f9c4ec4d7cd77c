/*
 * Builds and reads the closing message: a received frame has its id and type checked only after
 * the base constructor succeeded, so an earlier error is kept, and the exit status travels as
 * attribute 1.
 */
#include "ipc/CIpcClosingTlv.h"

namespace {
constexpr IpcField<int> kExitStatus{1, IpcEncoding::Fixed};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CIpcClosingTlv::MESSAGE_ID);
} // namespace

CIpcClosingTlv::CIpcClosingTlv(long& result) : CIPCTLV(result, MESSAGE_ID, kType) {}

CIpcClosingTlv::CIpcClosingTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CIpcClosingTlv::SetExitStatus(int status) { return setField(kExitStatus, status); }
long CIpcClosingTlv::GetExitStatus(int& status) const { return getField(kExitStatus, status); }
