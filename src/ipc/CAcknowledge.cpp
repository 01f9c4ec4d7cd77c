/*
 * Builds and reads acknowledgement messages that carry an integer answer and a system error value.
 * Two constructors start a message to send and one takes a received frame; each lets the base do
 * its part and then checks the id against the same list. Constructors report through the result
 * reference, so a caller must look at it before using the object.
 */
#include "ipc/CAcknowledge.h"

namespace {
constexpr IpcField<int> kAckValue{1, IpcEncoding::Fixed};
constexpr IpcField<unsigned> kSystemErrorValue{2, IpcEncoding::Fixed};

constexpr IPC_MESSAGE_ID kIds[] = {IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT, IPC_MSG_ACK_DOWNLOADERRESULT,
                                   IPC_MSG_ACK_DEPOT_INCAPABLE, IPC_MSG_ACK_AGENT_PREFUPDT_RESULT};
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT);
// One type constant serves all four ids, so the build stops if the catalogue gives any of them a
// different type.
static_assert(kType == IpcCatalogueType(IPC_MSG_ACK_DOWNLOADERRESULT) &&
              kType == IpcCatalogueType(IPC_MSG_ACK_DEPOT_INCAPABLE) &&
              kType == IpcCatalogueType(IPC_MSG_ACK_AGENT_PREFUPDT_RESULT));
} // namespace

CAcknowledge::CAcknowledge(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester)
    : CIPCTLV(result, id, kType, requester)
{
    // The id is checked only after the base has succeeded, which keeps an earlier error code from
    // being overwritten.
    if (result == 0)
        result = validateMessageId(id, kIds);
}

CAcknowledge::CAcknowledge(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request)
    : CIPCTLV(result, id, kType, request)
{
    if (result == 0)
        result = validateMessageId(id, kIds);
}

CAcknowledge::CAcknowledge(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected) : CIPCTLV(result, frame)
{
    if (result == 0)
        result = checkIdAndType(kIds, expected, kType);
}

long CAcknowledge::setAckValue(int value) { return setField(kAckValue, value); }
long CAcknowledge::getAckValue(int& value) const { return getField(kAckValue, value); }
long CAcknowledge::setSystemErrorValue(unsigned value) { return setField(kSystemErrorValue, value); }
long CAcknowledge::getSystemErrorValue(unsigned& value) const { return getField(kSystemErrorValue, value); }
