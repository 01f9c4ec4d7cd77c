/*
 * Builds and reads the redirect message as three text attributes. Each setter and getter pair
 * names the same descriptor, so number and encoding cannot differ between writing and reading.
 * Constructors report through result, which the caller has to check before using the object.
 */
#include "ipc/CRedirectTlv.h"

namespace {
constexpr IpcField<std::string> kRedirectAddress{1, IpcEncoding::Text};
constexpr IpcField<std::string> kPrimaryIPAddress{2, IpcEncoding::Text};
constexpr IpcField<std::string> kSecondaryIPAddress{3, IpcEncoding::Text};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CRedirectTlv::MESSAGE_ID);
} // namespace

CRedirectTlv::CRedirectTlv(long& result) : CIPCTLV(result, MESSAGE_ID, kType) {}

CRedirectTlv::CRedirectTlv(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // A failure from the base constructor is kept; id and type are compared only once the frame
    // itself was accepted.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CRedirectTlv::SetRedirectAddress(const std::string& address) { return setField(kRedirectAddress, address); }
long CRedirectTlv::GetRedirectAddress(std::string& address) const { return getField(kRedirectAddress, address); }
long CRedirectTlv::SetPrimaryIPAddress(const std::string& address) { return setField(kPrimaryIPAddress, address); }
long CRedirectTlv::GetPrimaryIPAddress(std::string& address) const { return getField(kPrimaryIPAddress, address); }
long CRedirectTlv::SetSecondaryIPAddress(const std::string& address)
{
    return setField(kSecondaryIPAddress, address);
}
long CRedirectTlv::GetSecondaryIPAddress(std::string& address) const
{
    return getField(kSecondaryIPAddress, address);
}
