/*
 * Builds and reads a notification with two numbered fields, handing storage and encoding to
 * CIPCTLV through the descriptors below.
 */
#include "ipc/CEventNotificationTlv.h"

namespace {
constexpr IpcField<CEventNotificationTlv::EVENT_CODE> kEventCode{1, IpcEncoding::Basic16};
constexpr IpcField<SYSTEM_RESTART_REASON> kSystemRestartReason{2, IpcEncoding::Basic16};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CEventNotificationTlv::MESSAGE_ID);
} // namespace

CEventNotificationTlv::CEventNotificationTlv(long& result) : CIPCTLV(result, MESSAGE_ID, kType) {}

CEventNotificationTlv::CEventNotificationTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // The base takes id and type from the frame as they come, so a well-formed frame of another
    // message is refused only here. An earlier parse error is kept, not overwritten.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CEventNotificationTlv::SetEventCode(EVENT_CODE code) { return setField(kEventCode, code); }
long CEventNotificationTlv::GetEventCode(EVENT_CODE& code) const { return getField(kEventCode, code); }
long CEventNotificationTlv::SetSystemRestartReason(SYSTEM_RESTART_REASON reason)
{
    return setField(kSystemRestartReason, reason);
}
long CEventNotificationTlv::GetSystemRestartReason(SYSTEM_RESTART_REASON& reason) const
{
    return getField(kSystemRestartReason, reason);
}
