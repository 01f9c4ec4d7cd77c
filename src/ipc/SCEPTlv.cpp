/*
 * Builds and reads the certificate enrollment message, a set of optional attributes that share one
 * id and type. Most setters and getters only hand a field description to the base class, so
 * number, encoding and logging are decided in the table at the top. The PKCS #12 password is the
 * exception: it is encrypted on the way in and decrypted on the way out by a data crypt made for
 * that single call. Both ends refuse an empty password.
 */
#include "ipc/SCEPTlv.h"

#include <memory>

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
// Holds the bytes that SetP12Password got from the crypt, which is why it is Bytes although the
// value behind it is a text.
constexpr IpcField<std::vector<unsigned char>> kP12Password{14, IpcEncoding::Bytes};

constexpr IPC_MESSAGE_ID kIds[] = {IPC_MSG_SCEP};

// A data crypt from factory, destroyed when it goes.
struct CryptDestroy {
    // The object goes back through its own destroy call instead of delete. No null test is needed,
    // as unique_ptr runs its deleter only on a pointer that is not null.
    void operator()(IDataCrypt* crypt) const { crypt->DestroyDataCrypt(); }
};
using CryptPtr = std::unique_ptr<IDataCrypt, CryptDestroy>;

// Makes the crypt for one password call. On success crypt owns the new object; on any error it is
// left as it was, so callers may return at once without cleaning up.
long MakeCrypt(IDataCrypt::PFDataCryptCreate factory, CryptPtr& crypt)
{
    if (factory == nullptr)
        return TLV_ERROR_BAD_PARAMETER;
    IDataCrypt* made = nullptr;
    long rc = factory(made);
    // A factory may report 0 and still hand back nothing; turning that into an error lets callers
    // use crypt without a null test.
    if (rc == 0 && made == nullptr)
        rc = TLV_ERROR_NULL_POINTER;
    if (rc != 0) {
        HVX_LOG_ERROR("IDataCrypt::PFDataCryptCreate", rc);
        return rc;
    }
    crypt.reset(made);
    return 0;
}
constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(IPC_MSG_SCEP);
} // namespace

SCEPTlv::SCEPTlv(long& result, IPC_MESSAGE_ID id) : CIPCTLV(result, id, kType)
{
    // Checked only when the base class succeeded, so that its error code is not overwritten by the
    // result of the id check.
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

// Encrypts the password with a fresh crypt and stores the result as attribute 14. An error from
// the crypt or from the store is returned only after the buffer has been given back.
long SCEPTlv::SetP12Password(const SecureString<std::string>& password, PFDataCryptCreate factory)
{
    if (password.length() == 0)
        return TLV_ERROR_BAD_PARAMETER;
    CryptPtr crypt;
    long rc = MakeCrypt(factory, crypt);
    if (rc != 0)
        return rc;
    unsigned char* sealed = nullptr;
    unsigned sealedLength = 0;
    // The length leaves out the terminating zero: a password of 8 characters goes in as 8 bytes,
    // and GetP12Password rebuilds it from the length it gets back.
    rc = crypt->EncryptDataAlloc(reinterpret_cast<const unsigned char*>(password.c_str()),
                                 static_cast<unsigned>(password.length()), sealed, sealedLength);
    if (rc != 0)
        HVX_LOG_ERROR("IDataCrypt::EncryptDataAlloc", rc);
    else
        rc = finishSet(setBytes(kP12Password, sealed, sealedLength));
    // Runs after success and failure alike, since a failed call may also have set the pointer. The
    // buffer came from this crypt, so it must be returned before crypt goes out of scope.
    if (sealed != nullptr)
        crypt->CryptMemFree(sealed, false);
    return rc;
}

// Reverses SetP12Password. The old content of password is reset before the first step that can
// fail, so an error never leaves the caller with an earlier password.
long SCEPTlv::GetP12Password(SecureString<std::string>& password, PFDataCryptCreate factory) const
{
    SecureString<std::string>::Reset(static_cast<std::string&>(password));
    std::vector<unsigned char> sealed;
    long rc = getField(kP12Password, sealed);
    if (rc != 0)
        return rc;
    // An attribute that is there but empty cannot come from SetP12Password, so it is refused
    // before a crypt is made.
    if (sealed.empty())
        return TLV_ERROR_BAD_PARAMETER;
    CryptPtr crypt;
    rc = MakeCrypt(factory, crypt);
    if (rc != 0)
        return rc;
    unsigned char* plain = nullptr;
    unsigned plainLength = 0;
    rc = crypt->DecryptDataAlloc(sealed.data(), static_cast<unsigned>(sealed.size()), plain, plainLength);
    if (rc != 0) {
        HVX_LOG_ERROR("IDataCrypt::DecryptDataAlloc", rc);
    } else if (plain == nullptr || plainLength == 0) {
        // Decryption that succeeds with nothing to show is still an error, matching the setter's
        // refusal of an empty password.
        rc = TLV_ERROR_BAD_PARAMETER;
    } else {
        password = SecureString<std::string>(reinterpret_cast<const char*>(plain), plainLength);
    }
    // Plain text is released with true, the encrypted buffer in SetP12Password with false; keep
    // the two apart when changing either call.
    if (plain != nullptr)
        crypt->CryptMemFree(plain, true);
    return rc;
}
