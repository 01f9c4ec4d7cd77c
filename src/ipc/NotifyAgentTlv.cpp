/*
 * Builds and reads the notification of id 31, which the catalogue gives type 7 and whose one
 * attribute here is the SCEP host text. Each constructor lets the base class run first and then
 * passes the id to one shared check, so a caller has to look at result before using the object.
 */
#include "ipc/NotifyAgentTlv.h"

namespace {
// No attribute 1 is defined.
constexpr IpcField<std::string> kSCEPHostUrl{2, IpcEncoding::Text};

constexpr IPC_MESSAGE_ID kIds[] = {IPC_MSG_NAAT_SCEP_INITIATE};
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(IPC_MSG_NAAT_SCEP_INITIATE);
} // namespace

void NotifyAgentTlv::finishConstruction(long& result, IPC_MESSAGE_ID id) const
{
    if (result != 0) {
        HVX_LOG_ERROR("CIPCTLV", result);
        return;
    }
    result = validateMessageId(id, kIds);
    if (result != 0)
        HVX_LOG_ERROR("NotifyAgentTlv::validateMessageId", result);
}

NotifyAgentTlv::NotifyAgentTlv(long& result, IPC_MESSAGE_ID id) : CIPCTLV(result, id, kType)
{
    finishConstruction(result, id);
}

NotifyAgentTlv::NotifyAgentTlv(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester)
    : CIPCTLV(result, id, kType, requester)
{
    finishConstruction(result, id);
}

NotifyAgentTlv::NotifyAgentTlv(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request)
    : CIPCTLV(result, id, kType, request)
{
    finishConstruction(result, id);
}

NotifyAgentTlv::NotifyAgentTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected) : CIPCTLV(result, frame)
{
    finishConstruction(result, expected);
    // The frame is compared with expected only after expected itself has passed the id list, so
    // the first error found is the one reported.
    if (result == 0)
        result = checkIdAndType(expected, kType);
}

long NotifyAgentTlv::SetSCEPHostUrl(const std::string& url) { return setField(kSCEPHostUrl, url); }
long NotifyAgentTlv::GetSCEPHostUrl(std::string& url) const { return getField(kSCEPHostUrl, url); }
