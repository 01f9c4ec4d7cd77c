#include "ipc/SCEPTlv.h"

namespace {
constexpr IpcRules kLogged{.logAs = "CIPCTLV::GetInfoByType"};
constexpr IpcRules kBytesLogged{.logAs = "SCEPTlv::GetInfoByType"};

constexpr IpcField<SCEP_TLV_TYPE> kMessageType{1, IpcEncoding::Basic16, kLogged};
constexpr IpcField<int64_t> kMessageStatus{2, IpcEncoding::Fixed};
constexpr IpcField<SCEP_INFO_REQUEST_TYPE> kInfoRequestType{3, IpcEncoding::Basic16, kLogged};
constexpr IpcField<std::string> kProfileName{4, IpcEncoding::Text};
constexpr IpcField<std::string> kSGHost{5, IpcEncoding::Text};
constexpr IpcField<SCEP_NOTIFICATION_TYPE> kNotificationID{6, IpcEncoding::Basic16, kLogged};
constexpr IpcField<std::vector<unsigned char>> kDistName{7, IpcEncoding::Bytes, kBytesLogged};
constexpr IpcField<std::string> kCAPass{8, IpcEncoding::Text};
constexpr IpcField<std::vector<unsigned char>> kP12Data{9, IpcEncoding::Bytes, kBytesLogged};
constexpr IpcField<std::string> kP12Cookie{10, IpcEncoding::Text};
constexpr IpcField<std::string> kCertThumbprint{11, IpcEncoding::Text};
constexpr IpcField<int64_t> kCertExpiry{12, IpcEncoding::Fixed};
constexpr IpcField<int> kCertAccessControl{13, IpcEncoding::Fixed};

constexpr IPC_MESSAGE_ID kIds[] = {IPC_MSG_SCEP};
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(IPC_MSG_SCEP);
} // namespace

SCEPTlv::SCEPTlv(long& result, IPC_MESSAGE_ID id) : CIPCTLV(result, id, kType)
{
    if (result == 0)
        result = validateMessageId(id, kIds);
}

SCEPTlv::SCEPTlv(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester) : CIPCTLV(result, id, kType, requester)
{
    if (result == 0)
        result = validateMessageId(id, kIds);
}

SCEPTlv::SCEPTlv(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request)
    : CIPCTLV(result, id, kType, request)
{
    if (result == 0)
        result = validateMessageId(id, kIds);
}

SCEPTlv::SCEPTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected) : CIPCTLV(result, frame)
{
    if (result == 0)
        result = checkIdAndType(kIds, expected, kType);
}

long SCEPTlv::SetMessageType(SCEP_TLV_TYPE type) { return setField(kMessageType, type); }
long SCEPTlv::GetMessageType(SCEP_TLV_TYPE& type) const { return getField(kMessageType, type); }
long SCEPTlv::SetMessageStatus(int64_t status) { return setField(kMessageStatus, status); }
long SCEPTlv::GetMessageStatus(int64_t& status) const { return getField(kMessageStatus, status); }
long SCEPTlv::SetInfoRequestType(SCEP_INFO_REQUEST_TYPE type) { return setField(kInfoRequestType, type); }
long SCEPTlv::GetInfoRequestType(SCEP_INFO_REQUEST_TYPE& type) const { return getField(kInfoRequestType, type); }
long SCEPTlv::SetProfileName(const std::string& name) { return setField(kProfileName, name); }
long SCEPTlv::GetProfileName(std::string& name) const { return getField(kProfileName, name); }
long SCEPTlv::SetSGHost(const std::string& host) { return setField(kSGHost, host); }
long SCEPTlv::GetSGHost(std::string& host) const { return getField(kSGHost, host); }
long SCEPTlv::SetNotificationID(SCEP_NOTIFICATION_TYPE id) { return setField(kNotificationID, id); }
long SCEPTlv::GetNotificationID(SCEP_NOTIFICATION_TYPE& id) const { return getField(kNotificationID, id); }
long SCEPTlv::SetDistName(const std::vector<unsigned char>& name) { return setField(kDistName, name); }
long SCEPTlv::GetDistName(std::vector<unsigned char>& name) const { return getField(kDistName, name); }
long SCEPTlv::SetCAPass(const std::string& password) { return setField(kCAPass, password); }
long SCEPTlv::GetCAPass(std::string& password) const { return getField(kCAPass, password); }
long SCEPTlv::SetP12Data(const std::vector<unsigned char>& data) { return setField(kP12Data, data); }
long SCEPTlv::GetP12Data(std::vector<unsigned char>& data) const { return getField(kP12Data, data); }
long SCEPTlv::SetP12Cookie(const std::string& cookie) { return setField(kP12Cookie, cookie); }
long SCEPTlv::GetP12Cookie(std::string& cookie) const { return getField(kP12Cookie, cookie); }
long SCEPTlv::SetCertThumbprint(const std::string& thumbprint) { return setField(kCertThumbprint, thumbprint); }
long SCEPTlv::GetCertThumbprint(std::string& thumbprint) const { return getField(kCertThumbprint, thumbprint); }
long SCEPTlv::SetCertExpiry(int64_t expiry) { return setField(kCertExpiry, expiry); }
long SCEPTlv::GetCertExpiry(int64_t& expiry) const { return getField(kCertExpiry, expiry); }
long SCEPTlv::SetCertAccessControl(int accessControl) { return setField(kCertAccessControl, accessControl); }
long SCEPTlv::GetCertAccessControl(int& accessControl) const { return getField(kCertAccessControl, accessControl); }
