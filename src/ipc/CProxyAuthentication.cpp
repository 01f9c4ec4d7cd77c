/*
 * Carries a proxy authentication exchange in one message class used for both directions. One
 * constructor makes a request whose answer goes to the requester, another makes the answer to a
 * received request, and the third reads a frame. Server, realm, scheme, error text and domain
 * travel as text, while principal, password and authority are byte strings given as pointer and
 * length. Attributes are set one at a time, and a constructor's result must be 0 before any of
 * them is used.
 */
#include "ipc/CProxyAuthentication.h"

namespace {
using ByteField = IpcField<std::vector<unsigned char>>;

constexpr IpcField<std::string> kServerName{1, IpcEncoding::Text};
constexpr IpcField<std::string> kRealm{2, IpcEncoding::Text};
constexpr IpcField<std::string> kScheme{3, IpcEncoding::Text};
// The three byte fields set refuseEmpty, which the text fields do not, so callers should leave out
// a missing credential rather than set it with length 0.
constexpr ByteField kEnPrincipal{4, IpcEncoding::Bytes, {.refuseEmpty = true}};
constexpr ByteField kEnPassword{5, IpcEncoding::Bytes, {.refuseEmpty = true}};
constexpr ByteField kEnAuthority{6, IpcEncoding::Bytes, {.refuseEmpty = true}};
constexpr IpcField<std::string> kErrorMessage{7, IpcEncoding::Text};
constexpr IpcField<std::string> kSGDomainName{8, IpcEncoding::Text};

constexpr IPC_MESSAGE_TYPE kType = IpcCatalogueType(CProxyAuthentication::MESSAGE_ID);
} // namespace

// No id check is needed when building, since the id is the class's own constant; a received frame
// can carry another one.
CProxyAuthentication::CProxyAuthentication(long& result, IIpcResponseCB* requester)
    : CIPCTLV(result, MESSAGE_ID, kType, requester)
{
}

CProxyAuthentication::CProxyAuthentication(long& result, const CIpcResponseInfo& request)
    : CIPCTLV(result, MESSAGE_ID, kType, request)
{
}

CProxyAuthentication::CProxyAuthentication(long& result, CIpcMessage& frame) : CIPCTLV(result, frame)
{
    // Runs after the base has accepted the frame, and leaves an earlier error in place.
    if (result == 0)
        result = checkIdAndType(MESSAGE_ID, kType);
}

long CProxyAuthentication::SetServerName(const std::string& name) { return setField(kServerName, name); }
long CProxyAuthentication::GetServerName(std::string& name) const { return getField(kServerName, name); }
long CProxyAuthentication::SetRealm(const std::string& realm) { return setField(kRealm, realm); }
long CProxyAuthentication::GetRealm(std::string& realm) const { return getField(kRealm, realm); }
long CProxyAuthentication::SetScheme(const std::string& scheme) { return setField(kScheme, scheme); }
long CProxyAuthentication::GetScheme(std::string& scheme) const { return getField(kScheme, scheme); }
// Takes a length because the bytes are binary and may contain zeros. They are stored as given,
// with no encryption or conversion at this level.
long CProxyAuthentication::SetEnPrincipal(const unsigned char* data, unsigned length)
{
    return setBytes(kEnPrincipal, data, length);
}
// The caller owns the buffer and passes length by reference, so it must be a variable and not a
// constant.
long CProxyAuthentication::GetEnPrincipal(unsigned char* buffer, unsigned& length) const
{
    return getBytes(kEnPrincipal, buffer, length);
}
long CProxyAuthentication::SetEnPassword(const unsigned char* data, unsigned length)
{
    return setBytes(kEnPassword, data, length);
}
long CProxyAuthentication::GetEnPassword(unsigned char* buffer, unsigned& length) const
{
    return getBytes(kEnPassword, buffer, length);
}
long CProxyAuthentication::SetEnAuthority(const unsigned char* data, unsigned length)
{
    return setBytes(kEnAuthority, data, length);
}
long CProxyAuthentication::GetEnAuthority(unsigned char* buffer, unsigned& length) const
{
    return getBytes(kEnAuthority, buffer, length);
}
long CProxyAuthentication::SetErrorMessage(const std::string& message) { return setField(kErrorMessage, message); }
long CProxyAuthentication::GetErrorMessage(std::string& message) const { return getField(kErrorMessage, message); }
long CProxyAuthentication::SetSGDomainName(const std::string& domain) { return setField(kSGDomainName, domain); }
long CProxyAuthentication::GetSGDomainName(std::string& domain) const { return getField(kSGDomainName, domain); }
