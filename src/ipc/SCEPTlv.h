#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/SecureString.h"
#include "ipc/CIPCTLV.h"

// What the agent asks of the library's certificate enrollment.
enum SCEP_TLV_TYPE : uint32_t {
    SCEP_TLV_DISPLAY_STATUS = 1,
    SCEP_TLV_CERT_INFO_REQUEST = 2,
    SCEP_TLV_IMPORT_CERT = 3,
    SCEP_TLV_DELETE_CERT = 5,
};
// What an information request (attribute 3) asks for.
enum SCEP_INFO_REQUEST_TYPE : uint32_t {
    SCEP_INFO_REQUEST_ENROLLMENT_DATA = 1,
    SCEP_INFO_REQUEST_CERT_EXPIRY = 2,
};
// The enrollment's progress as the agent reports it (attribute 6).
enum SCEP_NOTIFICATION_TYPE : uint32_t {
    SCEP_NOTIFICATION_INITIATING = 1,
    SCEP_NOTIFICATION_REQUEST_FORWARDED = 2,
    SCEP_NOTIFICATION_CA_AUTO_APPROVAL_REQUIRED = 3,
    SCEP_NOTIFICATION_ENROLL_SUCCEEDED = 4,
    SCEP_NOTIFICATION_ENROLL_FAILED = 5,
    SCEP_NOTIFICATION_DISCONNECT = 6,
};

// Certificate enrollment: the agent's requests and the library's answers,
// each answer a response of the same id and type.
class SCEPTlv : public CIPCTLV {
public:
    SCEPTlv(long& result, IPC_MESSAGE_ID id);
    SCEPTlv(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester);
    SCEPTlv(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request);
    SCEPTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected);

    using CIPCTLV::GetMessageType; // the frame's type, beside the request type of attribute 1

    long SetMessageType(SCEP_TLV_TYPE type);
    long GetMessageType(SCEP_TLV_TYPE& type) const;
    long SetMessageStatus(int64_t status);
    long GetMessageStatus(int64_t& status) const;
    long SetInfoRequestType(SCEP_INFO_REQUEST_TYPE type);
    long GetInfoRequestType(SCEP_INFO_REQUEST_TYPE& type) const;
    long SetProfileName(const std::string& name);
    long GetProfileName(std::string& name) const;
    long SetSGHost(const std::string& host);
    long GetSGHost(std::string& host) const;
    long SetNotificationID(SCEP_NOTIFICATION_TYPE id);
    long GetNotificationID(SCEP_NOTIFICATION_TYPE& id) const;
    long SetDistName(const std::vector<unsigned char>& name);
    long GetDistName(std::vector<unsigned char>& name) const;
    long SetCAPass(const std::string& password);
    long GetCAPass(std::string& password) const;
    long SetP12Data(const std::vector<unsigned char>& data);
    long GetP12Data(std::vector<unsigned char>& data) const;
    long SetP12Cookie(const std::string& cookie);
    long GetP12Cookie(std::string& cookie) const;
    long SetCertThumbprint(const std::string& thumbprint);
    long GetCertThumbprint(std::string& thumbprint) const;
    long SetCertExpiry(int64_t expiry);
    long GetCertExpiry(int64_t& expiry) const;
    long SetCertAccessControl(int accessControl);
    long GetCertAccessControl(int& accessControl) const;
    // The password of the PKCS #12 data of one enrollment (attribute 14): the
    // library picks it and hands it over with the enrollment data, the agent
    // protects the issued certificate with it. The value travels sealed by the
    // data crypt that factory makes, so only the two ends of the key exchange
    // can read it.
    long SetP12Password(const SecureString<std::string>& password, PFDataCryptCreate factory);
    long GetP12Password(SecureString<std::string>& password, PFDataCryptCreate factory) const;
};
