/*
 * Builds and reads command messages whose only field here is one text parameter. Three
 * constructors start a message, either plain, with a requester for the response, or as the answer
 * to a request, and the fourth takes a received frame. All of them accept only the ids in one list
 * and report through the result reference.
 */
#include "ipc/CApiCommandTlv.h"

namespace {
constexpr IpcField<std::string> kStringParam{1, IpcEncoding::Text};

constexpr IPC_MESSAGE_ID kIds[] = {IPC_MSG_API_CMD_INITIATE_CONNECT, IPC_MSG_API_CMD_HOST_SELECTION,
                                   IPC_MSG_API_CMD_WARN_CERT_EXPIRY};
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(IPC_MSG_API_CMD_INITIATE_CONNECT);
static_assert(kType == IpcCatalogueType(IPC_MSG_API_CMD_HOST_SELECTION) &&
              kType == IpcCatalogueType(IPC_MSG_API_CMD_WARN_CERT_EXPIRY));
} // namespace

CApiCommandTlv::CApiCommandTlv(long& result, IPC_MESSAGE_ID id) : CIPCTLV(result, id, kType)
{
    if (result == 0)
        result = validateMessageId(id, kIds);
}

CApiCommandTlv::CApiCommandTlv(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester)
    : CIPCTLV(result, id, kType, requester)
{
    if (result == 0)
        result = validateMessageId(id, kIds);
}

CApiCommandTlv::CApiCommandTlv(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request)
    : CIPCTLV(result, id, kType, request)
{
    if (result == 0)
        result = validateMessageId(id, kIds);
}

CApiCommandTlv::CApiCommandTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected) : CIPCTLV(result, frame)
{
    // A received frame must match the list, the id the caller expects and the shared type, but
    // only if the base could take it.
    if (result == 0)
        result = checkIdAndType(kIds, expected, kType);
}

long CApiCommandTlv::SetStringParam(const std::string& param) { return setField(kStringParam, param); }
long CApiCommandTlv::GetStringParam(std::string& param) const { return getField(kStringParam, param); }
