/*
 * Carries a fault kind and a boolean status as two attributes, using one descriptor per value for
 * both writing and reading. A received frame is accepted only when its id and type match.
 */
#include "ipc/CServiceFaultTlv.h"

namespace {
// The kind travels in attribute number 0.
constexpr IpcField<CServiceFaultTlv::TLV_FAULT_TYPE> kType0{0, IpcEncoding::Fixed};
constexpr IpcField<bool> kStatus{1, IpcEncoding::Bool8};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CServiceFaultTlv::MESSAGE_ID);
} // namespace

CServiceFaultTlv::CServiceFaultTlv(long& result) : CIPCTLV(result, MESSAGE_ID, kType) {}

CServiceFaultTlv::CServiceFaultTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CServiceFaultTlv::SetType(TLV_FAULT_TYPE type) { return setField(kType0, type); }
// This name hides the inherited GetType(index, type) for callers holding a CServiceFaultTlv.
long CServiceFaultTlv::GetType(TLV_FAULT_TYPE& type) const { return getField(kType0, type); }
long CServiceFaultTlv::SetStatus(bool status) { return setField(kStatus, status); }
long CServiceFaultTlv::GetStatus(bool& status) const { return getField(kStatus, status); }
