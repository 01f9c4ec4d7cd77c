#pragma once
#include "ipc/CIPCTLV.h"

// The key exchange: the agent sends its RSA public key; the library answers
// with the session key wrapped under it. Never protected itself.
class CKeyExchangeTLV : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_KEY_EXCHANGE;

    CKeyExchangeTLV(long& result, IIpcResponseCB* requester);
    CKeyExchangeTLV(long& result, const CIpcResponseInfo& request);
    // The receiver dispatches on the id before it builds one: id and type are not checked.
    CKeyExchangeTLV(long& result, CIpcMessage& frame);

    long SetPublicKey(const unsigned char* der, unsigned length);
    long GetPublicKey(unsigned char*& buffer, unsigned& length) const;
    long SetEncryptedKey(const unsigned char* data, unsigned length);
    long GetEncryptedKey(unsigned char*& buffer, unsigned& length) const;
    long SetVpnTunnelScope(VPN_TUNNEL_SCOPE scope);
    long GetVpnTunnelScope(VPN_TUNNEL_SCOPE& scope) const;
};
