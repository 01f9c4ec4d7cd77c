/*
 * Declares the redirect message, which is either started empty for filling or built from a
 * received frame; both constructors hand their outcome back through result, and the accessors
 * return a status.
 */
#pragma once
#include <string>

#include "ipc/CIPCTLV.h"

// The agent sends the connection to another gateway: its URL and addresses.
class CRedirectTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_REDIRECT;

    explicit CRedirectTlv(long& result);
    CRedirectTlv(long& result, CIpcMessage& frame);

    long SetRedirectAddress(const std::string& address);
    long GetRedirectAddress(std::string& address) const;
    long SetPrimaryIPAddress(const std::string& address);
    long GetPrimaryIPAddress(std::string& address) const;
    long SetSecondaryIPAddress(const std::string& address);
    long GetSecondaryIPAddress(std::string& address) const;
};
