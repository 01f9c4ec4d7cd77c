#pragma once
#include <string>

#include "ipc/CIPCTLV.h"

// The agent asks for proxy credentials; the library answers with them in the
// proxy description's own protected form (the message adds no protection).
class CProxyAuthentication : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_PROXYAUTH;

    CProxyAuthentication(long& result, IIpcResponseCB* requester);
    CProxyAuthentication(long& result, const CIpcResponseInfo& request);
    CProxyAuthentication(long& result, CIpcMessage& frame);

    long SetServerName(const std::string& name);
    long GetServerName(std::string& name) const;
    long SetRealm(const std::string& realm);
    long GetRealm(std::string& realm) const;
    long SetScheme(const std::string& scheme);
    long GetScheme(std::string& scheme) const;
    // Protected credentials; never empty. The getters copy into the caller's
    // buffer of capacity length (TLV_ERROR_INSUFFICIENT_BUFFER and the size).
    long SetEnPrincipal(const unsigned char* data, unsigned length);
    long GetEnPrincipal(unsigned char* buffer, unsigned& length) const;
    long SetEnPassword(const unsigned char* data, unsigned length);
    long GetEnPassword(unsigned char* buffer, unsigned& length) const;
    long SetEnAuthority(const unsigned char* data, unsigned length);
    long GetEnAuthority(unsigned char* buffer, unsigned& length) const;
    long SetErrorMessage(const std::string& message);
    long GetErrorMessage(std::string& message) const;
    long SetSGDomainName(const std::string& domain);
    long GetSGDomainName(std::string& domain) const;
};
